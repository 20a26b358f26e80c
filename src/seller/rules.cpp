/*
 * Decides whether this machine may take on sharing work now, and reads the settings behind that
 * decision. The decision functions are pure: they get idle time, GPU load, local time and battery
 * state as arguments, while small classes behind interfaces fetch those values from the platform.
 * A returned Refusal carries a short code and a sentence to show, and an empty result means no
 * objection. Weekly hours arrive as text or JSON, and both go through the same span parser, so the
 * evaluator sees one form: minutes since midnight, listed under the day on which a span starts.
 */
#include "seller/rules.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include "platform/idle.hpp"
#include "platform/power.hpp"
#include "platform/process.hpp"

namespace velotrix::seller {

namespace {

class DesktopIdle final : public IdleSource {
public:
    std::optional<std::chrono::milliseconds> idle_time() override {
        auto idle = platform::user_idle_time();
        if (!idle) return std::nullopt;
        return idle->idle;
    }
};

class NvidiaSmi final : public GpuLoad {
public:
    // Runs the tool anew on each call and waits for its result. A run that cannot start and one
    // that exits with failure both come back empty, which idle_rule_refusal takes as no objection.
    std::optional<int> utilisation() override {
        platform::ProcessOptions options;
        options.argv = {"nvidia-smi", "--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"};
        options.err = platform::Stream::Discard;
        options.capture_limit = 64 * 1024;
        auto out = platform::run(options);
        if (!out || !out->status.success()) return std::nullopt;
        return parse_gpu_utilisation(out->out);
    }
};

}  // namespace

std::shared_ptr<IdleSource> desktop_idle_source() { return std::make_shared<DesktopIdle>(); }
std::shared_ptr<GpuLoad> nvidia_smi_load() { return std::make_shared<NvidiaSmi>(); }

// Takes one number per line, one line per GPU, and keeps the highest, so "12\n87\n" gives 87 and
// one busy GPU is enough to count. Blank lines are skipped; output with nothing else gives an
// empty result, not 0.
std::optional<int> parse_gpu_utilisation(std::string_view output) {
    std::optional<int> highest;
    while (!output.empty()) {
        auto eol = output.find('\n');
        std::string_view line = output.substr(0, eol);
        // At the last line without a newline, find returns npos and npos + 1 would wrap to 0, so
        // the loop would never end; the whole rest is dropped instead.
        output.remove_prefix(eol == std::string_view::npos ? output.size() : eol + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '%'))
            line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) continue;
        int value = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // "[N/A]", a name or an error line: the tool cannot say, so nothing is claimed.
        if (ec != std::errc() || end != line.data() + line.size() || value < 0 || value > 100) return std::nullopt;
        highest = std::max(highest.value_or(0), value);
    }
    return highest;
}

// The two unknowns are treated differently: an unknown idle time refuses, because idleness is what
// the rule promises, while an unknown GPU load is let through. With idleMinutes 5, 299999 ms of
// idle time is refused and 300000 ms passes.
std::optional<Refusal> idle_rule_refusal(const IdleRule& rule, std::optional<std::chrono::milliseconds> idle,
                                         std::optional<int> gpu_percent) {
    if (!rule.idleOnly) return std::nullopt;
    if (!idle)
        return Refusal{"cannot-tell",
                       "This session cannot tell whether the machine is idle; switch off idle-only to host anyway."};
    if (*idle < std::chrono::minutes(rule.idleMinutes))
        return Refusal{"in-use", "The machine is in use; new chunks wait until it has been idle for " +
                                     std::to_string(rule.idleMinutes) +
                                     (rule.idleMinutes == 1 ? " minute." : " minutes.")};
    // The limit itself counts as busy: with busyPercent 30, a load of 30 refuses and 29 does not.
    if (gpu_percent && *gpu_percent >= rule.busyPercent)
        return Refusal{"gpu-busy", "Another program is using the GPU (" + std::to_string(*gpu_percent) + "%)."};
    return std::nullopt;
}

// ---- Schedule ----

namespace {

constexpr int minutes_a_day = 24 * 60;
// The order is the numbering: a word's position is its index into WeeklySchedule::days, with
// Monday as 0. Parsing, JSON output and schedule_allows all rely on it.
constexpr std::array<std::string_view, 7> day_words = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The text in double quotes, for complaints about it.
std::string in_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out.append(text);
    out += '"';
    return out;
}

// Matches exactly, so "Mon" or "monday" is not found.
std::optional<int> day_index(std::string_view word) {
    for (std::size_t i = 0; i < day_words.size(); ++i)
        if (day_words[i] == word) return static_cast<int>(i);
    return std::nullopt;
}

// "HH:MM", 00:00 to 24:00.
std::optional<int> clock_minutes(std::string_view text) {
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    int hours = 0;
    int minutes = 0;
    auto h = std::from_chars(text.data(), text.data() + 2, hours);
    auto m = std::from_chars(text.data() + 3, text.data() + 5, minutes);
    if (h.ec != std::errc() || h.ptr != text.data() + 2 || m.ec != std::errc() || m.ptr != text.data() + 5)
        return std::nullopt;
    // 24:00 is let through, as 1440, so that a span can run to the end of its day; 24:01 is not.
    if (hours > 24 || minutes > 59 || (hours == 24 && minutes != 0)) return std::nullopt;
    return hours * 60 + minutes;
}

std::string clock_text(int minutes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60, minutes % 60);
    return buf;
}

std::expected<DaySpan, std::string> parse_span(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::unexpected(in_quotes(text) + " is not HH:MM-HH:MM");
    auto from = clock_minutes(text.substr(0, dash));
    auto to = clock_minutes(text.substr(dash + 1));
    // 24:00 may end a span but not start one, since that moment belongs to the next day.
    if (!from || !to || *from == minutes_a_day) return std::unexpected(in_quotes(text) + " is not HH:MM-HH:MM");
    // Equal ends must not reach schedule_allows, which reads an end at or before the start as
    // crossing midnight and would turn 08:00-08:00 into a full 24 hours. A whole day is written
    // 00:00-24:00.
    if (*from == *to) return std::unexpected(in_quotes(text) + " is empty");
    return DaySpan{*from, *to};
}

std::string span_text(const DaySpan& span) { return clock_text(span.from) + "-" + clock_text(span.to); }

// "mon-fri", "sat,sun", "fri-mon": the days named, in week order.
std::expected<std::vector<int>, std::string> parse_days(std::string_view text) {
    std::set<int> days;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
        auto dash = part.find('-');
        auto first = day_index(part.substr(0, dash));
        auto last = dash == std::string_view::npos ? first : day_index(part.substr(dash + 1));
        if (!first || !last) return std::unexpected(in_quotes(part) + " names no day (mon ... sun)");
        // Walks forward around the week and tests for the end after inserting, so a range may wrap
        // and a single day takes one pass. "fri-mon" visits 4, 5, 6, 0, and the set then yields 0,
        // 4, 5, 6 without duplicates.
        for (int d = *first;; d = (d + 1) % 7) {
            days.insert(d);
            if (d == *last) break;
        }
    }
    if (days.empty()) return std::unexpected(std::string("an entry names no day"));
    return std::vector<int>(days.begin(), days.end());
}

}  // namespace

// A span includes its start minute and excludes its end. One that crosses midnight is stored only
// under its first day, so yesterday's list is checked too. Friday 22:00-06:00 is 1320 to 360:
// Friday 23:00 (1380) matches through today, Saturday 05:00 (300) through yesterday, and Saturday
// 06:00 no longer matches.
bool schedule_allows(const WeeklySchedule& schedule, platform::LocalWeekTime now) {
    // The remainder of a negative number is negative in C++, so 7 is added before the second
    // modulo to keep the array index within 0 to 6.
    const int today = ((now.weekday % 7) + 7) % 7;
    const int yesterday = (today + 6) % 7;
    for (const auto& span : schedule.days[today]) {
        const bool crosses = span.to <= span.from;
        if (now.minuteOfDay >= span.from && (crosses || now.minuteOfDay < span.to)) return true;
    }
    for (const auto& span : schedule.days[yesterday])
        if (span.to <= span.from && now.minuteOfDay < span.to) return true;
    return false;
}

// Entries are split by semicolons, each with days first and then spans, as in "mon-fri 08:00-12:00
// 13:00-18:00; sat 10:00-14:00". A day named in several entries collects the spans of all of them.
// The first error ends the parse and no partial schedule is returned.
std::expected<WeeklySchedule, std::string> parse_schedule(std::string_view text) {
    WeeklySchedule schedule;
    bool any = false;
    while (!text.empty()) {
        auto semi = text.find(';');
        std::string_view entry = trimmed(text.substr(0, semi));
        text.remove_prefix(semi == std::string_view::npos ? text.size() : semi + 1);
        if (entry.empty()) continue;
        auto space = entry.find_first_of(" \t");
        if (space == std::string_view::npos)
            return std::unexpected(in_quotes(entry) + " needs days and at least one HH:MM-HH:MM");
        auto days = parse_days(entry.substr(0, space));
        if (!days) return std::unexpected(days.error());
        // The entry was trimmed before, so something other than blanks follows this gap, and the
        // loop below reads at least one span.
        std::string_view spans = trimmed(entry.substr(space));
        while (!spans.empty()) {
            auto gap = spans.find_first_of(" \t");
            auto span = parse_span(spans.substr(0, gap));
            if (!span) return std::unexpected(span.error());
            for (int d : *days) schedule.days[d].push_back(*span);
            spans = trimmed(spans.substr(gap == std::string_view::npos ? spans.size() : gap));
        }
        any = true;
    }
    if (!any) return std::unexpected(std::string("the schedule names no hours"));
    return schedule;
}

// Days without spans are left out; schedule_from_json leaves a missing day empty, so the meaning
// is kept.
Json schedule_to_json(const WeeklySchedule& schedule) {
    Json out = Json::object();
    for (std::size_t d = 0; d < schedule.days.size(); ++d) {
        if (schedule.days[d].empty()) continue;
        Json spans = Json::array();
        for (const auto& span : schedule.days[d]) spans.push_back(span_text(span));
        out[std::string(day_words[d])] = spans;
    }
    return out;
}

// Unlike parse_schedule, this accepts an empty object. The result has no spans, and
// schedule_allows then says no at every hour.
std::expected<WeeklySchedule, std::string> schedule_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("the schedule is not an object of days"));
    WeeklySchedule schedule;
    for (const auto& [key, spans] : value.items()) {
        auto day = day_index(key);
        if (!day) return std::unexpected("the schedule names no day " + in_quotes(key));
        if (!spans.is_array() || spans.size() > 48)
            return std::unexpected("the schedule's " + key + " is not a list of HH:MM-HH:MM");
        for (const auto& span : spans) {
            if (!span.is_string()) return std::unexpected("the schedule's " + key + " is not a list of HH:MM-HH:MM");
            auto parsed = parse_span(span.get<std::string>());
            if (!parsed) return std::unexpected(parsed.error());
            schedule.days[*day].push_back(*parsed);
        }
    }
    return schedule;
}

namespace {

class SystemClock final : public LocalClock {
public:
    platform::LocalWeekTime now() override {
        // Needs the wall clock, because the schedule is about local days and hours; a steady clock
        // has no tie to the calendar.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        return platform::local_week_time(seconds.count());
    }
};

class SystemPower final : public PowerSource {
public:
    std::optional<bool> on_battery() override { return platform::on_battery(); }
};

}  // namespace

std::shared_ptr<LocalClock> system_local_clock() { return std::make_shared<SystemClock>(); }
std::shared_ptr<PowerSource> system_power_source() { return std::make_shared<SystemPower>(); }

// ---- GPUs and the rules together ----

std::optional<std::vector<std::uint32_t>> parse_gpu_list(std::string_view text) {
    text = trimmed(text);
    // An empty list stands for all GPUs. It cannot be confused with a written list, which has at
    // least one index by the time it is returned.
    if (text == "all") return std::vector<std::uint32_t>{};
    std::vector<std::uint32_t> gpus;
    while (true) {
        auto comma = text.find(',');
        std::string_view part = trimmed(text.substr(0, comma));
        std::uint32_t index = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
        // The empty check also refuses "", "0,,1" and a trailing comma, as in "0,". Indexes run
        // from 0 to 63.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || index > 63) return std::nullopt;
        if (std::find(gpus.begin(), gpus.end(), index) != gpus.end()) return std::nullopt;
        gpus.push_back(index);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return gpus;
}

// The first matching rule supplies the reason, so a pause by the host is reported even outside the
// hours or on battery. Unknown inputs do not pause: without a local time the schedule is skipped,
// and an unknown battery state counts as not on battery. Having no schedule means no limit on
// hours.
std::optional<Refusal> sharing_refusal(const SharingRules& rules, std::optional<platform::LocalWeekTime> now,
                                       std::optional<bool> on_battery) {
    if (rules.pausedByHost) return Refusal{"by-host", "Paused by you"};
    if (rules.schedule && now && !schedule_allows(*rules.schedule, *now))
        return Refusal{"outside-hours", "Paused: outside the sharing hours"};
    if (rules.pauseOnBattery && on_battery.value_or(false)) return Refusal{"on-battery", "Paused: on battery"};
    return std::nullopt;
}

}  // namespace velotrix::seller
