#pragma once
// Where the window runs command bodies: sync commands one at a time, in call order, on one
// command thread; async commands on a worker pool. Neither ever runs on the UI thread.

#include <chrono>

#include "dispatch/command_table.hpp"
#include "dispatch/task_queue.hpp"

namespace velotrix::window {

using dispatch::TaskQueue;

class CommandScheduler final : public dispatch::Scheduler {
public:
    explicit CommandScheduler(std::size_t async_workers = 4) : async_(async_workers) {}
    void run_sync(std::function<void()> task) override { sync_.post(std::move(task)); }
    void run_async(std::function<void()> task) override { async_.post(std::move(task)); }

    // The window is going away: queued commands are dropped and new ones refused; running ones
    // go on. Answers how many commands are still running.
    std::size_t close() { return sync_.close() + async_.close(); }
    // Whether every running command ended within `limit`.
    bool wait_idle(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        if (!sync_.wait_idle(limit)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return async_.wait_idle(std::max(left, std::chrono::milliseconds(0)));
    }

private:
    // Declared so that the async pool outlives the command thread's last task on shutdown.
    dispatch::TaskQueue async_;
    dispatch::TaskQueue sync_{1};
};

}  // namespace velotrix::window
