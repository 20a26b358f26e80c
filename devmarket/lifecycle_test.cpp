/*
 * Checks the session and chunk rules by calling them with hand-picked clock values, so no test
 * waits or needs storage. Each session case builds its sessions with booting, puts them through
 * calls such as bill, pause or end at chosen times, and reads back what changed. The chunk and job
 * cases compare input states with the expected answers.
 */
#include "devmarket/lifecycle.hpp"

#include <gtest/gtest.h>

namespace velotrix::devmarket::lifecycle {
namespace {

// Times are plain seconds. The default rate of 3.6 an hour makes 100 seconds cost 0.1 when ready
// and 0.01 when paused. With start and boot both 0 the session turns ready on the first call that
// advances it.
Session booting(std::int64_t start, std::int64_t boot, double rate = 3.6) {
    Session s;
    s.readyAt = start + boot;
    s.billedUntil = start;
    s.ratePerHrUsd = rate;  // 0.001 dollars a second
    s.storagePerHrUsd = rate / 10;
    return s;
}

TEST(SessionLifecycle, ProvisioningBecomesReadyAfterTheDelayAndBillsFromThen) {
    Session s = booting(1000, 10);
    double balance = 5;
    EXPECT_EQ(bill(s, balance, 1005), 0);
    EXPECT_EQ(s.status, "provisioning");
    EXPECT_EQ(provision_percent(s, 1005, 10), 50);
    // readyAt is 1010, so this charge covers 1010 to 1110, although the bill at 1005 had moved
    // billedUntil only to 1005.
    EXPECT_NEAR(bill(s, balance, 1110), 0.1, 1e-9) << "100 s ready, none for the boot";
    EXPECT_EQ(s.status, "ready");
    EXPECT_NEAR(balance, 4.9, 1e-9);
    EXPECT_NEAR(s.spentUsd, 0.1, 1e-9);
    EXPECT_EQ(bill(s, balance, 1110), 0) << "nothing is billed twice";
}

TEST(SessionLifecycle, FailingHostEndsFailedWithoutCharge) {
    Session s = booting(1000, 10);
    s.outcome = Outcome::FailsToBoot;
    double balance = 5;
    // The boot falls due at 1010 and fails inside this call, so the 990 seconds after it cost
    // nothing.
    bill(s, balance, 2000);
    EXPECT_EQ(s.status, "failed");
    EXPECT_EQ(s.error, boot_failure_text);
    EXPECT_EQ(balance, 5);
    EXPECT_FALSE(is_active(s));
}

TEST(SessionLifecycle, CreditsRunningOutEndTheSessionAndChargeOnlyWhatWasLeft) {
    Session s = booting(0, 0);
    double balance = 0.05;
    // 100 seconds owe 0.1 but only 0.05 is left, so that much is charged and the session ends.
    EXPECT_NEAR(bill(s, balance, 100), 0.05, 1e-12);
    EXPECT_EQ(balance, 0);
    EXPECT_EQ(s.status, "ended");
    EXPECT_EQ(s.endReason, "credits-exhausted");
    EXPECT_EQ(bill(s, balance, 200), 0) << "an ended session costs nothing more";
}

TEST(SessionLifecycle, PauseBillsStorageAndResumeBootsAgain) {
    Session s = booting(0, 0);
    double balance = 10;
    ASSERT_TRUE(pause(s, 100));
    // Settles everything up to 100, so the next bill covers only 100 to 200.
    bill(s, balance, 100);
    EXPECT_EQ(s.status, "paused");
    EXPECT_NEAR(bill(s, balance, 200), 0.01, 1e-9) << "100 s at the storage rate";
    ASSERT_TRUE(resume(s, 200, 30));
    EXPECT_EQ(s.status, "provisioning");
    EXPECT_EQ(bill(s, balance, 220), 0) << "rebooting is free";
    // The second boot ends at 230, which leaves 100 seconds at the compute rate.
    EXPECT_NEAR(bill(s, balance, 330), 0.1, 1e-9);
    EXPECT_EQ(s.status, "ready");
}

TEST(SessionLifecycle, RefusedTransitions) {
    Session provisioning = booting(0, 100);
    EXPECT_FALSE(pause(provisioning, 50));
    EXPECT_FALSE(resume(provisioning, 50, 10));
    Session workstation = booting(0, 0);
    workstation.mode = "workstation";
    EXPECT_FALSE(pause(workstation, 10));
    Session ended = booting(0, 0);
    end(ended, 10, "ended");
    EXPECT_FALSE(pause(ended, 20));
    EXPECT_FALSE(resume(ended, 20, 10));
    end(ended, 30, "other");
    EXPECT_EQ(ended.endReason, "ended") << "ending twice keeps the first reason";
}

TEST(ChunkLifecycle, SellerReports) {
    struct Case {
        const char* current;
        const char* reported;
        const char* next;  // nullptr: refused
    };
    // State names are compared exactly, so Uploaded with a capital is refused; verified is refused
    // because it is no state a seller may report.
    const Case cases[] = {
        {"assigned", "rendering", "rendering"},  {"rendering", "uploaded", "uploaded"},
        {"assigned", "uploaded", "uploaded"},    {"rendering", "rejected", "rejected"},
        {"uploaded", "uploaded", "uploaded"},    {"verified", "uploaded", "verified"},
        {"rendering", "rendering", "rendering"}, {"pending", "rendering", nullptr},
        {"uploaded", "rendering", nullptr},      {"rendering", "verified", nullptr},
        {"rendering", "Uploaded", nullptr},      {"rendering", "complete", nullptr},
    };
    for (const auto& c : cases) {
        auto next = report_chunk(c.current, c.reported);
        if (c.next) {
            ASSERT_TRUE(next) << c.current << " + " << c.reported << ": " << next.error();
            EXPECT_EQ(*next, c.next) << c.current << " + " << c.reported;
        } else {
            EXPECT_FALSE(next) << c.current << " + " << c.reported;
        }
    }
}

TEST(JobLifecycle, StateFollowsItsChunks) {
    using V = std::vector<std::string>;
    EXPECT_EQ(job_state(false, {}), "created");
    EXPECT_EQ(job_state(true, V{"pending", "pending"}), "queued");
    EXPECT_EQ(job_state(true, V{"pending", "assigned"}), "rendering");
    EXPECT_EQ(job_state(true, V{"uploaded", "rendering"}), "rendering");
    EXPECT_EQ(job_state(true, V{"uploaded", "verified"}), "complete");
    EXPECT_EQ(job_state(true, V{"uploaded", "rejected"}), "failed");
    EXPECT_EQ(job_state(true, {}), "complete");
    EXPECT_EQ(after_incomplete_upload(1, 3), "pending");
    EXPECT_EQ(after_incomplete_upload(3, 3), "rejected");
}

}  // namespace
}  // namespace velotrix::devmarket::lifecycle
