#pragma once
// The window's hosting commands (hosting_status, hosting_renderer, hosting_consent, hosting_rules,
// hosting_start, hosting_stop, hosting_sign_out), each for the signed-in account the pages name, and the settings
// file they keep in that account's folder; and whether the program starts at login, for the whole user
// (hosting_start_at_login, hosting_start_at_login_status). Hosting is open only when VELOTRIX_HOSTING=1 is set.

#include <expected>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>

#include "seller/hosting.hpp"

namespace velotrix::dispatch {
class CommandTable;
}

namespace velotrix::seller {

bool hosting_open();

// The switch as the user left it and the chunks this machine finished ("hosting.json").
struct HostingSettings {
    bool share = false;
    // The host read what hosting runs on this machine and agreed, once, before the first start.
    bool consented = false;
    bool idleOnly = true;
    int idleMinutes = 5;
    SharingRules sharing;  // "schedule", "pauseOnBattery", "gpus"
    ChunkHistory history;

    Json to_json() const;
    static json::Result<HostingSettings> from_json(const Json& value);
};

// The stored schedule of `value` (absent or null: every hour) into `rules`, and a check of its cards.
std::expected<void, std::string> rules_from_json(const Json& value, SharingRules& rules);

// A missing, oversized or damaged file gives the defaults (switch off).
HostingSettings read_hosting_settings(const std::filesystem::path& file);
std::expected<void, std::string> write_hosting_settings(const std::filesystem::path& file,
                                                        const HostingSettings& settings);

void register_hosting_commands(dispatch::CommandTable& table);

// ---- For the status icon, which shows and steers the running loop without the pages ----

// The running loop's status and whether its host paused it; nullopt when no loop runs (or it is
// ending).
struct HostingGlance {
    HostingStatus status;
    bool pausedByHost = false;
    // What the account earned today by the marketplace's ledger; nullopt until it has been read.
    // Reading it starts on its own thread when a glance finds it out of date.
    std::optional<double> todayUsd;
};
std::optional<HostingGlance> hosting_glance();
// The icon's Pause and Resume for the running loop's account, kept in its hosting.json like the
// other rules. Does nothing when no loop runs.
void set_paused_by_host(bool paused);
// The status in one line, as the hosting panel says it ("Waiting for work", "Paused: on battery").
std::string glance_line(const HostingStatus& status);
// Today's line of the icon: "Today: $0.42 · 3 chunks, 30 frames" (the amount once the ledger was
// read; fractions of a cent with four digits, as the panel shows them).
std::string today_line(const HostingGlance& glance);
// When the running loop's access token stops being good (seconds since the epoch, from the token's
// own "exp"); nullopt when no loop runs or the token does not say. Only the pages can sign in
// afresh, so a program without its window loads them out of sight before then.
std::optional<std::int64_t> hosting_token_expiry();
// The "exp" of a signed token's claims (header.claims.signature, base64url); nullopt otherwise.
std::optional<std::int64_t> token_expiry(std::string_view token);

}  // namespace velotrix::seller
