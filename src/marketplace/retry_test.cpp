/*
 * Checks the back-off arithmetic and the retry loop without sleeping or sending anything.
 * retry_delay gets fixed units in place of random ones, and with_retries runs against Scripted,
 * which plays back a list of failures and counts its calls, with wait callbacks that return at
 * once.
 */
#include "marketplace/retry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velotrix::marketplace {
namespace {

using std::chrono::milliseconds;

TEST(RetryDelay, DoublesUpToTheCapWithHalfOfItRandom) {
    const milliseconds first{1000}, cap{60000};
    EXPECT_EQ(retry_delay(1, 0.0, first, cap), milliseconds(500));
    // 500 + 500 * 0.999999 is 999.9995, and the cast to whole milliseconds drops the fraction.
    EXPECT_EQ(retry_delay(1, 0.999999, first, cap), milliseconds(999));
    EXPECT_EQ(retry_delay(3, 0.0, first, cap), milliseconds(2000));
    EXPECT_EQ(retry_delay(3, 0.5, first, cap), milliseconds(3000));
    // Six doublings give 64000, cut to the cap of 60000, of which the fixed half is 30000.
    EXPECT_EQ(retry_delay(7, 0.0, first, cap), milliseconds(30000));
    EXPECT_EQ(retry_delay(1000, 1.0, first, cap), cap) << "never above the cap, however many failures";
    EXPECT_EQ(retry_delay(1000, 0.0, first, cap), milliseconds(30000));
    // A unit of 1 is the plain doubling wait.
    const milliseconds plain[] = {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                  milliseconds(4000)};
    for (int attempt = 1; attempt <= 5; ++attempt)
        EXPECT_EQ(retry_delay(attempt, 1.0, milliseconds(500), milliseconds(4000)), plain[attempt - 1]) << attempt;
}

// A call that answers the failures of `script` in turn, then succeeds.
struct Scripted {
    std::vector<Failure> script;
    int calls = 0;
    std::expected<int, Failure> operator()() {
        // The old value of calls picks the failure and the raised one is the count so far, so
        // after two scripted failures the third call returns 3.
        const auto at = static_cast<std::size_t>(calls++);
        if (at < script.size()) return std::unexpected(script[at]);
        return calls;
    }
};

TEST(WithRetries, RepeatsPassingFaultsOnlyWithinTheTries) {
    const Failure busy = status_failure(503, "-> 503 Service Unavailable");
    const Failure gone = failure(FailureKind::NoAnswer, "no connection");
    const Failure refused = status_failure(403, "-> 403 Forbidden");
    const struct {
        const char* name;
        std::vector<Failure> script;
        int attempts;
        int calls;
        bool ok;
    } cases[] = {
        {"success at once", {}, 4, 1, true},
        {"passing faults then success", {busy, gone}, 4, 3, true},
        {"tries spent", {busy, busy, busy, busy}, 3, 3, false},
        {"a refusal ends at once", {refused, busy}, 4, 1, false},
        {"a refusal after a passing fault", {busy, refused}, 4, 2, false},
        {"one try", {busy}, 1, 1, false},
    };
    for (const auto& c : cases) {
        Scripted call{c.script};
        std::vector<int> waits;
        auto result = with_retries(
            c.attempts,
            [&](int failed) {
                waits.push_back(failed);
                return true;
            },
            std::ref(call));
        EXPECT_EQ(call.calls, c.calls) << c.name;
        EXPECT_EQ(result.has_value(), c.ok) << c.name;
        // A wait falls only between two calls, so three calls mean the waits 1 and 2. A mismatch
        // ends the test before the numbers are compared.
        ASSERT_EQ(waits.size(), static_cast<std::size_t>(c.calls - 1)) << c.name;
        for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], static_cast<int>(i) + 1) << c.name;
    }
}

TEST(WithRetries, AWaitThatSaysStopKeepsTheLastFailure) {
    // wait(1) allows the second call and wait(2) stops the third. That third call would have
    // succeeded, the script being spent, so a failed result shows that the loop ended there.
    Scripted call{{status_failure(502, "-> 502 Bad Gateway"), status_failure(500, "-> 500")}};
    auto result = with_retries(
        5, [](int failed) { return failed < 2; }, std::ref(call));
    EXPECT_EQ(call.calls, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 500);
}

}  // namespace
}  // namespace velotrix::marketplace
