#pragma once
// Single instance without a session bus: a lock file and a local socket in the user's runtime
// folder. The copy holding the lock receives the argument lists of later launches.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velotrix::window {

struct Launch {
    std::vector<std::string> args;  // program path first
    std::string cwd;
};

// $XDG_RUNTIME_DIR when it is a folder of ours, else /tmp/velotrix-<uid> (created 0700).
std::expected<std::filesystem::path, std::string> runtime_folder();

// True when another process holds the lock in `folder`.
bool held_elsewhere(const std::filesystem::path& folder);

// Hands a launch to the copy holding the lock; waits (up to `patience`) for it to start listening.
std::expected<void, std::string> forward_launch(const std::filesystem::path& folder, const Launch& launch,
                                                std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

class InstanceLock {
public:
    using Handler = std::function<void(Launch)>;

    // Takes the lock; fails when another process holds it ("held") or on a system error.
    static std::expected<InstanceLock, std::string> acquire(const std::filesystem::path& folder);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

    // Accepts forwarded launches on a listener thread; `handler` runs on that thread.
    std::expected<void, std::string> listen(Handler handler);

    static constexpr const char* held_text = "held";

private:
    InstanceLock(std::filesystem::path folder, int lock_fd) : folder_(std::move(folder)), lock_fd_(lock_fd) {}
    void serve(Handler handler);

    std::filesystem::path folder_;
    int lock_fd_ = -1;
    int socket_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::thread listener_;
};

}  // namespace velotrix::window
