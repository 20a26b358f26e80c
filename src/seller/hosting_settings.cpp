// The hosting switch's file in the account's folder ("hosting.json"): the switch, the consent, the
// rules of when and with which cards to share, the chunks this machine finished last and the tallies
// of this month's days before them.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_fields.hpp"
#include "platform/files.hpp"
#include "seller/hosting_commands.hpp"

namespace velotrix::seller {

namespace fs = std::filesystem;

std::expected<void, std::string> rules_from_json(const Json& value, SharingRules& rules) {
    if (auto it = value.find("schedule"); it != value.end() && !it->is_null()) {
        auto schedule = schedule_from_json(*it);
        if (!schedule) return std::unexpected(schedule.error());
        rules.schedule = std::move(*schedule);
    }
    if (rules.gpus.size() > 64) return std::unexpected(std::string("the hosting settings name too many cards"));
    std::vector<std::uint32_t> seen;
    for (auto index : rules.gpus) {
        if (index > 63 || std::find(seen.begin(), seen.end(), index) != seen.end())
            return std::unexpected(std::string("the hosting settings' cards are not distinct indices from 0 to 63"));
        seen.push_back(index);
    }
    return {};
}

json::Result<HostingSettings> HostingSettings::from_json(const Json& value) {
    json::FieldReader r(value, "the hosting settings");
    HostingSettings s;
    std::uint32_t minutes = 5;
    std::vector<ChunkRecord> history;
    std::vector<DayTally> earlier;
    r.or_default("share", s.share);
    r.or_default("consented", s.consented);
    r.or_default("idleOnly", s.idleOnly);
    r.or_default("idleMinutes", minutes);
    r.or_default("history", history);
    r.or_default("earlierDays", earlier);
    r.or_default("pauseOnBattery", s.sharing.pauseOnBattery);
    r.or_default("gpus", s.sharing.gpus);
    r.or_default("pausedByHost", s.sharing.pausedByHost);
    if (auto e = r.error()) return std::unexpected(*e);
    auto rules = rules_from_json(value, s.sharing);
    if (!rules) return std::unexpected(rules.error());
    s.idleMinutes = static_cast<int>(std::clamp<std::uint32_t>(minutes, 1, 1440));
    // A switch left on before the host was asked stays off until they agree.
    if (!s.consented) s.share = false;
    // Files of older versions keep every chunk of the month; those beyond the recent list fold into
    // their days.
    for (const auto& day : earlier) s.history.add_earlier(day);
    for (auto& record : history) s.history.add(std::move(record));
    return s;
}

Json HostingSettings::to_json() const {
    Json records = Json::array();
    for (const auto& r : history.records()) records.push_back(r.to_json());
    Json days = Json::array();
    for (const auto& d : history.earlier()) days.push_back(d.to_json());
    return Json{{"share", share},
                {"consented", consented},
                {"idleOnly", idleOnly},
                {"idleMinutes", idleMinutes},
                {"schedule", sharing.schedule ? schedule_to_json(*sharing.schedule) : Json(nullptr)},
                {"pauseOnBattery", sharing.pauseOnBattery},
                {"gpus", sharing.gpus},
                {"pausedByHost", sharing.pausedByHost},
                {"history", records},
                {"earlierDays", days}};
}

HostingSettings read_hosting_settings(const fs::path& file) {
    // A write killed before its rename left its temporary file; nothing of this run writes yet.
    platform::remove_replace_leftovers(file);
    // The file is the program's own, but a damaged one must not keep the window from starting.
    constexpr std::uintmax_t limit = std::uintmax_t{16} << 20;
    std::error_code ec;
    if (!platform::is_regular_no_follow(file) || fs::file_size(file, ec) > limit || ec) return {};
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    if (!parsed) return {};
    auto settings = HostingSettings::from_json(*parsed);
    return settings ? std::move(*settings) : HostingSettings{};
}

std::expected<void, std::string> write_hosting_settings(const fs::path& file, const HostingSettings& settings) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return platform::replace_file_atomically(file, settings.to_json().dump());
}

}  // namespace velotrix::seller
