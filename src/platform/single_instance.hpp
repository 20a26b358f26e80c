#pragma once
// One running copy per user: a lock only one process holds, and a local channel to its holder
// that only the same user can reach. Later launches hand their argument lists to the holder.
// Linux: a lock file and a local socket in a private runtime folder. Windows: a named mutex and
// a named pipe whose access list names only the current user; the names derive from the folder.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velotrix::platform {

struct Launch {
    std::vector<std::string> args;  // program path first
    std::string cwd;
};

// What travels over the channel (shared by both systems): a JSON object, at most max_launch_bytes.
std::string encode_launch(const Launch& launch);
std::optional<Launch> decode_launch(const std::string& text);
inline constexpr std::size_t max_launch_bytes = std::size_t{1} << 20;

// Linux: $XDG_RUNTIME_DIR when it is a folder of ours, else /tmp/velotrix-<uid> (created 0700).
// Windows: the application data folder (the lock and channel are named after it, not placed in it).
std::expected<std::filesystem::path, std::string> runtime_folder();

// True when another process (or another lock of this one) holds the lock of `folder`.
bool held_elsewhere(const std::filesystem::path& folder);

// Hands a launch to the holder of the lock; waits (up to `patience`) for it to start listening.
std::expected<void, std::string> forward_launch(const std::filesystem::path& folder, const Launch& launch,
                                                std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

class InstanceLock {
public:
    using Handler = std::function<void(Launch)>;

    // Takes the lock; fails when another holds it (held_text) or on a system error.
    static std::expected<InstanceLock, std::string> acquire(const std::filesystem::path& folder);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

    // Accepts forwarded launches on a listener thread; `handler` runs on that thread.
    std::expected<void, std::string> listen(Handler handler);

    static constexpr const char* held_text = "held";

    struct Impl;

private:
    explicit InstanceLock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velotrix::platform
