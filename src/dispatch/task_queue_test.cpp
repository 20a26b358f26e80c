/*
 * Exercises a queue without threads of its own, where tasks posted from another thread run on the
 * thread that calls run().
 */
#include "dispatch/task_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace velotrix::dispatch {
namespace {

TEST(TaskQueue, DrainedByItsCallerUntilQuitThenClosedToLatePosts) {
    auto queue = std::make_shared<TaskQueue>(TaskQueue::DrainedByCaller{});
    const auto caller = std::this_thread::get_id();
    int ran_here = 0;
    std::thread other([&] {
        for (int i = 0; i < 3; ++i) queue->post([&] { ran_here += std::this_thread::get_id() == caller; });
        // Posted last by the same thread, so the three counting tasks are queued before the quit
        // and run() finishes them.
        queue->post([&] { queue->quit(); });
    });
    queue->run();
    other.join();
    EXPECT_EQ(ran_here, 3);

    queue->close();
    bool late = false;
    queue->post([&] { late = true; });
    queue->quit();
    queue->run();
    EXPECT_FALSE(late) << "a task posted after close ran";
}

}  // namespace
}  // namespace velotrix::dispatch
