/*
 * Starts child processes on Linux, feeds and captures their standard streams, and reports how they
 * ended. Process::start resolves the program, sets up pipes, arguments and environment, and passes
 * a ChildPlan to the Spawner thread, which forks, execs and hands back a pid or an errno. The
 * parent's side lives in Process::Impl: drain reads the pipes, and wait, try_wait, the destructor
 * or the thread made by detach reaps the child. From start until it is reaped or detached, a child
 * is listed in OwnedChildren, which is what end_running_children walks to kill the rest.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/owned_children.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "platform/os_error.hpp"
#include "platform/fd_linux.hpp"

extern char** environ;

namespace velotrix::platform {

namespace {

// The read end comes first, the write end second. Close-on-exec keeps both out of the executed
// program; the copies dup2 makes in exec_child lose that flag, so just the standard streams
// survive.
std::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// Sorts waitpid's raw status into one of two cases: a normal exit fills code, death by a signal
// fills signal.
ExitStatus decode_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because a folder can pass the X_OK check too.
bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Resolves the program before spawning so "not found" is reported as a start failure with the
// operating system's text, not as an exit status of 127 from the child.
std::expected<std::string, std::string> resolve_program(const std::string& program) {
    if (program.empty()) return std::unexpected(errno_text(ENOENT));
    if (program.find('/') != std::string::npos) {
        struct stat st {};
        if (::stat(program.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
        // On a folder X_OK means it may be searched, so the access check below would let it
        // through.
        if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EACCES));
        if (::access(program.c_str(), X_OK) != 0) return std::unexpected(errno_text(errno));
        return program;
    }
    auto found = find_on_path(program);
    if (!found) return std::unexpected(errno_text(ENOENT));
    return found->string();
}

// Merges the program's environment with the extra variables. `order` remembers where a name was
// first seen and `vars` its latest value, so an override keeps its place: A=1, B=2 with an extra
// A=3 gives A=3, B=2.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        // An entry without an equals sign has no name to file it under and is dropped.
        if (eq == std::string::npos) continue;
        auto key = entry.substr(0, eq);
        if (!vars.contains(key)) order.push_back(key);
        vars[key] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) {
        if (!vars.contains(k)) order.push_back(k);
        vars[k] = v;
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (const auto& k : order) out.push_back(k + "=" + vars[k]);
    return out;
}

// Keeps the last `limit` bytes; trims only past twice the limit so each byte is moved once.
void append_capped(std::string& buf, std::string_view data, std::size_t limit, bool& cut) {
    buf.append(data);
    // With a limit of 10, a buffer of 20 bytes is left alone and one of 21 is cut to its last 10.
    // So a buffer may hold up to twice the limit between calls, and wait uses trim_to for the
    // exact cut.
    if (buf.size() <= 2 * limit) return;
    buf.erase(0, buf.size() - limit);
    cut = true;
}

void trim_to(std::string& buf, std::size_t limit, bool& cut) {
    if (buf.size() <= limit) return;
    buf.erase(0, buf.size() - limit);
    cut = true;
}

// What a new child needs, prepared before it is forked: between fork and exec the child may only
// make system calls.
struct ChildPlan {
    // Negative, so neither marker can be mistaken for a real descriptor in stdio.
    static constexpr int inherit = -1;
    static constexpr int null_device = -2;
    // The pointers are borrowed from the locals and options of Process::start, which stay alive
    // because spawn blocks until the child has executed or failed.
    const char* program = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    const char* cwd = nullptr;
    int stdio[3] = {inherit, inherit, inherit};
    bool new_session = false;
};

// Runs in the forked child and does not return. On success exec closes `report` unwritten; on
// failure the errno goes through it to fork_exec, which turns it into a start error.
[[noreturn]] void exec_child(const ChildPlan& plan, pid_t parent, int report) {
    auto fail = [report](int error) {
        while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    };
    // Ignored signals and the blocked mask survive exec, so without this reset the new program
    // would start with whatever this one had ignored or blocked.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.new_session) {
        // Launchers are left running on purpose: they end on their own, not with the program.
        if (::setsid() < 0) fail(errno);
    } else {
        // A child of ours must never outlive us, even when we are killed outright (a renderer
        // left running would write into a folder the next run uses).
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        if (::getppid() != parent) ::_exit(127);  // we died before the line above took hold
    }
    // An inherited stream is left untouched; the others are placed on descriptors 0, 1 and 2,
    // where the new program expects them.
    for (int target = 0; target < 3; ++target) {
        int source = plan.stdio[target];
        if (source == ChildPlan::inherit) continue;
        if (source == ChildPlan::null_device) {
            source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (source < 0) fail(errno);
        }
        if (source != target && ::dup2(source, target) < 0) fail(errno);
    }
    // Changed here and not in the parent, because the working folder belongs to a whole process
    // and other threads there rely on it.
    if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
    ::execve(plan.program, plan.argv, plan.envp);
    // execve returns just when it has failed, so errno is its error here.
    fail(errno);
    ::_exit(127);
}

// The parent-death signal fires when the *thread* that forked the child ends, not the process;
// so every child is forked by this one thread, which lives as long as the program.
class Spawner {
public:
    static Spawner& instance() {
        // Never destroyed: its thread runs on through static destruction. A process forked from
        // this one (a death test, say) has the object but not its thread, so it makes its own.
        static std::mutex made_mutex;
        static Spawner* spawner = nullptr;
        static pid_t made_in = 0;
        std::lock_guard lock(made_mutex);
        // The pid differs from made_in after a fork, which is how a copied object without a
        // running thread is noticed.
        if (!spawner || made_in != ::getpid()) {
            spawner = new Spawner();
            made_in = ::getpid();
        }
        return *spawner;
    }

    // The child's pid, or the errno that kept it from starting.
    std::expected<pid_t, int> spawn(const ChildPlan& plan) {
        // The request sits on the caller's stack and the queue holds its address. That holds up
        // because this method does not return before the spawner thread has set finished.
        Request request{&plan};
        std::unique_lock lock(mutex_);
        queue_.push_back(&request);
        wake_.notify_all();
        // All callers share done_, so a wake-up may be meant for another one; each checks the flag
        // of its own request.
        done_.wait(lock, [&] { return request.finished; });
        return request.result;
    }

private:
    struct Request {
        const ChildPlan* plan;
        // A placeholder that is not read until finished is true.
        std::expected<pid_t, int> result = std::unexpected(0);
        bool finished = false;
    };

    Spawner() {
        start_thread([this] { run(); }).detach();
    }

    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Request* request = queue_.front();
            queue_.pop_front();
            // Released during the fork and exec so other threads can queue requests meanwhile. The
            // result is written without the lock, but setting finished under it makes the result
            // visible to the waiting caller.
            lock.unlock();
            request->result = fork_exec(*request->plan);
            lock.lock();
            request->finished = true;
            done_.notify_all();
        }
    }

    // Blocks until the child has either executed its program or reported why it could not, so a
    // returned pid means that exec succeeded.
    static std::expected<pid_t, int> fork_exec(const ChildPlan& plan) {
        // The child writes its errno here when it cannot exec; a successful exec closes it empty.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
        Fd read_end(report[0]), write_end(report[1]);
        // Taken before the fork, so the child can compare it with getppid and notice that its
        // parent has already gone.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return std::unexpected(errno);
        if (pid == 0) exec_child(plan, parent, write_end.get());
        // The parent's copy must be closed first, or the read below would wait forever for an end
        // of file after a successful exec.
        write_end.reset();
        int error = 0;
        ssize_t got;
        while ((got = ::read(read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {
        }
        // A whole int means exec failed and the child is exiting, so it is reaped here and leaves
        // no zombie. End of file gives 0 bytes and means the program is running.
        if (got == static_cast<ssize_t>(sizeof error)) {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return std::unexpected(error);
        }
        return pid;
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Request*> queue_;
};

std::expected<pid_t, int> spawn_child(const ChildPlan& plan) { return Spawner::instance().spawn(plan); }

}  // namespace

// Sends the signal without reaping. The thread blocked in wait for such a child collects it and
// sees signal 9.
void end_running_children() {
    OwnedChildren<pid_t>::instance().for_each([](pid_t pid) { ::kill(pid, SIGKILL); });
}

void end_children_of(std::uint64_t group) {
    OwnedChildren<pid_t>::instance().for_each_in(group, [](pid_t pid) { ::kill(pid, SIGKILL); });
}

std::string ExitStatus::describe() const {
    if (exited) return "exit status: " + std::to_string(code);
    // sigabbrev_np gives null for a number it does not know, hence the question mark. Signal 9
    // reads as "signal: 9 (SIGKILL)".
    std::string name = ::sigabbrev_np(signal) ? std::string("SIG") + ::sigabbrev_np(signal) : "?";
    return "signal: " + std::to_string(signal) + " (" + name + ")";
}

// `in` is the write end of the child's input; `out` and `err` are read ends. An empty Fd means the
// stream was not piped or has been closed. Once reaped is true the pid must not be signalled or
// waited for again, as the system may give the number to another process.
struct Process::Impl {
    pid_t pid = -1;
    Fd in, out, err;
    bool reaped = false;
    ExitStatus status;
    std::string out_buf, err_buf;
    std::size_t capture_limit = ProcessOptions::kCaptureLimit;
    bool out_cut = false, err_cut = false;

    // Dropping a handle that was neither waited for nor detached kills the child and blocks until
    // it is reaped.
    ~Impl() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            int st = 0;
            ::waitpid(pid, &st, 0);
            OwnedChildren<pid_t>::instance().disown(pid);
        }
    }

    // Called right after a successful waitpid, so that the pid leaves the list of children to kill
    // as soon as its number can be reused.
    void set_reaped(int st) {
        reaped = true;
        status = decode_status(st);
        OwnedChildren<pid_t>::instance().disown(pid);
    }

    // Reads whatever is available from the captured streams; blocks up to timeout_ms.
    void drain(int timeout_ms) {
        pollfd fds[2];
        int n = 0;
        if (out) fds[n++] = {out.get(), POLLIN, 0};
        if (err) fds[n++] = {err.get(), POLLIN, 0};
        // With both streams closed there is nothing to wait for, so even an endless timeout
        // returns at once.
        if (n == 0) return;
        int r = ::poll(fds, n, timeout_ms);
        if (r <= 0) return;
        char buf[65536];
        for (int i = 0; i < n; ++i) {
            // A stream whose writers are gone and which holds no more data may report just
            // POLLHUP; it still has to be read, to get the 0 that closes it.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // The index does not tell the stream: once `out` is closed, `err` sits in fds[0].
            // Comparing descriptors does.
            bool is_out = out && fds[i].fd == out.get();
            // One read of at most 64 KiB per ready stream, so a single call may leave data behind.
            // An interrupted read keeps the stream open for the next call.
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                append_capped(is_out ? out_buf : err_buf, std::string_view(buf, static_cast<std::size_t>(got)),
                              capture_limit, is_out ? out_cut : err_cut);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                (is_out ? out : err).reset();
            }
        }
    }
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to destroy it.
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

std::expected<Process, std::string> Process::start(const ProcessOptions& options) {
    if (options.argv.empty()) return std::unexpected(errno_text(EINVAL));
    auto program = resolve_program(options.argv[0]);
    if (!program) return std::unexpected(program.error());

    auto impl = std::make_unique<Impl>();
    // A limit of 0 is raised to 1, so the trimming code works with a positive limit.
    impl->capture_limit = std::max<std::size_t>(options.capture_limit, 1);

    ChildPlan plan;
    plan.program = program->c_str();
    plan.new_session = options.new_session;
    // These must stay open until the child has been forked, and close when start returns. A write
    // end kept in the parent would stop drain from ever seeing the end of the output.
    Fd child_in, child_out, child_err;
    if (options.in == Stdin::Pipe) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        child_in = std::move(p->first);
        impl->in = std::move(p->second);
        // Non-blocking, so a write never stalls while the child waits for us to read its output.
        ::fcntl(impl->in.get(), F_SETFL, ::fcntl(impl->in.get(), F_GETFL) | O_NONBLOCK);
        plan.stdio[0] = child_in.get();
    } else if (options.in == Stdin::Null) {
        plan.stdio[0] = ChildPlan::null_device;
    }
    auto setup_output = [&](Stream mode, int target, Fd& parent_end,
                            Fd& child_end) -> std::expected<void, std::string> {
        if (mode == Stream::Inherit) return {};
        if (mode == Stream::Discard) {
            plan.stdio[target] = ChildPlan::null_device;
            return {};
        }
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        // The reverse of stdin: here the parent keeps the read end and the child gets the write
        // end.
        parent_end = std::move(p->first);
        child_end = std::move(p->second);
        plan.stdio[target] = child_end.get();
        return {};
    };
    if (auto r = setup_output(options.out, 1, impl->out, child_out); !r) return std::unexpected(r.error());
    if (auto r = setup_output(options.err, 2, impl->err, child_err); !r) return std::unexpected(r.error());
    if (options.cwd) plan.cwd = options.cwd->c_str();

    std::vector<char*> argv;
    // The pointers refer to the strings in options.argv. The cast just satisfies execve's
    // signature, which does not change the text.
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto env_strings = build_environment(options.env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    plan.argv = argv.data();
    plan.envp = envp.data();

    auto spawned = spawn_child(plan);
    if (!spawned) return std::unexpected(errno_text(spawned.error()));
    const pid_t pid = *spawned;
    // With the pid set, leaving this function early would kill and reap the child through ~Impl.
    impl->pid = pid;
    OwnedChildren<pid_t>::instance().own(pid, current_child_group());
    return Process(std::move(impl));
}

int Process::pid() const { return impl_ ? impl_->pid : -1; }

// Success means the pipe has taken all the data, not that the child has read it. The input stays
// open until close_stdin or wait.
std::expected<void, std::string> Process::write_stdin(std::string_view data) {
    if (!impl_ || !impl_->in) return std::unexpected(errno_text(EBADF));
    // Keep draining the child's output while writing so a child that answers before reading
    // all of its input never blocks us.
    while (!data.empty()) {
        pollfd fds[3];
        int n = 0;
        fds[n++] = {impl_->in.get(), POLLOUT, 0};
        if (impl_->out) fds[n++] = {impl_->out.get(), POLLIN, 0};
        if (impl_->err) fds[n++] = {impl_->err.get(), POLLIN, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        // Looked at before writing, because a write to a pipe without a reader raises SIGPIPE,
        // which by default ends the program.
        if (fds[0].revents & (POLLERR | POLLHUP)) return std::unexpected(errno_text(EPIPE));
        if (fds[0].revents & POLLOUT) {
            // The pipe is non-blocking and may take just part of the data; the rest stays in the
            // view for the next round.
            ssize_t w = ::write(impl_->in.get(), data.data(), data.size());
            if (w < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(errno_text(errno));
            }
            data.remove_prefix(static_cast<std::size_t>(w));
        }
        // poll has already done the waiting, so drain takes what is there without blocking.
        if (n > 1) impl_->drain(0);
    }
    return {};
}

// Gives the child its end of file; one that reads to the end, such as cat, does not finish without
// it.
void Process::close_stdin() {
    if (impl_) impl_->in.reset();
}

// The order matters. Input is closed first so a child reading to the end can finish, then output
// is read to its end, since a child stuck on a full pipe would not exit, and then the child is
// reaped. Reading ends when the last holder of the write end closes it, which may be a process the
// child started.
std::expected<Output, std::string> Process::wait() {
    if (!impl_) return std::unexpected(errno_text(ECHILD));
    impl_->in.reset();
    while (impl_->out || impl_->err) impl_->drain(-1);
    // try_wait may have reaped the child already, and a second waitpid on it would fail.
    if (!impl_->reaped) {
        int st = 0;
        while (::waitpid(impl_->pid, &st, 0) < 0) {
            if (errno != EINTR) return std::unexpected(errno_text(errno));
        }
        impl_->set_reaped(st);
    }
    trim_to(impl_->out_buf, impl_->capture_limit, impl_->out_cut);
    trim_to(impl_->err_buf, impl_->capture_limit, impl_->err_cut);
    // The buffers are moved out, so a later call still has the status but can't be relied on for
    // the text.
    return Output{impl_->status, std::move(impl_->out_buf), std::move(impl_->err_buf), impl_->out_cut, impl_->err_cut};
}

// Draining on each call keeps a chatty child from stalling on a full pipe while its caller polls.
// An empty result covers both a running child and a failed waitpid; captured text stays in the
// buffers for wait.
std::optional<ExitStatus> Process::try_wait() {
    if (!impl_) return std::nullopt;
    if (impl_->reaped) return impl_->status;
    impl_->drain(0);
    int st = 0;
    pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
    if (r != impl_->pid) return std::nullopt;
    impl_->set_reaped(st);
    return impl_->status;
}

// Gives up the handle: its pipes close, the child runs on, and later calls on this object see no
// process.
int Process::detach() {
    if (!impl_) return -1;
    int pid = impl_->pid;
    impl_->reaped = true;  // no kill on destruction
    OwnedChildren<pid_t>::instance().disown(pid);
    impl_.reset();
    // Reap it when it ends so it never lingers as a zombie of ours.
    start_thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

// Just sends the signal; wait or try_wait still has to collect the status.
void Process::kill() {
    if (impl_ && impl_->pid > 0 && !impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

// A name with a slash is checked as it stands; a bare name is tried in each PATH folder in order,
// and the first executable file wins.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        // An empty entry stands for the current folder, so "/a::/b" tries /a, then ".", then /b.
        // Without a colon the rest of the list is taken and the loop ends after it.
        auto dir = dirs.substr(0, colon);
        std::filesystem::path candidate =
            std::filesystem::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

const char* url_opener() { return "xdg-open"; }

// Replaces this program in place, keeping its pid, and so returns just when that failed. argv[0]
// is used as a path, with no PATH search.
std::string restart_process(const std::vector<std::string>& argv) {
    if (argv.empty()) return "no program to start";
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // Text still in stdio buffers would be lost, since a successful exec discards the process's
    // memory.
    std::fflush(nullptr);
    ::execv(args[0].c_str(), pointers.data());
    return errno_text(errno);
}

}  // namespace velotrix::platform
