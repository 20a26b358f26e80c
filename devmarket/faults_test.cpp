/*
 * Checks the fault rules from text to log line: parsing, grouping by path, the seeded choice and
 * the injector's output. The choice is tested by counting over many requests, yet the seeds are
 * fixed, so the counts are the same on each run.
 */
#include "devmarket/faults.hpp"

#include <cstdio>

#include <gtest/gtest.h>

namespace velotrix::devmarket::faults {
namespace {

TEST(FaultSpec, ReadsGroupsSharesAndSettings) {
    // The space after the semicolon is deliberate input: group names are trimmed before they are
    // compared.
    auto rates = parse_fault_rules("api:503=0.02,reset=0.01,latency=0.1,latency-ms=50; storage:short=0.05,stall-s=2");
    ASSERT_TRUE(rates) << rates.error();
    EXPECT_DOUBLE_EQ(rates->at(Group::Api).share.at(Kind::Status503), 0.02);
    EXPECT_EQ(rates->at(Group::Api).latencyMs, 50);
    EXPECT_DOUBLE_EQ(rates->at(Group::Storage).share.at(Kind::ShortWrite), 0.05);
    EXPECT_EQ(rates->at(Group::Storage).stallSeconds, 2);
    EXPECT_FALSE(rates->contains(Group::Auth));

    // The cases cover both levels of the syntax and the limits, for example 0.6 + 0.6 = 1.2, which
    // is over 1, and a second api group.
    for (const char* bad : {"api", "web:500=0.1", "api:teapot=0.1", "api:500=1.5", "api:500=-0.1", "api:500=x",
                            "api:short=0.1", "api:500=0.6,502=0.6", "api:500=0.1;api:502=0.1", "api:stall-s=-1"}) {
        EXPECT_FALSE(parse_fault_rules(bad)) << bad;
    }
}

TEST(FaultSpec, GroupsFollowThePath) {
    EXPECT_EQ(group_of("/auth/v1/token"), Group::Auth);
    EXPECT_EQ(group_of("/storage/objects/jobs/x"), Group::Storage);
    EXPECT_EQ(group_of("/storage/upload-url"), Group::Api) << "asking for a URL is an API call";
    EXPECT_EQ(group_of("/jobs/j1"), Group::Api);
}

TEST(FaultChoice, SameSeedSameFaultsAndSharesAsAsked) {
    auto rates = parse_fault_rules("api:500=0.1,reset=0.2,truncate=0.05");
    ASSERT_TRUE(rates);
    const auto& api = rates->at(Group::Api);
    // Indexed by the numeric value of Kind, whose nine values fit in 16 slots.
    int counts[16] = {};
    int differ = 0;
    for (std::uint64_t n = 1; n <= 20000; ++n) {
        Kind k = choose(api, 42, Group::Api, n);
        EXPECT_EQ(k, choose(api, 42, Group::Api, n));
        if (k != choose(api, 43, Group::Api, n)) ++differ;
        ++counts[static_cast<int>(k)];
    }
    // A share of 0.1 over 20000 requests expects 2000, with a standard deviation near 42, so a
    // margin of 250 is about six deviations.
    EXPECT_NEAR(counts[static_cast<int>(Kind::Status500)], 2000, 250);
    EXPECT_NEAR(counts[static_cast<int>(Kind::Reset)], 4000, 350);
    EXPECT_NEAR(counts[static_cast<int>(Kind::Truncate)], 1000, 200);
    EXPECT_EQ(counts[static_cast<int>(Kind::Stall)], 0);
    // Two unrelated picks with these shares differ in about 52 percent of cases, some 10500 of
    // 20000, so 1000 is a low bar.
    EXPECT_GT(differ, 1000) << "another seed gives other faults";
    EXPECT_EQ(choose(GroupRates{}, 42, Group::Api, 1), Kind::None);
}

TEST(FaultInjector, LogsOneLinePerRequestWithoutQueryOrControlCharacters) {
    // A share of 1 covers the whole range, so the storage request below gets a 503 whatever the
    // seed.
    auto rates = parse_fault_rules("storage:503=1");
    ASSERT_TRUE(rates);
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* log = open_memstream(&text, &size);
    {
        Injector injector(*rates, 7, log);
        EXPECT_EQ(injector.decide(Group::Api, "GET", "/jobs/j1").kind, Kind::None);
        auto d = injector.decide(Group::Storage, "PUT", "/storage/objects/a\nb?sig=secret");
        EXPECT_EQ(d.kind, Kind::Status503);
        // The sequence counts within storage and is 1, while the log line starts with 2 because
        // that number runs over all groups.
        EXPECT_EQ(d.sequence, 1u);
    }
    // The memory stream sets text and size on a flush or close, so closing comes before the read.
    // The buffer is then the test's to free.
    std::fclose(log);
    EXPECT_EQ(std::string(text, size), "1 api GET /jobs/j1 none\n2 storage PUT /storage/objects/a?b 503\n");
    std::free(text);
}

}  // namespace
}  // namespace velotrix::devmarket::faults
