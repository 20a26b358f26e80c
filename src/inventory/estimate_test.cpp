/*
 * Checks the estimate in two ways: direct calls compare the fields with worked numbers, and calls
 * through the command table send JSON arguments and read the JSON answer. The direct cases allow a
 * tiny rounding difference, while the wire test compares text, so a changed last digit fails
 * there. The notes are written out again instead of being shared with the implementation, so a new
 * wording has to be entered in both places.
 */
#include "inventory/estimate.hpp"

#include <gtest/gtest.h>

#include "inventory/commands.hpp"

namespace velotrix::inventory {
namespace {

const std::string kNoteTable =
    "Estimate based on what idle GPUs earn on similar networks today. Directional, not a guarantee.";
const std::string kNoteAmd =
    "AMD cards earn less because most render jobs prefer NVIDIA. This is a conservative estimate.";
const std::string kNoteFallback =
    "We don't have an exact rate for this card yet, so this is a rough vendor estimate. It'll sharpen once we "
    "benchmark it.";
const std::string kNoteIneligible =
    "This GPU can't run the render path yet \xE2\x80\x94 it needs a discrete NVIDIA/AMD card or Apple Silicon. "
    "Join anyway and we'll tell you when it qualifies.";

struct Case {
    const char* label;
    std::string vendor;
    std::string name;
    double idleHours;
    std::uint8_t demand;
    bool earlyBird;
    bool eligible;
    double ratePerHr;
    double monthly;
    std::uint32_t score;
    // A pointer, so a row names one of the constants above instead of repeating its text.
    const std::string* note;
};

TEST(EstimateEarnings, WorkedExamples) {
    // The 4070 Ti row, traced: 30 hours are capped to 24, the rate is 0.12 * 1.45 * 1.5 = 0.261
    // and the month is 1.2 * 720 * 0.261 = 225.504; the score is 0.12 / 0.3, so 40. The GTX 1080
    // has no row and starts from the nvidia fallback: 0.08 * 0.55 = 0.044, and 0.8 * 360 * 0.044 =
    // 12.672.
    const Case cases[] = {
        {"4090 normal demand", "nvidia", "NVIDIA GeForce RTX 4090", 8, 2, false, true, 0.2, 48.0, 67, &kNoteTable},
        {"4070 Ti row before 4070, hours capped, early bird", "nvidia", "NVIDIA GeForce RTX 4070 Ti SUPER", 30, 3, true,
         true, 0.261, 225.504, 40, &kNoteTable},
        {"amd, hours raised to 1", "amd", "AMD Radeon RX 7900 XTX", 0.5, 1, false, true, 0.0495, 1.188, 30, &kNoteAmd},
        {"no row, demand 0 is low", "nvidia", "NVIDIA GeForce GTX 1080", 12, 0, false, true, 0.044, 12.672, 27,
         &kNoteFallback},
        {"apple, demand above 3 is high", "apple", "Apple M2 Max", 10, 5, false, true, 0.06 * 1.45,
         1.2 * 300 * 0.06 * 1.45, 20, &kNoteFallback},
        {"intel is ineligible", "intel", "NVIDIA GeForce RTX 4090", 8, 2, true, false, 0, 0, 0, &kNoteIneligible},
        {"unknown is ineligible", "unknown", "Mystery", 8, 2, false, false, 0, 0, 0, &kNoteIneligible},
        {"capitalised Intel is an eligible other vendor", "Intel", "Intel Arc A770", 8, 2, false, true, 0.03, 7.2, 10,
         &kNoteFallback},
        {"table row for a non-amd vendor word", "unknown-brand", "RX 7900 XT", 8, 2, false, true, 0.07, 16.8, 23,
         &kNoteTable},
        {"5090 scores 100", "nvidia", "RTX 5090", 24, 2, false, true, 0.3, 216, 100, &kNoteTable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto e = estimate_earnings(c.vendor, c.name, c.idleHours, c.demand, c.earlyBird);
        EXPECT_EQ(e.eligible, c.eligible);
        EXPECT_NEAR(e.ratePerHr, c.ratePerHr, 1e-12);
        EXPECT_NEAR(e.monthly, c.monthly, 1e-9);
        // Both bounds are derived from the expected month, so the ineligible rows check for 0 here
        // too.
        EXPECT_NEAR(e.monthlyLow, c.monthly * 0.65, 1e-9);
        EXPECT_NEAR(e.monthlyHigh, c.monthly * 1.35, 1e-9);
        EXPECT_EQ(e.score, c.score);
        EXPECT_EQ(e.note, *c.note);
    }
}

// Reaches the estimate by command name through a table filled anew for each test, which brings the
// decoding of arguments and the JSON form under test.
class EstimateCommand : public ::testing::Test {
protected:
    void SetUp() override { register_commands(table); }
    dispatch::CommandResult call(const char* args) {
        return table.call("estimate_earnings", dispatch::Json::parse(args), scheduler);
    }
    dispatch::CommandTable table;
    dispatch::InlineScheduler scheduler{1};
};

// The wire form pins member order and the order of the multiplications.
TEST_F(EstimateCommand, AnswersTheWireForm) {
    auto r = call(R"({"vendor":"nvidia","name":"NVIDIA GeForce RTX 4090","idleHours":8,"demand":2,"earlyBird":false})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::compact(*r), R"({"eligible":true,"ratePerHr":0.2,"monthly":48.0,"monthlyLow":31.200000000000003,)"
                                 R"("monthlyHigh":64.80000000000001,"score":67,"note":")" +
                                     kNoteTable + R"("})");
}

// The demand must fit in 8 bits, so 256 and -1 are refused during decoding; the clamp inside the
// estimate deals only with values that fit, such as 0 or 5.
TEST_F(EstimateCommand, RejectsUndecodableArguments) {
    struct Refusal {
        const char* args;
        const char* prefix;
    };
    const Refusal refusals[] = {
        {R"({"vendor":"nvidia","name":"x","idleHours":"8","demand":2,"earlyBird":false})",
         "invalid args `idleHours` for command `estimate_earnings`: invalid type: string \"8\""},
        {R"({"vendor":"nvidia","name":"x","idleHours":8,"demand":256,"earlyBird":false})",
         "invalid args `demand` for command `estimate_earnings`: "},
        {R"({"vendor":"nvidia","name":"x","idleHours":8,"demand":-1,"earlyBird":false})",
         "invalid args `demand` for command `estimate_earnings`: "},
        {R"({"vendor":"nvidia","name":"x","idleHours":8,"demand":2})",
         "invalid args `earlyBird` for command `estimate_earnings`: command estimate_earnings missing required key "
         "earlyBird"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.args);
        auto r = call(c.args);
        ASSERT_FALSE(r);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The demand rows stop after the colon and leave the rest of the message open.
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    }
}

}  // namespace
}  // namespace velotrix::inventory
