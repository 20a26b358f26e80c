#pragma once
// The rules that decide whether this machine takes new work now, and the sources they read: how
// long the machine has been left alone, how busy its GPUs are, the hour of the week and the power
// it runs on. A chunk in hand always goes on; the rules only keep new ones away.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/local_time.hpp"

namespace velotrix::seller {

using Json = json::Json;

// How long nobody has touched keyboard or mouse; nullopt when this session cannot tell.
class IdleSource {
public:
    virtual ~IdleSource() = default;
    virtual std::optional<std::chrono::milliseconds> idle_time() = 0;
};
// The desktop session's own figure (platform/idle.hpp).
std::shared_ptr<IdleSource> desktop_idle_source();

// How busy the GPUs are, in percent (the busiest card); nullopt where nothing can say.
class GpuLoad {
public:
    virtual ~GpuLoad() = default;
    virtual std::optional<int> utilisation() = 0;
};
// nvidia-smi's utilisation query, where nvidia-smi runs.
std::shared_ptr<GpuLoad> nvidia_smi_load();
// The highest of the per-card percentages nvidia-smi prints one a line; nullopt for anything else.
std::optional<int> parse_gpu_utilisation(std::string_view output);

struct IdleRule {
    bool idleOnly = false;
    int idleMinutes = 5;
    int busyPercent = 40;  // another program using the GPU this much keeps new work away
};

// Why no new chunk may start now, as a reason word ("in-use", "gpu-busy", "cannot-tell"; the
// sharing rules below add "outside-hours" and "on-battery") and a text for people; nullopt when
// one may. Without idleOnly every chunk may start.
struct Refusal {
    std::string reason;
    std::string text;
};
std::optional<Refusal> idle_rule_refusal(const IdleRule& rule, std::optional<std::chrono::milliseconds> idle,
                                         std::optional<int> gpu_percent);

// ---- The hours of the week a host shares ----

// One span of a day in minutes from local midnight: [from, to). `to` at or before `from` runs past
// midnight into the next day and still belongs to the day it starts; `to` may be 1440 (24:00).
struct DaySpan {
    int from = 0;
    int to = 0;
    bool operator==(const DaySpan&) const = default;
};

struct WeeklySchedule {
    std::array<std::vector<DaySpan>, 7> days;  // 0 Monday to 6 Sunday
    bool operator==(const WeeklySchedule&) const = default;
};

// Whether `now` lies in one of the spans (those of the day before that cross midnight included).
bool schedule_allows(const WeeklySchedule& schedule, platform::LocalWeekTime now);

// The text form of the command line: entries "DAYS HH:MM-HH:MM" separated by ";", DAYS a day
// ("mon" ... "sun"), a range ("mon-fri", "fri-mon") or a list of those ("sat,sun"); several spans
// of one day may follow each other ("mon-fri 06:00-08:00 18:00-23:00"). Days named nowhere share
// no hour. "mon-fri 22:00-08:00; sat,sun 00:00-24:00" shares weeknights and whole weekends.
std::expected<WeeklySchedule, std::string> parse_schedule(std::string_view text);
// The stored form: {"mon": ["22:00-08:00"], ..., "sun": ["00:00-24:00"]}, days without spans left out.
Json schedule_to_json(const WeeklySchedule& schedule);
std::expected<WeeklySchedule, std::string> schedule_from_json(const Json& value);

// The hour of the week where the host lives.
class LocalClock {
public:
    virtual ~LocalClock() = default;
    virtual platform::LocalWeekTime now() = 0;
};
std::shared_ptr<LocalClock> system_local_clock();

// ---- The power the machine runs on ----

// true on battery, false on mains, nullopt when nothing can tell.
class PowerSource {
public:
    virtual ~PowerSource() = default;
    virtual std::optional<bool> on_battery() = 0;
};
// UPower on Linux, the system's power status on Windows (platform/power.hpp).
std::shared_ptr<PowerSource> system_power_source();

// ---- The host's rules beside idle-only ----

struct SharingRules {
    std::optional<WeeklySchedule> schedule;  // nullopt: every hour
    bool pauseOnBattery = true;
    std::vector<std::uint32_t> gpus;  // the cards (nvidia-smi's indices) strangers' scenes use; empty: all
    bool pausedByHost = false;        // the status icon's Pause, until its Resume

    bool operator==(const SharingRules&) const = default;
};

// "0,2"; nullopt for a malformed list, an index above 63 or one named twice. "all" is the empty list.
std::optional<std::vector<std::uint32_t>> parse_gpu_list(std::string_view text);

// Why no new chunk may start now by the host's own pause ("by-host"), the schedule
// ("outside-hours") or the battery ("on-battery"); nullopt when they allow one. A power source that
// cannot tell never pauses.
std::optional<Refusal> sharing_refusal(const SharingRules& rules, std::optional<platform::LocalWeekTime> now,
                                       std::optional<bool> on_battery);

}  // namespace velotrix::seller
