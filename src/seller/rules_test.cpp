/*
 * Checks the decisions behind the sharing rules with plain values: which minutes of the week a
 * schedule covers, which texts and JSON values parse, which refusal is named when several apply,
 * and which card lists are accepted. No clock, battery or GPU is read, so the outcome does not
 * depend on the machine or the hour. A schedule starts as text, becomes a WeeklySchedule, and from
 * there goes to schedule_allows or sharing_refusal, or through JSON and back.
 */
#include "seller/rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velotrix::seller {
namespace {

using platform::LocalWeekTime;

// Weekday numbers as WeeklySchedule::days counts them, with 0 for Monday.
constexpr int mon = 0, tue = 1, fri = 4, sat = 5, sun = 6;

// Minutes from local midnight, the unit LocalWeekTime and DaySpan use: at(21, 59) is 21 * 60 + 59
// = 1319.
int at(int hours, int minutes = 0) { return hours * 60 + minutes; }

TEST(SharingHours, SpansBelongToTheDayTheyStartOnAndMayCrossMidnight) {
    auto schedule = parse_schedule("mon-fri 22:00-08:00; sat,sun 00:00-24:00");
    ASSERT_TRUE(schedule) << schedule.error();
    struct Case {
        int weekday;
        int minute;
        bool allowed;
    };
    // Spans are half open, so the cases sit on both sides of an edge: Monday 21:59 (1319) is out
    // and 22:00 (1320) in, Tuesday 07:59 (479) still belongs to Monday's night and 08:00 (480)
    // does not.
    const Case cases[] = {
        {mon, at(7, 59), false},  // Sunday's whole-day span ends at midnight
        {mon, at(21, 59), false}, {mon, at(22), true},     {tue, at(7, 59), true},  // Monday's night
        {tue, at(8), false},      {fri, at(23, 30), true}, {sat, at(3), true},  // Friday's night, then Saturday's own
        {sat, at(12), true},      {sun, at(23, 59), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(schedule_allows(*schedule, LocalWeekTime{c.weekday, c.minute}), c.allowed)
            << "day " << c.weekday << " minute " << c.minute;

    // Monday night's span reaches Tuesday morning even where Tuesday has no span of its own.
    auto monday_only = parse_schedule("mon 23:00-02:00");
    ASSERT_TRUE(monday_only);
    EXPECT_TRUE(schedule_allows(*monday_only, LocalWeekTime{tue, at(1)}));
    EXPECT_FALSE(schedule_allows(*monday_only, LocalWeekTime{tue, at(2)}));
    // Monday 01:00 could only be covered by a span that starts on Sunday, and there is none.
    EXPECT_FALSE(schedule_allows(*monday_only, LocalWeekTime{mon, at(1)}));
    // Sunday night wraps to Monday.
    auto sunday = parse_schedule("sun 20:00-06:00");
    ASSERT_TRUE(sunday);
    EXPECT_TRUE(schedule_allows(*sunday, LocalWeekTime{mon, at(5, 59)}));
}

TEST(SharingHours, TextAndStoredForms) {
    // Blanks at the ends and the empty entry between the semicolons are skipped; fri-mon wraps
    // round the week's end and names four days.
    auto ranges = parse_schedule(" fri-mon 06:00-08:00 18:00-23:00 ;; tue 09:30-10:00 ");
    ASSERT_TRUE(ranges) << ranges.error();
    EXPECT_EQ(schedule_to_json(*ranges),
              Json::parse(R"({"mon":["06:00-08:00","18:00-23:00"],"tue":["09:30-10:00"],)"
                          R"("fri":["06:00-08:00","18:00-23:00"],"sat":["06:00-08:00","18:00-23:00"],)"
                          R"("sun":["06:00-08:00","18:00-23:00"]})"));
    auto back = schedule_from_json(schedule_to_json(*ranges));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *ranges);

    // 24:00 is good only as an end, a span of no length is refused rather than read as a whole
    // day, and hours need two digits.
    for (const char* bad : {"", "mon", "mon 22:00", "mon 25:00-08:00", "mon 24:00-08:00", "mon 08:00-08:00",
                            "monday 08:00-09:00", "mon 8:00-9:00", "mon-xyz 08:00-09:00", "mon 08:00-09:60"})
        EXPECT_FALSE(parse_schedule(bad)) << bad;
    for (const char* bad : {R"(["mon"])", R"({"moon":["08:00-09:00"]})", R"({"mon":"08:00-09:00"})", R"({"mon":[8]})",
                            R"({"mon":["08:00-08:00"]})"})
        EXPECT_FALSE(schedule_from_json(Json::parse(bad))) << bad;
}

TEST(SharingRules, WhichRuleKeepsNewWorkAway) {
    SharingRules rules;
    rules.schedule = *parse_schedule("mon-fri 22:00-08:00");
    const LocalWeekTime night{mon, at(23)};
    const LocalWeekTime day{mon, at(12)};
    struct Case {
        bool pauseOnBattery;
        std::optional<LocalWeekTime> now;
        std::optional<bool> battery;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {true, night, false, std::nullopt},        {true, day, false, "outside-hours"},
        {true, night, true, "on-battery"},         {true, day, true, "outside-hours"},  // the hours are named first
        {true, night, std::nullopt, std::nullopt},  // a source that cannot tell never pauses
        {false, night, true, std::nullopt},
    };
    // The schedule stays the same for the whole table; only the battery switch changes from case
    // to case.
    for (const auto& c : cases) {
        rules.pauseOnBattery = c.pauseOnBattery;
        auto refusal = sharing_refusal(rules, c.now, c.battery);
        EXPECT_EQ(refusal ? std::optional(refusal->reason) : std::nullopt, c.reason);
    }
    rules.pauseOnBattery = true;
    ASSERT_TRUE(sharing_refusal(rules, day, false) && sharing_refusal(rules, night, true));
    EXPECT_EQ(sharing_refusal(rules, day, false)->text, "Paused: outside the sharing hours");
    EXPECT_EQ(sharing_refusal(rules, night, true)->text, "Paused: on battery");
    rules.pausedByHost = true;
    // Monday 23:00 on mains passes the other rules, so the refusal can only come from the host's
    // pause.
    ASSERT_TRUE(sharing_refusal(rules, night, false));
    EXPECT_EQ(sharing_refusal(rules, night, false)->reason, "by-host") << "the host's own pause comes first";
    EXPECT_EQ(sharing_refusal(rules, day, true)->text, "Paused by you");
    rules.pausedByHost = false;
    rules.schedule.reset();
    EXPECT_FALSE(sharing_refusal(rules, day, false)) << "no schedule: every hour";
}

TEST(SharingRules, GpuLists) {
    using Gpus = std::vector<std::uint32_t>;
    EXPECT_EQ(parse_gpu_list("0,2"), Gpus({0, 2}));
    EXPECT_EQ(parse_gpu_list(" 3 "), Gpus({3}));
    EXPECT_EQ(parse_gpu_list("all"), Gpus{});
    // 64 is one past the highest index accepted.
    for (const char* bad : {"", "0,", ",1", "a", "-1", "1,1", "64", "0;2"}) EXPECT_FALSE(parse_gpu_list(bad)) << bad;
}

}  // namespace
}  // namespace velotrix::seller
