// The window's hosting switch: one seller loop for the program, started and stopped by the pages,
// its status sent to them as "hosting-status" events, the switch and the finished chunks kept in
// the signed-in account's own folder so both survive a restart and no other account sees them.

#include "seller/hosting_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "common/json_fields.hpp"
#include "platform/accounts.hpp"
#include "platform/crypto.hpp"
#include "platform/autostart.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/local_time.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
#include "marketplace/marketplace.hpp"
#include "render_live/blender.hpp"
#include "seller/hosting.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/events.hpp"

namespace velotrix::seller {

namespace fs = std::filesystem;

bool hosting_open() {
    auto value = platform::env_var("VELOTRIX_HOSTING");
    return value && *value == "1";
}

namespace {

fs::path work_folder() { return platform::app_data_dir() / "hosting-work"; }

// Today's earnings of the loop's account as the marketplace's ledger last said, read again when a
// chunk was delivered since, the day turned, or a while went by (a credit may land after the
// delivery that earned it).
struct TodayEarned {
    static constexpr std::int64_t kAgain = 600;  // seconds
    static constexpr std::int64_t kAfterFailure = 60;
    std::optional<double> usd;
    std::string account;
    std::int64_t delivered_at = -1;  // the newest delivered chunk when last read
    std::int64_t read_at = 0;        // when last read (or tried)
    bool reading = false;
};

// The one loop of the window with the account it works for, and each account's switch as last
// remembered.
struct Hosting {
    std::mutex mutex;
    std::unique_ptr<SellerLoop> loop;
    std::string loop_account;
    std::optional<std::int64_t> token_expires;        // of the token the loop was last handed
    std::map<std::string, HostingSettings> settings;  // read on first use
    // Where the loop works and the token it was last handed, for reading today's earnings.
    std::string api;
    std::string token;
    TodayEarned earned;

    // The account was checked by `checked_account`.
    static fs::path settings_file(const std::string& account) {
        return platform::account_file(platform::app_data_dir(), account, "hosting.json").value();
    }
    HostingSettings& remembered(const std::string& account) {
        auto found = settings.find(account);
        if (found == settings.end())
            found = settings.emplace(account, read_hosting_settings(settings_file(account))).first;
        return found->second;
    }
    void save(const std::string& account) {
        if (auto written = write_hosting_settings(settings_file(account), remembered(account)); !written)
            std::fprintf(stderr, "hosting: could not keep the settings: %s\n", written.error().c_str());
    }
    bool running_for(const std::string& account) const { return loop && !loop->finished() && loop_account == account; }
};

std::expected<std::string, std::string> checked_account(std::string account) {
    if (auto dir = platform::account_dir(platform::app_data_dir(), account); !dir)
        return std::unexpected("hosting: " + dir.error());
    return account;
}

Hosting& hosting() {
    static Hosting* h = new Hosting;  // commands may still run while the program ends
    return *h;
}

HostingStatus idle_status(const HostingSettings& s) {
    HostingStatus st;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    st.recent = s.history.recent();
    st.today = s.history.today(now);
    st.month = s.history.month(now);
    return st;
}

Json answer(Hosting& h, const std::string& account) {
    auto& s = h.remembered(account);
    const HostingStatus st = h.running_for(account) ? h.loop->status() : idle_status(s);
    const Json schedule = s.sharing.schedule ? schedule_to_json(*s.sharing.schedule) : Json(nullptr);
    return Json{{"open", hosting_open()},
                {"share", s.share},
                {"consented", s.consented},
                {"idleOnly", s.idleOnly},
                {"idleMinutes", s.idleMinutes},
                {"schedule", schedule},
                {"pauseOnBattery", s.sharing.pauseOnBattery},
                {"gpus", s.sharing.gpus},
                {"pausedByHost", s.sharing.pausedByHost},
                {"status", st.to_json()}};
}

dispatch::CommandResult hosting_status_command(std::string account) {
    auto checked = checked_account(std::move(account));
    if (!checked) return std::unexpected(checked.error());
    auto& h = hosting();
    std::lock_guard lock(h.mutex);
    return answer(h, *checked);
}

// What strangers' scenes would render with here, or why hosting cannot be offered. "sandboxed" is
// true for every renderer but the developer setting's.
Json hosting_renderer_command() {
    auto renderer = choose_renderer();
    if (!renderer)
        return Json{{"sandboxed", false},
                    {"blender", render_live::find_blender().has_value()},
                    {"renderer", nullptr},
                    {"description", nullptr},
                    {"reason", renderer.error()}};
    return Json{{"sandboxed", renderer->kind != RendererKind::Unsandboxed},
                {"blender", true},
                {"renderer", renderer->word()},
                {"description", renderer->describe()},
                {"reason", nullptr}};
}

dispatch::CommandResult hosting_start_command(std::string apiBase, std::string token, bool idleOnly,
                                              std::uint32_t idleMinutes, std::string account) {
    if (!hosting_open()) return std::unexpected(std::string("hosting is not open: VELOTRIX_HOSTING is not set"));
    if (token.empty()) return std::unexpected(std::string("hosting needs a signed-in user"));
    if (idleMinutes < 1 || idleMinutes > 1440) return std::unexpected(std::string("idleMinutes must be 1 to 1440"));
    auto checked = checked_account(std::move(account));
    if (!checked) return std::unexpected(checked.error());
    const std::string& who = *checked;
    auto& h = hosting();
    std::lock_guard lock(h.mutex);
    auto& s = h.remembered(who);
    if (!s.consented)
        return std::unexpected(
            std::string("hosting needs your consent first: read what will run on this machine and agree"));
    s.share = true;
    s.idleOnly = idleOnly;
    s.idleMinutes = static_cast<int>(idleMinutes);
    const IdleRule rule{idleOnly, static_cast<int>(idleMinutes), IdleRule{}.busyPercent};
    h.token_expires = token_expiry(token);
    h.token = token;
    h.api = apiBase;
    if (h.running_for(who) && h.loop->status().state != HostingState::Stopping) {
        h.loop->update(std::move(token), rule);
    } else {
        // Chosen once for this loop; without a sandbox hosting is not offered at all.
        auto renderer = choose_renderer();
        if (!renderer) {
            s.share = false;
            return std::unexpected(renderer.error());
        }
        LoopSettings settings;
        settings.renderer = std::move(*renderer);
        settings.api = std::move(apiBase);
        settings.token = std::move(token);
        settings.work = platform::path_text(work_folder());
        settings.idle = rule;
        settings.sharing = s.sharing;
        settings.pausedBeatAtStop = true;
        std::error_code ec;
        fs::create_directories(work_folder(), ec);
        LoopHooks hooks;
        // Pages signed in as someone else pass over the events of a loop still ending.
        hooks.status = [who](const HostingStatus& st) {
            Json payload = st.to_json();
            payload["account"] = who;
            dispatch::emit_event("hosting-status", payload);
        };
        hooks.chunk_done = [who](const ChunkRecord& record) {
            auto& hh = hosting();
            std::lock_guard relock(hh.mutex);
            hh.remembered(who).history.add(record);
            hh.remembered(who).history.prune(record.finishedAt);
            hh.save(who);
        };
        // The window has no terminal: only failures go to standard error.
        hooks.err = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        // A loop still ending (switched off a moment ago, or another account's) goes on ending on
        // its own.
        h.loop_account = who;
        RuleSources sources{desktop_idle_source(), nvidia_smi_load(), system_power_source(), system_local_clock()};
        h.loop = std::make_unique<SellerLoop>(std::move(settings), std::move(sources), std::move(hooks), s.history);
        h.loop->start();
    }
    h.save(who);
    return answer(h, who);
}

// When and with which cards this machine shares: the hours of the week (null: every hour), whether
// it pauses on battery, the cards' indices (empty: all). Kept in hosting.json; a running loop
// follows them from its next look at the rules and its next chunk.
dispatch::CommandResult hosting_rules_command(std::optional<Json> schedule, bool pauseOnBattery,
                                              std::vector<std::uint32_t> gpus, std::string account) {
    if (!hosting_open()) return std::unexpected(std::string("hosting is not open: VELOTRIX_HOSTING is not set"));
    SharingRules rules;
    rules.pauseOnBattery = pauseOnBattery;
    rules.gpus = std::move(gpus);
    const Json stored{{"schedule", schedule.value_or(Json(nullptr))}};
    if (auto checked_rules = rules_from_json(stored, rules); !checked_rules)
        return std::unexpected(checked_rules.error());
    auto checked = checked_account(std::move(account));
    if (!checked) return std::unexpected(checked.error());
    auto& h = hosting();
    std::lock_guard lock(h.mutex);
    // The icon's pause is not the page's to lift.
    rules.pausedByHost = h.remembered(*checked).sharing.pausedByHost;
    h.remembered(*checked).sharing = rules;
    if (h.running_for(*checked)) h.loop->update_rules(rules);
    h.save(*checked);
    return answer(h, *checked);
}

// The host agreed to what the panel said hosting runs here; asked once, kept in hosting.json.
dispatch::CommandResult hosting_consent_command(std::string account) {
    auto checked = checked_account(std::move(account));
    if (!checked) return std::unexpected(checked.error());
    auto& h = hosting();
    std::lock_guard lock(h.mutex);
    h.remembered(*checked).consented = true;
    h.save(*checked);
    return answer(h, *checked);
}

// Whether this program starts when the user logs in (in the status icon, hosting as it was left).
// Read from the system each time, so the switch shows what the next login will do.
dispatch::CommandResult start_at_login_answer() {
    const fs::path program = platform::own_executable();
    if (program.empty()) return std::unexpected(std::string("the program's own file is unknown"));
    auto state = platform::start_at_login(program);
    if (!state) return std::unexpected("start at login: " + state.error());
    return Json{{"startAtLogin", *state == platform::StartAtLogin::On}};
}

dispatch::CommandResult hosting_start_at_login_status_command() { return start_at_login_answer(); }

dispatch::CommandResult hosting_start_at_login_command(bool on) {
    if (!hosting_open()) return std::unexpected(std::string("hosting is not open: VELOTRIX_HOSTING is not set"));
    const fs::path program = platform::own_executable();
    if (program.empty()) return std::unexpected(std::string("the program's own file is unknown"));
    const auto state = on ? platform::StartAtLogin::On : platform::StartAtLogin::Off;
    if (auto set = platform::set_start_at_login(state, program); !set)
        return std::unexpected("start at login: " + set.error());
    return start_at_login_answer();
}

// How a stop leaves the account's switch.
enum class Switch { Off, AsItWas };

dispatch::CommandResult stop_for(std::string account, Switch to) {
    auto checked = checked_account(std::move(account));
    if (!checked) return std::unexpected(checked.error());
    auto& h = hosting();
    std::lock_guard lock(h.mutex);
    if (h.running_for(*checked)) h.loop->request_stop();
    if (to == Switch::Off) {
        h.remembered(*checked).share = false;
        h.save(*checked);
    }
    return answer(h, *checked);
}

dispatch::CommandResult hosting_stop_command(std::string account) { return stop_for(std::move(account), Switch::Off); }

// The account signs out: its loop ends (the chunk in hand abandoned) but its switch stays, so its
// next sign-in shares again, as after a restart.
dispatch::CommandResult hosting_sign_out_command(std::string account) {
    return stop_for(std::move(account), Switch::AsItWas);
}

// The window is closing: the loop ends (its chunk abandoned) but the switch stays as it was, so the
// next start shares again.
void end_hosting() {
    std::unique_ptr<SellerLoop> loop;
    {
        auto& h = hosting();
        std::lock_guard lock(h.mutex);
        loop = std::move(h.loop);
    }
    if (loop) loop->stop(std::chrono::milliseconds(1500));
}

}  // namespace

namespace {

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool same_local_day(std::int64_t a, std::int64_t b) {
    const auto x = platform::local_date(a), y = platform::local_date(b);
    return x.year == y.year && x.month == y.month && x.day == y.day;
}

std::int64_t newest_delivery(const HostingStatus& status) {
    std::int64_t newest = 0;
    for (const auto& r : status.recent)
        if (r.outcome == "ok") newest = std::max(newest, r.finishedAt);
    return newest;
}

// Starts reading the ledger on a thread of its own when what the icon shows may be out of date;
// the caller holds the lock.
void read_earnings_when_stale(Hosting& h, const HostingStatus& status) {
    auto& e = h.earned;
    const std::int64_t now = unix_now();
    if (e.account != h.loop_account) e = TodayEarned{.account = h.loop_account};
    const std::int64_t delivered = newest_delivery(status);
    const bool day_turned = e.read_at != 0 && !same_local_day(e.read_at, now);
    const bool due = e.delivered_at != delivered || day_turned || now - e.read_at >= TodayEarned::kAgain;
    if (e.reading || !due || h.token.empty()) return;
    e.reading = true;
    e.read_at = now;
    e.delivered_at = delivered;
    platform::start_thread([api = h.api, token = h.token, account = h.loop_account] {
        auto answer = marketplace::api_get_json(api, "/credits/ledger", token);
        std::optional<double> usd;
        if (answer) usd = earned_on_day(*answer, unix_now());
        auto& hh = hosting();
        std::lock_guard lock(hh.mutex);
        if (hh.earned.account != account) return;
        hh.earned.reading = false;
        // A failed read keeps what was known, but is tried again soon.
        if (usd)
            hh.earned.usd = usd;
        else
            hh.earned.read_at = unix_now() - TodayEarned::kAgain + TodayEarned::kAfterFailure;
    }).detach();
}

}  // namespace

std::optional<HostingGlance> hosting_glance() {
    auto& h = hosting();
    std::lock_guard lock(h.mutex);
    if (!h.loop || h.loop->finished()) return std::nullopt;
    HostingGlance glance{h.loop->status(), h.remembered(h.loop_account).sharing.pausedByHost};
    if (glance.status.state == HostingState::Stopping) return std::nullopt;
    read_earnings_when_stale(h, glance.status);
    // Yesterday's figure is not today's.
    if (h.earned.usd && same_local_day(h.earned.read_at, unix_now())) glance.todayUsd = h.earned.usd;
    return glance;
}

void set_paused_by_host(bool paused) {
    auto& h = hosting();
    std::lock_guard lock(h.mutex);
    if (!h.loop || h.loop->finished()) return;
    auto& s = h.remembered(h.loop_account);
    s.sharing.pausedByHost = paused;
    h.loop->update_rules(s.sharing);
    h.save(h.loop_account);
}

std::optional<std::int64_t> hosting_token_expiry() {
    auto& h = hosting();
    std::lock_guard lock(h.mutex);
    if (!h.loop || h.loop->finished()) return std::nullopt;
    return h.token_expires;
}

std::optional<std::int64_t> token_expiry(std::string_view token) {
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || second - first - 1 > 8192) return std::nullopt;
    std::string claims(token.substr(first + 1, second - first - 1));
    for (char& c : claims) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (claims.size() % 4 != 0) claims += '=';
    auto decoded = platform::crypto::base64_decode(claims);
    if (!decoded) return std::nullopt;
    auto parsed = json::parse(*decoded);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto exp = parsed->find("exp");
    if (exp == parsed->end() || !exp->is_number_integer()) return std::nullopt;
    return exp->get<std::int64_t>();
}

std::string today_line(const HostingGlance& glance) {
    auto plural = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string line = "Today: ";
    if (glance.todayUsd) {
        const double usd = *glance.todayUsd;
        char amount[48];
        std::snprintf(amount, sizeof amount, "$%.*f", usd > 0 && usd < 0.01 ? 4 : 2, usd);
        line += std::string(amount) + " · ";
    }
    const auto& today = glance.status.today;
    return line + plural(today.chunks, "chunk", "chunks") + ", " + plural(today.frames, "frame", "frames");
}

std::string glance_line(const HostingStatus& status) {
    switch (status.state) {
        case HostingState::Off:
            return "Off";
        case HostingState::Registering:
            return "Registering this machine…";
        case HostingState::Waiting:
            return "Waiting for work";
        case HostingState::Rendering: {
            if (!status.chunk) return "Rendering";
            const auto& c = *status.chunk;
            char number[24];
            std::uint64_t n = 0;
            const bool numeric =
                !c.chunkSk.empty() && c.chunkSk.size() < 10 &&
                std::all_of(c.chunkSk.begin(), c.chunkSk.end(), [](char d) { return d >= '0' && d <= '9'; });
            if (numeric) n = std::stoull(c.chunkSk) + 1;
            std::snprintf(number, sizeof number, "%02llu", static_cast<unsigned long long>(n));
            return "Rendering chunk " + (numeric ? std::string(number) : c.chunkSk) + " of a renter’s job (frames " +
                   std::to_string(c.unitStart) + "–" + std::to_string(c.unitEnd) + ") · " +
                   std::to_string(c.framesDone) + "/" + std::to_string(c.framesTotal) + " frames";
        }
        case HostingState::Paused:
            if (status.reason == "outside-hours" || status.reason == "on-battery" || status.reason == "by-host")
                return status.message.value_or("Paused");
            if (status.reason == "in-use") return "Paused: this machine is in use";
            return "Paused — " + status.message.value_or("no new work for now");
        case HostingState::Error:
            return "Error: " + status.message.value_or("unknown error");
        case HostingState::Stopping:
            return "Stopping…";
    }
    return "Off";
}

void register_hosting_commands(dispatch::CommandTable& table) {
    using dispatch::Kind;
    table.add<&hosting_status_command>("hosting_status", Kind::Sync, {"account"});
    table.add<&hosting_renderer_command>("hosting_renderer", Kind::Sync, {});
    table.add<&hosting_start_command>("hosting_start", Kind::Sync,
                                      {"apiBase", "token", "idleOnly", "idleMinutes", "account"},
                                      dispatch::Lifetime::Program);
    table.add<&hosting_consent_command>("hosting_consent", Kind::Sync, {"account"});
    table.add<&hosting_rules_command>("hosting_rules", Kind::Sync, {"schedule", "pauseOnBattery", "gpus", "account"});
    table.add<&hosting_start_at_login_status_command>("hosting_start_at_login_status", Kind::Sync, {});
    table.add<&hosting_start_at_login_command>("hosting_start_at_login", Kind::Sync, {"on"});
    table.add<&hosting_stop_command>("hosting_stop", Kind::Sync, {"account"});
    table.add<&hosting_sign_out_command>("hosting_sign_out", Kind::Sync, {"account"});
    table.add_teardown(end_hosting);
}

}  // namespace velotrix::seller
