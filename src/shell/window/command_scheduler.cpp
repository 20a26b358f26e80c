/*
 * Worker threads take tasks off one locked queue in posting order; with a single thread, each task
 * ends before the next starts.
 */
#include "shell/window/command_scheduler.hpp"

namespace velotrix::window {

TaskQueue::TaskQueue(std::size_t threads) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { drain(); });
}

TaskQueue::~TaskQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

void TaskQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void TaskQueue::drain() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Stopping wakes the thread too, but it leaves only once the queue is empty, so the
            // destructor's joins wait for the tasks already posted.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace velotrix::window
