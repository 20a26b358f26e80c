/*
 * Exercises the settings file, the window's commands and the status icon's text through the
 * declarations of the header. The settings tests write hosting.json by hand or through the writer
 * and check what the reader makes of it. The command tests register the table, call commands by
 * name, and compare three things that must agree: the answer, the file on disk and the events or
 * heartbeats the running loop sends. A loopback server plays the marketplace, and environment
 * variables point data, tools and autostart into the test's directory. The icon tests feed fixed
 * values to the functions that build its lines.
 */
#include "seller/hosting_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/local_time.hpp"
#include "platform/sysinfo.hpp"
#include "seller/test_support.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/events.hpp"

namespace velotrix::seller {
namespace {

using namespace velotrix::seller::testing;
using json::Json;

// Settings are compared through to_json because HostingSettings declares no equality of its own,
// so a field left out of to_json would go unnoticed here.
TEST(HostingSettingsFile, KeptAcrossRestartsAndDefaultsWhenUnreadable) {
    fs::path dir = test_dir();
    HostingSettings s;
    s.share = true;
    s.consented = true;
    s.idleOnly = false;
    s.idleMinutes = 12;
    s.history.add(ChunkRecord{"job-1", "0000", 1, 4, "ok", 4, 2.5, 1'781'000'000, std::nullopt});
    // The test itself makes no "app" folder, so the writer is relied on to create the parent of
    // the file when it is absent.
    ASSERT_TRUE(write_hosting_settings(dir / "app" / "hosting.json", s));
    auto back = read_hosting_settings(dir / "app" / "hosting.json");
    EXPECT_EQ(back.to_json(), s.to_json());

    const HostingSettings defaults;
    EXPECT_FALSE(defaults.share);
    EXPECT_TRUE(defaults.idleOnly) << "idle-only is on until the user says otherwise";
    // An empty file, cut-off JSON, a switch of the wrong type, a history record of the wrong type,
    // and an array where an object belongs. The whole result must equal the defaults, so one bad
    // field throws away the file rather than only itself.
    for (const std::string text : {"", "{not json", R"({"share":"yes"})", R"({"history":[{"jobId":1}]})", "[]"}) {
        write_file(dir / "bad.json", text);
        EXPECT_EQ(read_hosting_settings(dir / "bad.json").to_json(), defaults.to_json()) << text;
    }
    // The reader itself keeps the rule that share implies consented: this file has the switch on
    // but no "consented", so share comes back false even though the JSON is well formed.
    write_file(dir / "unasked.json", R"({"share":true})");
    EXPECT_FALSE(read_hosting_settings(dir / "unasked.json").share) << "no sharing before the host agreed";
    // The link's target holds share and consented both true, so following it would give true. A
    // false here can only come from refusing the link.
    fs::create_symlink(dir / "app" / "hosting.json", dir / "link.json");
    EXPECT_FALSE(read_hosting_settings(dir / "link.json").share) << "a planted link is not followed";
    EXPECT_FALSE(read_hosting_settings(dir / "absent.json").share);
}

// A write killed between creating its temporary file and the rename leaves that file; the next
// run's first read removes such files of its own pattern only, and never through a link.
TEST(HostingSettingsFile, ARunRemovesTheTemporaryFilesOfAnEarlierOne) {
    fs::path dir = test_dir();
    fs::create_directories(dir / "app");
    // One leftover is cut off in the middle of its JSON and one is empty: removal goes by the
    // name, the settings file's own name plus ".velotrix-" and a suffix, and not by what is
    // inside.
    write_file(dir / "app" / "hosting.json.velotrix-Ab12Cd", "{\"share\":tr");
    write_file(dir / "app" / "hosting.json.velotrix-Zz99Yy", "");
    write_file(dir / "keep.txt", "the user's");
    // This link's name fits the pattern but it leads to a file of the user's. Both the link and
    // its target have to survive the cleanup.
    fs::create_symlink(dir / "keep.txt", dir / "app" / "hosting.json.velotrix-link00");
    write_file(dir / "app" / "hosting.json.bak", "{}");
    (void)read_hosting_settings(dir / "app" / "hosting.json");
    // Directory iteration has no set order, so the names are sorted before they are compared with
    // the expected list.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "app")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"hosting.json.bak", "hosting.json.velotrix-link00"}));
    EXPECT_TRUE(fs::exists(dir / "keep.txt"));
}

// The rules beside the switch: a file from before them loads with their defaults; the panel's
// command keeps what it is given and refuses what is not a rule.
TEST(HostingSettingsFile, TheSharingRulesAreKeptAndOlderFilesStillLoad) {
    fs::path dir = test_dir();
    write_file(dir / "old.json", R"({"share":true,"consented":true,"idleOnly":false,"idleMinutes":7,"history":[]})");
    auto old = read_hosting_settings(dir / "old.json");
    EXPECT_TRUE(old.share);
    EXPECT_EQ(old.idleMinutes, 7);
    EXPECT_EQ(old.sharing, SharingRules{}) << "every hour, paused on battery, all cards";
    EXPECT_TRUE(old.sharing.pauseOnBattery);
    // Each file has consent and the switch on, so a false share shows that a bad rule made the
    // reader drop the whole file. The rules are hours not written as HH:MM, the same card twice,
    // and card number 64, which is beyond the accepted range. The comma operator makes the write
    // finish before the read.
    for (const std::string text :
         {R"({"consented":true,"share":true,"schedule":{"mon":["8-9"]}})",
          R"({"consented":true,"share":true,"gpus":[1,1]})", R"({"consented":true,"share":true,"gpus":[64]})"})
        EXPECT_FALSE((write_file(dir / "bad.json", text), read_hosting_settings(dir / "bad.json").share)) << text;

    // The app data folder follows XDG_DATA_HOME, so the commands and the account_file lookup
    // further down both land in the test's directory for as long as this variable is in scope.
    ScopedEnv data("XDG_DATA_HOME", dir.string());
    // Its own account: the commands remember each account for the rest of the program.
    dispatch::CommandTable table;
    register_hosting_commands(table);
    dispatch::InlineScheduler scheduler;
    // Two edges of the schedule format: "00:00-24:00" is a full day, with 24:00 allowed as an end,
    // and "22:00-08:00" ends earlier than it starts and so runs past midnight.
    const Json rules{{"schedule", Json{{"sat", {"00:00-24:00"}}, {"mon", {"22:00-08:00"}}}},
                     {"pauseOnBattery", false},
                     {"gpus", {0, 2}},
                     {"account", "carol"}};
    {
        ScopedEnv closed("VELOTRIX_HOSTING", std::nullopt);
        EXPECT_FALSE(table.call("hosting_rules", rules, scheduler));
    }
    ScopedEnv open("VELOTRIX_HOSTING", "1");
    auto answer = table.call("hosting_rules", rules, scheduler);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["schedule"], Json::parse(R"({"mon":["22:00-08:00"],"sat":["00:00-24:00"]})"));
    EXPECT_EQ((*answer)["pauseOnBattery"], false);
    EXPECT_EQ((*answer)["gpus"], Json::parse("[0,2]"));
    // Reads the account's file back instead of relying on the answer, which shows that the command
    // stored the rules and did not just echo them.
    auto kept =
        read_hosting_settings(platform::account_file(platform::app_data_dir(), "carol", "hosting.json").value());
    EXPECT_FALSE(kept.sharing.pauseOnBattery);
    EXPECT_EQ(kept.sharing.gpus, (std::vector<std::uint32_t>{0, 2}));
    ASSERT_TRUE(kept.sharing.schedule);
    // Weekday 1 is Tuesday, as Monday counts as 0, and 7 * 60 = 420 is 07:00. Tuesday has no range
    // of its own, but Monday's 22:00-08:00 reaches to Tuesday 08:00 (minute 480), so 07:00 is
    // allowed.
    EXPECT_TRUE(schedule_allows(*kept.sharing.schedule, platform::LocalWeekTime{1, 7 * 60}));

    // In each call one rule is wrong and the others are acceptable: hour 25, card 3 named twice,
    // card -1. The call must be refused as a whole, without storing the good part, which the
    // status call afterwards confirms.
    for (const Json& bad :
         {Json{{"schedule", {{"mon", {"25:00-08:00"}}}},
               {"pauseOnBattery", true},
               {"gpus", Json::array()},
               {"account", "carol"}},
          Json{{"schedule", nullptr}, {"pauseOnBattery", true}, {"gpus", {3, 3}}, {"account", "carol"}},
          Json{{"schedule", nullptr}, {"pauseOnBattery", true}, {"gpus", {-1}}, {"account", "carol"}}})
        EXPECT_FALSE(table.call("hosting_rules", bad, scheduler)) << bad.dump();
    auto status = table.call("hosting_status", Json{{"account", "carol"}}, scheduler);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["gpus"], Json::parse("[0,2]")) << "a refused change leaves the rules as they were";

    // Leaves "schedule" out altogether. The command replaces the rules instead of merging them, so
    // the missing key clears the stored Saturday and Monday hours and means the same as null.
    const Json every_hour{{"pauseOnBattery", true}, {"gpus", Json::array()}, {"account", "carol"}};
    auto cleared = table.call("hosting_rules", every_hour, scheduler);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_TRUE((*cleared)["schedule"].is_null()) << "no schedule given: every hour";
}

// The commands as the window calls them, against a marketplace with no work.
TEST(HostingCommands, StartStopAndStatusRememberTheSwitchAndSendEvents) {
    fs::path dir = test_dir();
    ScopedEnv data("XDG_DATA_HOME", dir.string());
    // The test's bin folder comes first so that its nvidia-smi stub wins over a real one, while
    // /usr/bin and /bin stay reachable for the shell that runs the stub and for the sandbox tool.
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    ScopedEnv power{"VELOTRIX_UPOWER_BUS", "unix:path=" + (dir / "no-bus").string()};  // mains, even on a laptop
    write_tool(dir / "bin" / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 4090, 24564, 551.86'\n");
    // Guards both beats and states: the server's handler and the event sink fill them while the
    // test's own thread polls them.
    std::mutex mutex;
    std::vector<std::string> beats;
    LoopbackServer market([&](const Recorded& r, httplib::Response& res) {
        if (r.path == "/sellers/register") {
            res.status = 201;
            res.set_content(R"({"sellerId":"s1"})", "application/json");
        } else if (r.path == "/sellers/heartbeat") {
            std::lock_guard lock(mutex);
            beats.push_back(Json::parse(r.body)["status"].get<std::string>());
        } else {
            // Any other request gets 204 with no body, which the loop takes as no work to hand
            // out, so it settles in "waiting".
            res.status = 204;
        }
    });
    std::vector<std::string> states;
    dispatch::set_event_sink([&](const std::string& name, const Json& payload) {
        std::lock_guard lock(mutex);
        if (name != "hosting-status") return;
        EXPECT_EQ(payload["account"], "alice") << "events name the account whose loop sent them";
        states.push_back(payload["state"].get<std::string>());
    });

    dispatch::CommandTable table;
    register_hosting_commands(table);
    dispatch::InlineScheduler scheduler;
    const Json alice{{"account", "alice"}};
    const Json start_args{
        {"apiBase", market.base()}, {"token", "tok"}, {"idleOnly", false}, {"idleMinutes", 5}, {"account", "alice"}};
    {
        // With the variable unset, starting is refused with an error that names it, while status
        // still answers, so a page can show that hosting is closed.
        ScopedEnv closed("VELOTRIX_HOSTING", std::nullopt);
        auto refused = table.call("hosting_start", start_args, scheduler);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("VELOTRIX_HOSTING"), std::string::npos);
        auto status = table.call("hosting_status", alice, scheduler);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["open"], false);
        EXPECT_EQ((*status)["share"], false);
        EXPECT_EQ((*status)["status"]["state"], "off");
    }
    ScopedEnv open("VELOTRIX_HOSTING", "1");
    // No Docker engine here: strangers' scenes render in the bubblewrap sandbox.
    auto renderer = table.call("hosting_renderer", Json::object(), scheduler);
    ASSERT_TRUE(renderer);
    EXPECT_EQ((*renderer)["renderer"], "bubblewrap") << *renderer;
    EXPECT_EQ((*renderer)["sandboxed"], true);
    EXPECT_EQ((*renderer)["reason"], nullptr);
    // The first start waits for the host's consent.
    auto unasked = table.call("hosting_start", start_args, scheduler);
    ASSERT_FALSE(unasked);
    EXPECT_NE(unasked.error().find("consent"), std::string::npos) << unasked.error();
    // A refused start must not leave the switch on in the file. Consent does not turn it on
    // either: the answer below has consented true and share still false, and only hosting_start
    // sets it.
    EXPECT_FALSE(read_hosting_settings(dir / "app.velotrix.desktop" / "accounts" / "alice" / "hosting.json").share);
    auto agreed = table.call("hosting_consent", alice, scheduler);
    ASSERT_TRUE(agreed);
    EXPECT_EQ((*agreed)["consented"], true);
    EXPECT_EQ((*agreed)["share"], false);
    auto started = table.call("hosting_start", start_args, scheduler);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["open"], true);
    EXPECT_EQ((*started)["share"], true);
    // Looks at the latest event only, so it turns false again when the loop moves to another state
    // and can be reused after each later change.
    auto waiting = [&] {
        std::lock_guard lock(mutex);
        return !states.empty() && states.back() == "waiting";
    };
    // The loop reports its state some time after hosting_start has answered, so the test polls:
    // 200 tries of 50 ms, at most about ten seconds. The later waits use the same bound.
    for (int i = 0; i < 200 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(waiting());
    const fs::path alice_file = dir / "app.velotrix.desktop" / "accounts" / "alice" / "hosting.json";
    EXPECT_TRUE(read_hosting_settings(alice_file).share);
    EXPECT_TRUE(read_hosting_settings(alice_file).consented);
    auto other = table.call("hosting_status", Json{{"account", "bob"}}, scheduler);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)["share"], false) << "another account sees nothing of alice's hosting";
    EXPECT_EQ((*other)["status"]["state"], "off");
    // The account name becomes a folder name under "accounts", so one that would climb out of its
    // own folder is refused instead of being resolved to alice's.
    EXPECT_FALSE(table.call("hosting_status", Json{{"account", "../alice"}}, scheduler));

    // New hours reach the running loop: only tomorrow morning, so now is outside them.
    const auto now = platform::local_week_time(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Indexed by weekday with Monday as 0; the modulo takes Sunday (6) to Monday (0). Tomorrow's
    // 10:00-11:00 cannot contain the present moment, and even if midnight passes during the test
    // there are still ten hours before the range opens.
    const char* days[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    const Json tomorrow{{"schedule", {{days[(now.weekday + 1) % 7], {"10:00-11:00"}}}},
                        {"pauseOnBattery", true},
                        {"gpus", Json::array()},
                        {"account", "alice"}};
    ASSERT_TRUE(table.call("hosting_rules", tomorrow, scheduler));
    // Asks the status command instead of the recorded events, as the reason is not kept in states.
    // A failed call counts as not yet.
    auto reason_is = [&](const char* word) {
        auto st = table.call("hosting_status", alice, scheduler);
        return st && (*st)["status"]["reason"] == word;
    };
    for (int i = 0; i < 200 && !reason_is("outside-hours"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto paused = table.call("hosting_status", alice, scheduler);
    ASSERT_TRUE(paused);
    EXPECT_EQ((*paused)["status"]["state"], "paused");
    EXPECT_EQ((*paused)["status"]["reason"], "outside-hours");
    EXPECT_EQ((*paused)["status"]["message"], "Paused: outside the sharing hours");
    const Json every_hour{{"pauseOnBattery", true}, {"gpus", Json::array()}, {"account", "alice"}};
    ASSERT_TRUE(table.call("hosting_rules", every_hour, scheduler));
    for (int i = 0; i < 200 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(waiting()) << "back to work once the hours allow it";

    // The status icon's Pause holds over the page's rules and survives a restart; Resume lifts it.
    ASSERT_TRUE(hosting_glance());
    EXPECT_EQ(glance_line(hosting_glance()->status), "Waiting for work");
    set_paused_by_host(true);
    for (int i = 0; i < 200 && !reason_is("by-host"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(reason_is("by-host"));
    EXPECT_TRUE(hosting_glance()->pausedByHost);
    EXPECT_EQ(glance_line(hosting_glance()->status), "Paused by you");
    // The page's rules carry no word about the host's pause, so the command has to take
    // pausedByHost over from the stored rules. Replacing them outright would resume sharing behind
    // the host's back.
    ASSERT_TRUE(table.call("hosting_rules", every_hour, scheduler));
    EXPECT_TRUE(read_hosting_settings(alice_file).sharing.pausedByHost) << "the page's rules keep the host's pause";
    set_paused_by_host(false);
    for (int i = 0; i < 200 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(waiting()) << "Resume shares again";
    EXPECT_FALSE(read_hosting_settings(alice_file).sharing.pausedByHost);

    auto stopped = table.call("hosting_stop", alice, scheduler);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["share"], false);
    EXPECT_FALSE(read_hosting_settings(alice_file).share);
    // The final event and the final heartbeat reach the test by different ways and in no assumed
    // order, so both must have arrived before the loop counts as ended.
    auto off = [&] {
        std::lock_guard lock(mutex);
        return !states.empty() && states.back() == "off" && !beats.empty() && beats.back() == "paused";
    };
    for (int i = 0; i < 200 && !off(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(off()) << "switching off ends the loop with a paused heartbeat";
    table.teardown();
    // The sink holds references to this test's mutex and vectors, so it is removed before they go
    // out of scope.
    dispatch::set_event_sink(nullptr);
}

// Signing out ends the loop (the chunk in hand abandoned) but leaves the account's switch on, so
// that account's next sign-in shares again while another account finds hosting off.
TEST(HostingCommands, SignOutEndsTheLoopAndKeepsTheAccountsSwitch) {
    fs::path dir = test_dir();
    ScopedEnv data("XDG_DATA_HOME", dir.string());
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    ScopedEnv power{"VELOTRIX_UPOWER_BUS", "unix:path=" + (dir / "no-bus").string()};  // mains, even on a laptop
    ScopedEnv open("VELOTRIX_HOSTING", "1");
    write_tool(dir / "bin" / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 4090, 24564, 551.86'\n");
    LoopbackServer market([&](const Recorded& r, httplib::Response& res) {
        if (r.path == "/sellers/register") {
            res.status = 201;
            res.set_content(R"({"sellerId":"s1"})", "application/json");
        } else {
            res.status = 204;
        }
    });
    dispatch::CommandTable table;
    register_hosting_commands(table);
    dispatch::InlineScheduler scheduler;
    const Json start_args{
        {"apiBase", market.base()}, {"token", "tok"}, {"idleOnly", false}, {"idleMinutes", 5}, {"account", "alice"}};
    ASSERT_TRUE(table.call("hosting_consent", Json{{"account", "alice"}}, scheduler));
    ASSERT_TRUE(table.call("hosting_start", start_args, scheduler));

    // Signs out without waiting for the loop to reach any state, so this also covers a loop that
    // has barely begun.
    auto out = table.call("hosting_sign_out", Json{{"account", "alice"}}, scheduler);
    ASSERT_TRUE(out) << out.error();
    // This is where signing out differs from hosting_stop, which answers share false and stores
    // it. The state is only required not to be "waiting", which leaves open how far the loop has
    // got in ending.
    EXPECT_EQ((*out)["share"], true);
    EXPECT_NE((*out)["status"]["state"], "waiting");
    auto bob = table.call("hosting_status", Json{{"account", "bob"}}, scheduler);
    ASSERT_TRUE(bob);
    EXPECT_EQ((*bob)["share"], false);
    EXPECT_EQ((*bob)["status"]["state"], "off");
    auto again = table.call("hosting_status", Json{{"account", "alice"}}, scheduler);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["share"], true) << "alice's next sign-in finds her switch on";
    table.teardown();
}

// The icon says what the panel says.
TEST(HostingGlance, LinesMatchThePanel) {
    auto with = [](HostingState state, std::optional<std::string> reason = std::nullopt,
                   std::optional<std::string> message = std::nullopt) {
        HostingStatus st;
        st.state = state;
        st.reason = std::move(reason);
        st.message = std::move(message);
        return st;
    };
    HostingStatus rendering = with(HostingState::Rendering);
    // The key "0003" counts from zero and is shown from one with two digits, hence "chunk 04".
    // Frames 10 to 19 make ten, of which 4 are done. A key that is not a number, such as "tail"
    // below, is shown as it stands.
    rendering.chunk = CurrentChunk{"job_7", "0003", 10, 19, 4, 10};
    HostingStatus odd_key = rendering;
    odd_key.chunk->chunkSk = "tail";
    // For "in-use" the line is the icon's own short text and the status message is dropped, which
    // "long text" proves. An error puts "Error: " before its message.
    const std::pair<HostingStatus, std::string> cases[] = {
        {with(HostingState::Waiting), "Waiting for work"},
        {rendering, "Rendering chunk 04 of a renter’s job (frames 10–19) · 4/10 frames"},
        {odd_key, "Rendering chunk tail of a renter’s job (frames 10–19) · 4/10 frames"},
        {with(HostingState::Paused, "on-battery", "Paused: on battery"), "Paused: on battery"},
        {with(HostingState::Paused, "by-host", "Paused by you"), "Paused by you"},
        {with(HostingState::Paused, "in-use", "long text"), "Paused: this machine is in use"},
        {with(HostingState::Error, std::nullopt, "no answer"), "Error: no answer"},
    };
    for (const auto& [status, line] : cases) EXPECT_EQ(glance_line(status), line);
}

// An amount that has not been read is left out, while an amount of zero is shown as $0.00, so the
// two stay distinct. 0.0042 gets four digits because two would round it to $0.00, and 12.5 is
// filled up to $12.50.
TEST(HostingGlance, TodaysLineCarriesTheLedgersAmountOnceRead) {
    HostingGlance glance;
    glance.status.today = {3, 30};
    EXPECT_EQ(today_line(glance), "Today: 3 chunks, 30 frames");
    const std::pair<double, std::string> cases[] = {
        {0.42, "Today: $0.42 · 3 chunks, 30 frames"},
        {0.0042, "Today: $0.0042 · 3 chunks, 30 frames"},
        {0, "Today: $0.00 · 3 chunks, 30 frames"},
        {12.5, "Today: $12.50 · 3 chunks, 30 frames"},
    };
    for (const auto& [usd, line] : cases) {
        glance.todayUsd = usd;
        EXPECT_EQ(today_line(glance), line);
    }
    // The amount is still 12.5 from the last round of the loop; only the counts change, to check
    // the singular "chunk" and "frame".
    glance.status.today = {1, 1};
    EXPECT_EQ(today_line(glance), "Today: $12.50 · 1 chunk, 1 frame");
}

// Only today's chunk earnings count, read as the panel reads them; what cannot be read counts for
// nothing rather than spoiling the sum.
TEST(HostingGlance, TodaysEarningsFromTheLedger) {
    EXPECT_EQ(ledger_time("1970-01-01T00:00:00Z"), 0);
    // 951825600 is 12:00 UTC on that leap day. A zone east of UTC is ahead of it, so its offset of
    // 5 h 30 min, 19800 seconds, is subtracted. Month 13 and text after the zone are refused
    // below.
    EXPECT_EQ(ledger_time("2000-02-29T12:00:00+05:30"), 951825600 - 19800);
    EXPECT_EQ(ledger_time("2026-13-01T00:00:00Z"), std::nullopt);
    EXPECT_EQ(ledger_time("2026-06-09T10:00:00Zjunk"), std::nullopt);
    // A ledger without a list of entries gives nullopt and not 0, so that an unreadable answer
    // does not show up as a day without earnings.
    EXPECT_EQ(earned_on_day(Json::object(), 0), std::nullopt);
    EXPECT_EQ(earned_on_day(Json{{"entries", "none"}}, 0), std::nullopt);
#ifdef _WIN32
    GTEST_SKIP() << "the day is the zone's of the machine; the test sets one only where TZ decides it";
#else
    // Which entries belong to today depends on the machine's local zone, so it is fixed to UTC.
    // The C library is told of the change by tzset, here and again once the variable is removed.
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    tzset();
    const std::int64_t now = 1781000000;  // 2026-06-09T10:13:20Z
    const Json ledger = {
        {"entries", Json::array({
                        {{"reason", "render-earnings"}, {"at", "2026-06-09T10:00:00Z"}, {"deltaUsd", 0.25}},
                        {{"reason", "render-earnings"},
                         {"at", "2026-06-09T01:30:00.250+02:00"},
                         {"deltaUsd", 0.5}},  // 23:30 the day before
                        {{"reason", "render-earnings"}, {"at", "2026-06-09T23:59:59-00:00"}, {"deltaUsd", 1}},
                        {{"reason", "render-earnings"}, {"at", "2026-06-09T00:00:00.125Z"}, {"deltaUsd", 0.0042}},
                        {{"reason", "render-earnings"}, {"at", now - 60}, {"deltaUsd", 3}},
                        {{"reason", "purchase"}, {"at", "2026-06-09T09:00:00Z"}, {"deltaUsd", 20}},
                        {{"reason", "render-earnings"}, {"at", "2026-06-08T23:59:59Z"}, {"deltaUsd", 7}},
                        {{"reason", "render-earnings"}, {"at", "not a date"}, {"deltaUsd", 9}},
                        {{"reason", "render-earnings"}, {"at", "2026-06-09T10:00:00"}, {"deltaUsd", 9}},  // no zone
                        {{"reason", "render-earnings"}, {"at", "2026-06-09T10:00:00Z"}, {"deltaUsd", "9"}},
                        {{"reason", "render-earnings"}, {"at", "2026-06-09T10:00:00Z"}},
                        "not an entry",
                    })}};
    // Three entries count: 0.25 + 1 + 0.0042 = 1.2542. The one at 23:59:59 is later than now but
    // on the same day, so the day is the limit and not the moment. A numeric "at" and a "deltaUsd"
    // given as text are both skipped. The tolerance is for floating-point addition.
    auto sum = earned_on_day(ledger, now);
    ASSERT_TRUE(sum);
    EXPECT_NEAR(*sum, 1.2542, 1e-9);
    unsetenv("TZ");
    tzset();
#endif
}

// The access token's own expiry, which decides when the pages must sign in afresh.
TEST(HostingGlance, TokenExpiryIsReadFromTheClaims) {
    // Besides the readable token, the cases cover an expiry that is not a number, a token without
    // dots, claims with characters outside base64url, and empty claims. Each gives nullopt, so the
    // caller sees an unknown expiry and not an error.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        // base64url with "_" and no padding
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiLDvD4_fiIsImV4cCI6MTg5MzQ1NjAwMH0.sig", 1893456000},
        {"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOiJzb29uIn0.sig", std::nullopt},  // "exp": "soon"
        {"opaque-token", std::nullopt},
        {"a.%%%.b", std::nullopt},
        {"a..b", std::nullopt},
    };
    for (const auto& [token, exp] : cases) EXPECT_EQ(token_expiry(token), exp) << token;
}

// The login switch as the panel drives it: read back from the user's autostart folder, refused
// while hosting is closed or when the argument is not a yes or no.
TEST(HostingCommands, StartAtLoginIsReadBackFromTheSystem) {
    fs::path dir = test_dir();
    // The autostart folder is looked up under XDG_CONFIG_HOME, so the switch never touches the
    // login entries of whoever runs the tests.
    ScopedEnv config("XDG_CONFIG_HOME", dir.string());
    dispatch::CommandTable table;
    register_hosting_commands(table);
    dispatch::InlineScheduler scheduler;
    // A failed call gives a null Json, which equals neither true nor false, so the comparison
    // fails without reading a value that is not there.
    auto read = [&] {
        auto answer = table.call("hosting_start_at_login_status", Json::object(), scheduler);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? (*answer)["startAtLogin"] : Json();
    };
    EXPECT_EQ(read(), false);
    {
        ScopedEnv closed("VELOTRIX_HOSTING", std::nullopt);
        EXPECT_FALSE(table.call("hosting_start_at_login", Json{{"on", true}}, scheduler));
    }
    ScopedEnv open("VELOTRIX_HOSTING", "1");
    // Only a JSON boolean is accepted: the number 1 is not taken for true, and a missing "on" is
    // not taken for false.
    for (const Json& bad : {Json{{"on", "yes"}}, Json{{"on", 1}}, Json::object()})
        EXPECT_FALSE(table.call("hosting_start_at_login", bad, scheduler)) << bad.dump();
    // Checked after the closed call and all the bad arguments, to show that a refusal comes before
    // anything is written, even the folder.
    EXPECT_FALSE(fs::exists(dir / "autostart"));

    auto on = table.call("hosting_start_at_login", Json{{"on", true}}, scheduler);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ((*on)["startAtLogin"], true);
    // The entry's presence is the stored setting: switching on creates it, switching off deletes
    // it, and no copy in hosting.json has to be kept in step.
    EXPECT_TRUE(fs::exists(dir / "autostart" / "app.velotrix.desktop.desktop"));
    EXPECT_EQ(read(), true);
    auto off = table.call("hosting_start_at_login", Json{{"on", false}}, scheduler);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["startAtLogin"], false);
    EXPECT_FALSE(fs::exists(dir / "autostart" / "app.velotrix.desktop.desktop"));
}

}  // namespace
}  // namespace velotrix::seller
