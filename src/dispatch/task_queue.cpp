/*
 * Runs posted tasks on a fixed set of threads, started in the order they were posted. Each thread
 * loops in drain, and one mutex guards the queue, the flags and the running count. quit lets the
 * queued tasks finish, while close discards them and refuses new ones.
 */
#include "dispatch/task_queue.hpp"

#include "platform/thread.hpp"

namespace velotrix::dispatch {

TaskQueue::TaskQueue(std::size_t threads) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.push_back(platform::start_thread([this] { drain(); }));
}

// Tasks still queued are run before the join returns, since drain leaves only when the queue is
// empty.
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
        if (closed_) return;
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void TaskQueue::quit() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
}

std::size_t TaskQueue::close() {
    std::deque<std::function<void()>> dropped;
    std::size_t running = 0;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
        running = running_;
    }
    // Dropped outside the lock: a task's captures (a reply, say) may do work when destroyed.
    dropped.clear();
    // Counts the tasks that were already running at the swap; close does not wait for them,
    // wait_idle does.
    return running;
}

bool TaskQueue::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0 && tasks_.empty(); });
}

void TaskQueue::drain() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // An empty queue after the wait means stopping_ is set; checking the queue rather than
            // the flag lets the remaining tasks run first.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
            ++running_;
        }
        task();
        // Destroys the captures before running_ drops, so wait_idle cannot report idle while they
        // are still being released.
        task = nullptr;
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        idle_.notify_all();
    }
}

}  // namespace velotrix::dispatch
