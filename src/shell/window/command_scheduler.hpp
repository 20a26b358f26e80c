#pragma once
// Where the window runs command bodies: sync commands one at a time, in call order, on one
// command thread; async commands on a worker pool. Neither ever runs on the UI thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/command_table.hpp"

namespace velotrix::window {

// One queue drained by a fixed set of threads; the destructor finishes queued tasks and joins.
class TaskQueue {
public:
    explicit TaskQueue(std::size_t threads);
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;
    ~TaskQueue();
    void post(std::function<void()> task);

private:
    void drain();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class CommandScheduler final : public shell::Scheduler {
public:
    explicit CommandScheduler(std::size_t async_workers = 4) : async_(async_workers) {}
    void run_sync(std::function<void()> task) override { sync_.post(std::move(task)); }
    void run_async(std::function<void()> task) override { async_.post(std::move(task)); }

private:
    // Declared so that the async pool outlives the command thread's last task on shutdown.
    TaskQueue async_;
    TaskQueue sync_{1};
};

}  // namespace velotrix::window
