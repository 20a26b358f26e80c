#pragma once
// One queue of tasks drained by a fixed set of the program's own threads (each with its own
// signal stack, so a crash in a task is still reported), or by the thread that calls run().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velotrix::dispatch {

class TaskQueue {
public:
    explicit TaskQueue(std::size_t threads);
    // No threads of its own: the thread that calls run() drains it (a window's UI thread).
    struct DrainedByCaller {};
    explicit TaskQueue(DrainedByCaller) {}
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;
    // Finishes the queued tasks, then joins. A queue that may still be running a task that never
    // ends must not be destroyed: see close().
    ~TaskQueue();

    void post(std::function<void()> task);

    // Runs the tasks on the calling thread until quit() and the tasks queued before it are done.
    void run() { drain(); }
    void quit();

    // For the program's end: drops the queued tasks, and every task posted from now on. Tasks
    // already running go on. Answers how many are running.
    std::size_t close();
    // Waits until no task runs, up to `limit`; answers whether the queue is idle.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    void drain();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velotrix::dispatch
