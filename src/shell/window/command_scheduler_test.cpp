/*
 * Runs commands through a CommandTable on a real CommandScheduler and checks order, parallelism
 * and closing. The command bodies are plain functions, so they report through globals, and the
 * blocking ones wait on a promise the test owns and points them to before dispatching.
 */
#include "shell/window/command_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace velotrix::window {
namespace {

using dispatch::CommandResult;
using dispatch::CommandTable;
using dispatch::Kind;

std::atomic<int> running_sync{0};
std::atomic<int> max_parallel_sync{0};
std::mutex order_mutex;
// Filled by each slow_sync run and not cleared, so comparing it whole relies on it being empty
// beforehand.
std::vector<std::int64_t> order;

dispatch::CommandResult slow_sync(std::int64_t n) {
    int now = ++running_sync;
    int seen = max_parallel_sync.load();
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // seen is at least now.
    while (now > seen && !max_parallel_sync.compare_exchange_weak(seen, now)) {
    }
    // Every third command is ten times slower, so if commands overlapped, 1 and 2 would finish
    // before 0 and spoil the order.
    std::this_thread::sleep_for(std::chrono::milliseconds(n % 3 == 0 ? 20 : 2));
    {
        std::lock_guard lock(order_mutex);
        order.push_back(n);
    }
    --running_sync;
    return json::Json(n);
}

std::promise<void>* release_async = nullptr;
dispatch::CommandResult blocking_async() {
    // A promise gives out its future once, so each release serves a single run.
    release_async->get_future().wait();
    return json::Json("done");
}

TEST(CommandScheduler, SyncCommandsRunOneAtATimeInCallOrderOffTheCallingThread) {
    dispatch::CommandTable table;
    table.add<&slow_sync>("slow_sync", Kind::Sync, {"n"});
    std::vector<std::future<dispatch::CommandResult>> answers;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> ran_on_caller{false};
    {
        CommandScheduler scheduler;
        for (int i = 0; i < 12; ++i) {
            // Shared because the callback has to be copyable and a promise is not.
            auto p = std::make_shared<std::promise<dispatch::CommandResult>>();
            answers.push_back(p->get_future());
            table.dispatch(
                "slow_sync", {{"n", i}},
                [p, caller, &ran_on_caller](dispatch::CommandResult r) {
                    if (std::this_thread::get_id() == caller) ran_on_caller = true;
                    p->set_value(std::move(r));
                },
                scheduler);
        }
        // Collects all answers while the scheduler is still alive, so the result does not depend
        // on what its destruction does with queued tasks.
        for (auto& a : answers) a.wait();
    }
    EXPECT_FALSE(ran_on_caller);
    EXPECT_EQ(max_parallel_sync.load(), 1);
    std::vector<std::int64_t> expected(12);
    for (int i = 0; i < 12; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(CommandScheduler, AsyncCommandsDoNotHoldBackSyncOnes) {
    dispatch::CommandTable table;
    table.add<&blocking_async>("blocking_async", Kind::Async, {});
    table.add<&slow_sync>("slow_sync", Kind::Sync, {"n"});
    std::promise<void> release;
    release_async = &release;
    CommandScheduler scheduler;
    std::promise<dispatch::CommandResult> async_answer;
    table.dispatch(
        "blocking_async", json::Json::object(),
        [&](dispatch::CommandResult r) { async_answer.set_value(std::move(r)); }, scheduler);
    // The sync command answers while the async one is still blocked.
    auto sync = table.call("slow_sync", {{"n", 1}}, scheduler);
    ASSERT_TRUE(sync);
    EXPECT_EQ(*sync, 1);
    auto pending = async_answer.get_future();
    // A zero wait only polls: the async command must still be unanswered after the sync one has
    // returned.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(*pending.get(), "done");
}

std::promise<void>* release_sync = nullptr;
std::atomic<int> blocking_sync_runs{0};
dispatch::CommandResult blocking_sync() {
    ++blocking_sync_runs;
    release_sync->get_future().wait();
    return json::Json("done");
}

// Closing the window drops what is queued and refuses new commands, without waiting for the one
// that runs; that one still answers when it ends.
TEST(CommandScheduler, CloseDropsQueuedCommandsAndLeavesTheRunningOneAlone) {
    dispatch::CommandTable table;
    table.add<&blocking_sync>("blocking_sync", Kind::Sync, {});
    // Declared before the scheduler, so it is still there while a command waits on it.
    std::promise<void> release;
    release_sync = &release;
    blocking_sync_runs = 0;
    CommandScheduler scheduler;
    std::vector<std::future<dispatch::CommandResult>> answers;
    auto send = [&] {
        auto p = std::make_shared<std::promise<dispatch::CommandResult>>();
        answers.push_back(p->get_future());
        table.dispatch(
            "blocking_sync", json::Json::object(), [p](dispatch::CommandResult r) { p->set_value(std::move(r)); },
            scheduler);
    };
    // The first command must be seen running before more are sent; otherwise close() could drop it
    // as well and answer 0.
    send();
    while (blocking_sync_runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    send();
    send();
    EXPECT_EQ(scheduler.close(), 1u);
    send();
    EXPECT_FALSE(scheduler.wait_idle(std::chrono::milliseconds(50)));
    release.set_value();
    EXPECT_TRUE(scheduler.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(*answers[0].get(), "done");
    // A dropped or refused command lets go of the callback, and with it the last owner of the
    // promise, so get() throws a broken promise. This covers the two queued commands and the one
    // sent after close().
    for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_THROW(answers[i].get(), std::future_error);
    EXPECT_EQ(blocking_sync_runs, 1);
}

}  // namespace
}  // namespace velotrix::window
