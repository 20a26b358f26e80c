/*
 * Lets one holder at a time own a folder within a session and passes later launches to it. The
 * lock is a named mutex: acquire creates it, and held_elsewhere only looks for it. The holder then
 * calls listen, which makes a named pipe and starts a thread that takes one client at a time,
 * decodes its launch, runs the handler and answers "ok". On the other side forward_launch
 * connects, checks which user the server runs as, sends one frame and waits for that answer. Pipe
 * reads and writes on both sides run against a deadline.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "platform/handle_windows.hpp"
#include "platform/os_error_windows.hpp"
#include "platform/security_windows.hpp"
#include "platform/single_instance.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"

namespace velotrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the thread's last error, so call it straight after the call that failed, before another
// one can overwrite it.
std::string os_error(const char* what) { return std::string(what) + ": " + windows_error_text(GetLastError()); }

// Object names are global to the session (mutex) or the machine (pipe): the folder's digest keeps
// two folders apart, the user's SID keeps users apart.
std::wstring folder_digest(const std::filesystem::path& folder) {
    std::uint64_t hash = 1469598103934665603ull;
    // The path is hashed as it is spelled, without normalizing: the holder and the later launches
    // must pass the same text to arrive at the same names.
    for (wchar_t c : folder.wstring()) {
        hash ^= static_cast<std::uint64_t>(c);
        hash *= 1099511628211ull;
    }
    std::wstring text(16, L'0');
    // Fills the digits from the right, four bits each. Leading zeros stay, so the digest is always
    // 16 characters long.
    for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = L"0123456789abcdef"[hash & 15];
    return text;
}

std::wstring mutex_name(const std::filesystem::path& folder) {
    return L"Local\\app.velotrix.desktop-" + folder_digest(folder);
}

std::expected<std::wstring, std::string> pipe_name(const std::filesystem::path& folder) {
    auto sid = user_sid(GetCurrentProcess());
    if (!sid) return std::unexpected(sid.error());
    return L"\\\\.\\pipe\\app.velotrix.desktop-" + *sid + L"-" + folder_digest(folder);
}

DWORD millis_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline in the past gives 0, which only polls. Cast directly, -1 would become INFINITE
    // and the wait would never end.
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// One overlapped read or write, finished or cancelled by the deadline. Answers the bytes moved.
std::expected<DWORD, std::string> finish(HANDLE h, OVERLAPPED& ov, BOOL started, Clock::time_point deadline) {
    DWORD moved = 0;
    // A call that returned FALSE with ERROR_IO_PENDING is still running; any other error means it
    // never started and there is nothing to wait for.
    if (!started && GetLastError() != ERROR_IO_PENDING) return std::unexpected(os_error("pipe"));
    if (WaitForSingleObject(ov.hEvent, millis_until(deadline)) != WAIT_OBJECT_0) {
        CancelIo(h);
        // CancelIo only asks. This waits until the system has let go of the OVERLAPPED and the
        // buffer, which live in the callers' frames and would otherwise be written to after those
        // return.
        GetOverlappedResult(h, &ov, &moved, TRUE);
        return std::unexpected(std::string("timed out"));
    }
    if (!GetOverlappedResult(h, &ov, &moved, FALSE)) return std::unexpected(os_error("pipe"));
    return moved;
}

// Moves exactly `size` bytes or fails. A byte pipe may move fewer than asked, so the loop goes on
// from where the last call stopped: 70000 bytes take at least two rounds, 65536 and then 4464. The
// deadline is one point in time for all rounds, so a slow peer cannot extend it by trickling
// bytes. Size 0 succeeds without touching the pipe.
std::expected<void, std::string> transfer(HANDLE h, char* data, std::size_t size, bool write,
                                          Clock::time_point deadline) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return std::unexpected(os_error("event"));
    while (size > 0) {
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        ResetEvent(event.get());
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 16));
        BOOL started = write ? WriteFile(h, data, chunk, nullptr, &ov) : ReadFile(h, data, chunk, nullptr, &ov);
        auto moved = finish(h, ov, started, deadline);
        if (!moved) return std::unexpected(moved.error());
        if (*moved == 0) return std::unexpected(std::string("the channel closed"));
        data += *moved;
        size -= *moved;
    }
    return {};
}

// A frame: four bytes of length (little-endian), then the text.
std::expected<void, std::string> send_frame(HANDLE h, std::string text, Clock::time_point deadline) {
    auto n = static_cast<std::uint32_t>(text.size());
    // "ok" goes out as 02 00 00 00 6f 6b, and a text of 300 bytes starts with 2c 01 00 00.
    std::string frame{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                      static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
    frame += text;
    return transfer(h, frame.data(), frame.size(), true, deadline);
}

std::expected<std::string, std::string> read_frame(HANDLE h, Clock::time_point deadline) {
    unsigned char length[4];
    auto got = transfer(h, reinterpret_cast<char*>(length), 4, false, deadline);
    if (!got) return std::unexpected(got.error());
    // The bytes are unsigned, so values above 127 do not turn negative; the top byte is widened
    // first because shifting it by 24 could overflow an int.
    std::size_t n = length[0] | (length[1] << 8) | (length[2] << 16) | (std::size_t{length[3]} << 24);
    // Checked before the text is allocated: the length comes from the other side and could claim
    // almost 4 GiB.
    if (n > max_launch_bytes) return std::unexpected(std::string("message too long"));
    std::string text(n, '\0');
    got = transfer(h, text.data(), n, false, deadline);
    if (!got) return std::unexpected(got.error());
    return text;
}

}  // namespace

// Lives on the heap, so the listener thread's reference to it stays valid when the InstanceLock is
// moved. Members go in reverse order: the pipe closes before the mutex, so the pipe's name is
// given up before the lock is.
struct InstanceLock::Impl {
    std::filesystem::path folder;
    Handle mutex;
    Handle pipe;
    Handle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread listener;

    ~Impl() {
        // The event must be set before the join, or a listener waiting for a client would never
        // wake. A client being served is finished first, so the join can last as long as its
        // deadline and the handler take. The handler runs on that thread and must not destroy the
        // lock itself.
        if (stop) SetEvent(stop.get());
        if (listener.joinable()) listener.join();
    }

    // Waits for a client; false when asked to stop.
    bool accept(HANDLE connected) {
        OVERLAPPED ov{};
        ov.hEvent = connected;
        ResetEvent(connected);
        if (ConnectNamedPipe(pipe.get(), &ov)) return true;
        DWORD err = GetLastError();
        // The client came before ConnectNamedPipe was called. That counts as connected, but the
        // event is not signalled, so waiting for it would hang.
        if (err == ERROR_PIPE_CONNECTED) return true;
        if (err != ERROR_IO_PENDING) return false;
        HANDLE waits[2] = {connected, stop.get()};
        // With both events set the lower index wins: the client is served first, and serve sees
        // the stop on its next round.
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIo(pipe.get());
            DWORD ignored = 0;
            GetOverlappedResult(pipe.get(), &ov, &ignored, TRUE);
            return false;
        }
        DWORD ignored = 0;
        return GetOverlappedResult(pipe.get(), &ov, &ignored, FALSE) != 0;
    }

    void serve(const Handler& handler) {
        Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!connected) return;
        while (WaitForSingleObject(stop.get(), 0) != WAIT_OBJECT_0) {
            if (!accept(connected.get())) {
                if (WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) return;
                // accept also answers false when connecting fails, for instance because a client
                // came and left again. The instance has to be disconnected before it can take
                // another client.
                DisconnectNamedPipe(pipe.get());
                continue;
            }
            // One deadline for the whole exchange: the read, the handler's run, the answer and the
            // wait for the client to close. The handler should therefore return quickly.
            auto deadline = Clock::now() + std::chrono::milliseconds(2000);
            if (auto text = read_frame(pipe.get(), deadline)) {
                // A launch that cannot be decoded gets no answer; the disconnect below makes the
                // client's read fail, so it does not take the launch as delivered.
                if (auto launch = decode_launch(*text)) {
                    handler(std::move(*launch));
                    // The answer must be read before the instance is disconnected, which drops
                    // unread data: wait until the client closes its end.
                    if (send_frame(pipe.get(), "ok", deadline)) {
                        char rest;
                        (void)transfer(pipe.get(), &rest, 1, false, deadline);
                    }
                }
            }
            DisconnectNamedPipe(pipe.get());
        }
    }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::expected<std::filesystem::path, std::string> runtime_folder() { return app_data_dir(); }

// Opens the mutex but never creates it, so asking does not take the lock. It is also true when
// this very process is the holder.
bool held_elsewhere(const std::filesystem::path& folder) {
    Handle existing(OpenMutexW(SYNCHRONIZE, FALSE, mutex_name(folder).c_str()));
    return static_cast<bool>(existing);
}

std::expected<void, std::string> forward_launch(const std::filesystem::path& folder, const Launch& launch,
                                                std::chrono::milliseconds patience) {
    auto name = pipe_name(folder);
    if (!name) return std::unexpected(name.error());
    auto self = user_sid(GetCurrentProcess());
    if (!self) return std::unexpected(self.error());
    // Connecting, sending and waiting for the reply share this one span of patience.
    const auto deadline = Clock::now() + patience;
    while (true) {
        // SECURITY_IDENTIFICATION lets the server learn who the client is but not act in its name;
        // it has no effect without SECURITY_SQOS_PRESENT.
        Handle h(CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (!h) {
            DWORD err = GetLastError();
            // The running copy may hold the lock but not listen yet, or serve another launch.
            if ((err == ERROR_FILE_NOT_FOUND || err == ERROR_PIPE_BUSY) && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return std::unexpected("connect: " + windows_error_text(err));
        }
        // A pipe of this name made first by someone else must not receive the launch (its link
        // may carry a sign-in code): the serving process must run as this user.
        ULONG server = 0;
        if (!GetNamedPipeServerProcessId(h.get(), &server)) return std::unexpected(os_error("pipe server"));
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server));
        if (!process) return std::unexpected(os_error("pipe server"));
        auto owner = user_sid(process.get());
        // An owner that cannot be read is refused like a different one. This has to come before
        // send_frame, since nothing can be taken back once written.
        if (!owner || *owner != *self) return std::unexpected(std::string("the running copy belongs to another user"));
        if (auto sent = send_frame(h.get(), encode_launch(launch), deadline); !sent)
            return std::unexpected("send: " + sent.error());
        auto reply = read_frame(h.get(), deadline);
        if (!reply) return std::unexpected("no answer from the running copy: " + reply.error());
        if (*reply != "ok") return std::unexpected(std::string("the running copy refused the launch"));
        // Returning closes the pipe, which ends the one-byte read the server waits in after its
        // "ok".
        return {};
    }
}

std::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& folder) {
    // Created without being owned, and no thread ever waits on it: that the name exists is the
    // lock. The system closes the handles of a process that ends, so a crash frees it too.
    Handle mutex(CreateMutexW(nullptr, FALSE, mutex_name(folder).c_str()));
    if (!mutex) return std::unexpected(os_error("mutex"));
    // CreateMutexW also succeeds when the name exists and opens that mutex; only the last error
    // tells the two apart.
    if (GetLastError() == ERROR_ALREADY_EXISTS) return std::unexpected(std::string(held_text));
    auto impl = std::make_unique<Impl>();
    impl->folder = folder;
    impl->mutex = std::move(mutex);
    return InstanceLock(std::move(impl));
}

std::expected<void, std::string> InstanceLock::listen(Handler handler) {
    auto& self = *impl_;
    auto name = pipe_name(self.folder);
    if (!name) return std::unexpected(name.error());
    // Only this user may open the pipe; the first instance flag refuses a name someone else made.
    OwnerOnly owner_only(L"GA");
    if (!owner_only.ok()) return std::unexpected(os_error("pipe access list"));
    // A single instance means one client at a time; others get ERROR_PIPE_BUSY and try again in
    // forward_launch. A second listen on the same lock fails here, before it could replace the
    // running thread.
    Handle pipe(CreateNamedPipeW(name->c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                                 4096, 0, owner_only.attributes()));
    if (!pipe) return std::unexpected(os_error("pipe"));
    if (!self.stop) return std::unexpected(os_error("event"));
    // The pipe must be in place before the thread starts, because serve uses it at once.
    self.pipe = std::move(pipe);
    self.listener = start_thread([&self, handler = std::move(handler)] { self.serve(handler); });
    return {};
}

}  // namespace velotrix::platform
