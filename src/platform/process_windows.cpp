// Windows child processes: CreateProcessW with an explicitly quoted command line, pipes drained
// by one thread per captured stream.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/owned_children.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "platform/wide_text_windows.hpp"
#include "platform/os_error_windows.hpp"
#include "platform/handle_windows.hpp"

namespace velotrix::platform {

namespace {

// Quotes one argument by the rules the C runtime uses to split a command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // Arguments are parted by one space; the first one gets none before it.
    if (!line.empty()) line.push_back(L' ');
    // Without blanks or quotes the text goes in as it is, backslashes included. An empty argument
    // must take the quoted path, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    // Backslashes are special just in front of a quote, so each run of them is counted first and
    // written once it is known what follows.
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        // Doubles the run and adds one backslash for the quote itself: two backslashes and a quote
        // become five and a quote.
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line.push_back(*it);
        } else {
            line.append(backslashes, L'\\');
            line.push_back(*it);
        }
    }
    line.push_back(L'"');
}

// Sets exited for every code, so a child ended by TerminateProcess reads as an exit with the code
// given there, which is 1 in this code.
ExitStatus status_of(DWORD code) { return ExitStatus{true, static_cast<int>(code), 0}; }

}  // namespace

// The children end with code 1, and a thread blocked in wait for one of them returns with that
// status.
void end_running_children() {
    OwnedChildren<HANDLE>::instance().for_each([](HANDLE h) { TerminateProcess(h, 1); });
}

void end_children_of(std::uint64_t group) {
    OwnedChildren<HANDLE>::instance().for_each_in(group, [](HANDLE h) { TerminateProcess(h, 1); });
}

std::string ExitStatus::describe() const {
    if (exited) return "exit status: " + std::to_string(code);
    return "terminated";
}

// The reader threads fill the buffers and cut flags without a lock, so other code may touch these
// just after join. The threads hold pointers into this object, which therefore must not go away
// before they end.
struct Process::Impl {
    Handle process, thread, in, out, err;
    DWORD pid = 0;
    bool reaped = false;
    ExitStatus status;
    std::string out_buf, err_buf;
    std::size_t capture_limit = ProcessOptions::kCaptureLimit;
    bool out_cut = false, err_cut = false;
    std::thread out_reader, err_reader;

    // The child is ended first so that its pipe ends close and the readers can finish, then the
    // threads are joined; destroying a joinable std::thread would end the program. The handle
    // leaves the list before the Handle member closes it.
    ~Impl() {
        if (process.h && !reaped) {
            TerminateProcess(process.h, 1);
            WaitForSingleObject(process.h, INFINITE);
        }
        if (process.h) OwnedChildren<HANDLE>::instance().disown(process.h);
        join();
    }
    void join() {
        // The checks cover streams that were not captured and a second call after wait.
        if (out_reader.joinable()) out_reader.join();
        if (err_reader.joinable()) err_reader.join();
    }
    // Keeps the last `limit` bytes; trims only past twice the limit so each byte is moved once.
    static void pump(HANDLE h, std::string* into, std::size_t limit, bool* cut) {
        char buf[65536];
        DWORD got = 0;
        // ReadFile fails once the last write handle is closed, which is the normal way out of this
        // loop.
        while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
            into->append(buf, got);
            if (into->size() > 2 * limit) {
                into->erase(0, into->size() - limit);
                *cut = true;
            }
        }
        // The loop lets the text grow to twice the limit, so the exact cut comes after the last
        // read.
        if (into->size() > limit) {
            into->erase(0, into->size() - limit);
            *cut = true;
        }
    }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

namespace {

// Every owned child is placed in this job, which the system kills whole when its last handle
// closes: when the program ends, however it ends, none of its renderers or tools runs on.
// Launchers started in a session of their own stay outside it.
HANDLE children_job() {
    // Made once, on first use, and kept open on purpose: closing the handle would kill the
    // children in it. If the job can't be set up the result is null, and start then runs children
    // without one.
    static HANDLE job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (!h) return HANDLE{nullptr};
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(h);
            return HANDLE{nullptr};
        }
        return h;
    }();
    return job;
}

std::wstring command_line(const ProcessOptions& options) {
    std::wstring line;
    for (const auto& a : options.argv) append_quoted(line, widen(a));
    return line;
}

// The inherited variables with the extra ones added or replaced, as CreateProcessW takes them.
std::wstring environment_block(const ProcessOptions& options) {
    std::map<std::wstring, std::wstring> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a row of null-terminated strings closed by an empty one, so each step skips
        // a string and its null.
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring entry = p;
            // Windows keeps entries such as =C:=C:\work, whose names begin with an equals sign.
            // Searching from index 1 finds the second sign and gives the name "=C:".
            auto eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : options.env) vars[widen(k)] = widen(v);
    std::wstring env;
    // Each entry keeps its own null and one more closes the block; the map's order leaves the
    // names sorted.
    for (const auto& [k, v] : vars) env += k + L"=" + v + L'\0';
    env.push_back(L'\0');
    return env;
}

// A child that joins `job` starts suspended until it is in it.
DWORD creation_flags(const ProcessOptions& options, HANDLE job) {
    // The block from environment_block is wide text; without this flag CreateProcessW would read
    // it as ANSI.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (options.no_window) flags |= CREATE_NO_WINDOW;
    if (options.new_session) flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    // Goes together with the ResumeThread in start, which runs under the same condition; a child
    // suspended without it would never run.
    if (job) flags |= CREATE_SUSPENDED;
    return flags;
}

}  // namespace

std::expected<Process, std::string> Process::start(const ProcessOptions& options) {
    if (options.argv.empty()) return std::unexpected(windows_error_text(ERROR_INVALID_PARAMETER));
    // The full path is passed on as the application name, so CreateProcessW does no search of its
    // own and a missing program is reported before any pipe is made.
    auto program = find_on_path(options.argv[0]);
    if (!program) return std::unexpected(windows_error_text(ERROR_FILE_NOT_FOUND));

    // Makes the pipe and NUL handles inheritable, without which the child could not use them.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto impl = std::make_unique<Impl>();
    // The parent's copies of the child's ends close when start returns. A write end left open here
    // would keep pump from seeing the end of the output.
    Handle child_in, child_out, child_err, nul_in, nul_out;
    auto make_pipe = [&](Handle& read, Handle& write, bool parent_reads) -> bool {
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &inherit, 0)) return false;
        read = Handle(r);
        write = Handle(w);
        // The parent's end must not reach the child: holding the write end of its own input, it
        // would never see that input end.
        SetHandleInformation(parent_reads ? r : w, HANDLE_FLAG_INHERIT, 0);
        return true;
    };
    auto nul = [&](DWORD access) {
        return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    };

    STARTUPINFOW si{sizeof si};
    // With this flag all three handles are taken from si, which is why inherited streams are
    // filled in from GetStdHandle.
    si.dwFlags = STARTF_USESTDHANDLES;
    if (options.in == Stdin::Pipe) {
        if (!make_pipe(child_in, impl->in, false)) return std::unexpected(windows_error_text(GetLastError()));
        si.hStdInput = child_in.h;
    } else if (options.in == Stdin::Null) {
        nul_in = Handle(nul(GENERIC_READ));
        si.hStdInput = nul_in.h;
    } else {
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    auto output = [&](Stream mode, Handle& parent, Handle& child, DWORD std_id) -> std::expected<HANDLE, std::string> {
        if (mode == Stream::Inherit) return GetStdHandle(std_id);
        if (mode == Stream::Discard) {
            // One NUL handle serves both outputs when both are discarded.
            if (!nul_out.h) nul_out = Handle(nul(GENERIC_WRITE));
            return nul_out.h;
        }
        if (!make_pipe(parent, child, true)) return std::unexpected(windows_error_text(GetLastError()));
        return child.h;
    };
    auto out_h = output(options.out, impl->out, child_out, STD_OUTPUT_HANDLE);
    if (!out_h) return std::unexpected(out_h.error());
    auto err_h = output(options.err, impl->err, child_err, STD_ERROR_HANDLE);
    if (!err_h) return std::unexpected(err_h.error());
    si.hStdOutput = *out_h;
    si.hStdError = *err_h;

    std::wstring line = command_line(options);
    std::wstring env = environment_block(options);
    // Suspended until it is in the job, so nothing it starts can escape the job either.
    HANDLE job = options.new_session ? nullptr : children_job();
    const DWORD flags = creation_flags(options, job);
    // An empty string turns into a null pointer below, which makes the child start in this
    // program's current folder.
    std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring{};
    PROCESS_INFORMATION pi{};
    // The command line is passed as writable memory because CreateProcessW may change it in place.
    if (!CreateProcessW(program->wstring().c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
        return std::unexpected(windows_error_text(GetLastError()));
    impl->process = Handle(pi.hProcess);
    impl->thread = Handle(pi.hThread);
    if (job) {
        // Where the job cannot take it (an older system inside a job of its own), the child still runs.
        (void)AssignProcessToJobObject(job, pi.hProcess);
        ResumeThread(pi.hThread);
    }
    impl->pid = pi.dwProcessId;
    OwnedChildren<HANDLE>::instance().own(impl->process.h, current_child_group());
    impl->capture_limit = std::max<std::size_t>(options.capture_limit, 1);
    // The threads capture the Impl pointer and not the Process, so they stay valid when the handle
    // is moved. They start after capture_limit is set, since they read it.
    if (impl->out.h)
        impl->out_reader =
            start_thread([i = impl.get()] { Impl::pump(i->out.h, &i->out_buf, i->capture_limit, &i->out_cut); });
    if (impl->err.h)
        impl->err_reader =
            start_thread([i = impl.get()] { Impl::pump(i->err.h, &i->err_buf, i->capture_limit, &i->err_cut); });
    return Process(std::move(impl));
}

int Process::pid() const { return impl_ ? static_cast<int>(impl_->pid) : -1; }

// WriteFile blocks while the pipe is full. A child that answers before it has read everything can
// still go on, because the reader threads empty its captured streams meanwhile.
std::expected<void, std::string> Process::write_stdin(std::string_view data) {
    if (!impl_ || !impl_->in.h) return std::unexpected(windows_error_text(ERROR_INVALID_HANDLE));
    while (!data.empty()) {
        DWORD wrote = 0;
        if (!WriteFile(impl_->in.h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr))
            return std::unexpected(windows_error_text(GetLastError()));
        data.remove_prefix(wrote);
    }
    return {};
}

void Process::close_stdin() {
    if (impl_) impl_->in.reset();
}

// The process can be waited for before its output is collected, since the readers drain the pipes
// in the background. Joining them must come before the buffers are moved out, as they write to
// them until they end.
std::expected<Output, std::string> Process::wait() {
    if (!impl_) return std::unexpected(windows_error_text(ERROR_INVALID_HANDLE));
    impl_->in.reset();
    if (!impl_->reaped) {
        WaitForSingleObject(impl_->process.h, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(impl_->process.h, &code);
        impl_->status = status_of(code);
        impl_->reaped = true;
    }
    impl_->join();
    return Output{impl_->status, std::move(impl_->out_buf), std::move(impl_->err_buf), impl_->out_cut, impl_->err_cut};
}

// A zero timeout makes this a plain check. The output needs no draining here, and its text is left
// for wait.
std::optional<ExitStatus> Process::try_wait() {
    if (!impl_) return std::nullopt;
    if (impl_->reaped) return impl_->status;
    if (WaitForSingleObject(impl_->process.h, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(impl_->process.h, &code);
    impl_->status = status_of(code);
    impl_->reaped = true;
    return impl_->status;
}

void Process::kill() {
    if (impl_ && impl_->process.h && !impl_->reaped) TerminateProcess(impl_->process.h, 1);
}

// Setting reaped keeps ~Impl from ending the child, and the handle leaves the list before reset
// closes it. reset also joins the readers, so with captured streams this returns when those
// streams have ended.
int Process::detach() {
    if (!impl_) return -1;
    int pid = static_cast<int>(impl_->pid);
    impl_->reaped = true;
    OwnedChildren<HANDLE>::instance().disown(impl_->process.h);
    impl_.reset();
    return pid;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::filesystem::path given(widen(name));
    // The name as given is tried first, then with each PATHEXT ending if it has none of its own:
    // "tool" is tried as tool, tool.COM, tool.EXE and so on.
    std::vector<std::wstring> exts{L""};
    if (!given.has_extension()) {
        const wchar_t* pathext = _wgetenv(L"PATHEXT");
        std::wstring list = pathext ? pathext : L".COM;.EXE;.BAT;.CMD";
        for (std::size_t pos = 0; pos <= list.size();) {
            auto semi = list.find(L';', pos);
            exts.push_back(list.substr(pos, semi == std::wstring::npos ? std::wstring::npos : semi - pos));
            if (semi == std::wstring::npos) break;
            pos = semi + 1;
        }
    }
    auto try_dir = [&](const std::filesystem::path& dir) -> std::optional<std::filesystem::path> {
        for (const auto& ext : exts) {
            auto candidate = dir / (given.wstring() + ext);
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
        return std::nullopt;
    };
    // A name with a folder part is not looked up in PATH; joining it to an empty path leaves it as
    // given.
    if (given.has_parent_path()) return try_dir(std::filesystem::path{});
    const wchar_t* path = _wgetenv(L"PATH");
    std::wstring dirs = path ? path : L"";
    for (std::size_t pos = 0; pos <= dirs.size();) {
        auto semi = dirs.find(L';', pos);
        auto dir = dirs.substr(pos, semi == std::wstring::npos ? std::wstring::npos : semi - pos);
        // Empty entries are skipped, so they do not stand for the current folder.
        if (!dir.empty())
            if (auto hit = try_dir(dir)) return hit;
        if (semi == std::wstring::npos) break;
        pos = semi + 1;
    }
    return std::nullopt;
}

const char* url_opener() { return "explorer"; }

// Starts the new program as a separate process and then ends this one, so the pid changes and a
// return means the start failed.
std::string restart_process(const std::vector<std::string>& argv) {
    if (argv.empty()) return "no program to start";
    ProcessOptions options;
    options.argv = argv;
    options.out = Stream::Inherit;
    options.err = Stream::Inherit;
    options.no_window = false;
    auto started = spawn_detached(options);
    if (!started) return started.error();
    // ExitProcess does not flush the C runtime's buffers, so pending output would be lost without
    // this.
    std::fflush(nullptr);
    ExitProcess(0);
}

}  // namespace velotrix::platform
