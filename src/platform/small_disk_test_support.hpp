#pragma once
// Test support: runs a piece of a test on a disk that fills, a tmpfs of a few hundred KiB mounted
// over a folder in a mount namespace of a child process (which needs the right to make one: root).
// The child is forked, so call this while the test process has no other thread; start any server
// the piece needs inside it: a fork taken while another thread runs can inherit a lock that thread
// held (an allocator's, under the sanitizers) and hang.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace velotrix::platform::testing {

enum class SmallDiskRun { Done, NoNamespace, TimedOut, Failed };

// `piece` runs in the child with `folder` on a tmpfs of `size` (such as "256k") and reports what it
// saw through a file outside that folder. The child is killed after `limit`.
inline SmallDiskRun run_on_small_disk(const std::filesystem::path& folder, const std::string& size,
                                      const std::function<void()>& piece,
                                      std::chrono::seconds limit = std::chrono::seconds(120)) {
    pid_t child = ::fork();
    if (child < 0) return SmallDiskRun::Failed;
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(77);
        piece();
        ::_exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return SmallDiskRun::TimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(status)) return SmallDiskRun::Failed;
    if (WEXITSTATUS(status) == 77) return SmallDiskRun::NoNamespace;
    return WEXITSTATUS(status) == 0 ? SmallDiskRun::Done : SmallDiskRun::Failed;
}

}  // namespace velotrix::platform::testing
