/*
 * Tests the lock and the launch channel together, with real locks and listeners in fresh folders.
 * One holder acquires and listens, a second attempt is refused, and a forwarded launch must reach
 * the first holder's handler unchanged. The other test ends the holder's scope and checks that the
 * folder can be locked again.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <future>

namespace velotrix::platform {
namespace {

// Wipes what an earlier run left behind, so each test starts with an unlocked folder. The
// permissions are replaced, not added to, which leaves access to the owner alone whatever the
// umask was.
std::filesystem::path private_folder(const char* name) {
    auto folder = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    return folder;
}

TEST(SingleInstance, SecondLaunchReachesTheHolderOfTheLock) {
    auto folder = private_folder("velotrix-si");
    EXPECT_FALSE(held_elsewhere(folder));
    auto first = InstanceLock::acquire(folder);
    ASSERT_TRUE(first) << first.error();

    std::promise<Launch> received;
    ASSERT_TRUE(first->listen([&](Launch l) { received.set_value(std::move(l)); }));

    // Another holder is refused with the "held" answer, and the lock shows as taken.
    auto second = InstanceLock::acquire(folder);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), InstanceLock::held_text);
    EXPECT_TRUE(held_elsewhere(folder));

    Launch launch{{"/usr/bin/velotrix", "velotrix://auth-callback?code=abc"}, "/home/someone"};
    auto sent = forward_launch(folder, launch);
    ASSERT_TRUE(sent) << sent.error();
    // The handler fills the promise on another thread; get() waits for it, so the comparison needs
    // no sleep.
    auto got = received.get_future().get();
    EXPECT_EQ(got.args, launch.args);
    EXPECT_EQ(got.cwd, launch.cwd);
}

TEST(SingleInstance, LockIsFreedWithItsHolder) {
    auto folder = private_folder("velotrix-si-free");
    {
        auto first = InstanceLock::acquire(folder);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->listen([](Launch) {}));
    }
    // The block's end destroyed the lock while its listener was still waiting for a client, so
    // this also shows that a waiting listener can be stopped.
    EXPECT_FALSE(held_elsewhere(folder));
    EXPECT_TRUE(InstanceLock::acquire(folder));
    // Nobody listens: forwarding gives up after its patience instead of hanging.
    EXPECT_FALSE(forward_launch(folder, {{"velotrix"}, "/"}, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace velotrix::platform
