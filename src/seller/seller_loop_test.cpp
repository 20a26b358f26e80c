/*
 * Runs the seller loop against a loopback HTTP server that plays the marketplace, with shell
 * scripts standing in for nvidia-smi and docker, and checks what the server received, what was
 * printed and which folders remain. The command-line tests go through run_seller_loop and its exit
 * status, while the window tests drive a SellerLoop with fake rule sources and follow its status
 * and hooks. Smaller tests cover the idle rule, the nvidia-smi parser and the chunk history
 * without a loop. Environment variables, standard streams and signals belong to the whole process,
 * so two of these tests must not run at once inside one process.
 */
#include "seller/seller_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/local_time.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"

#include "common/json.hpp"
#include "seller/hosting_commands.hpp"
#include "seller/test_support.hpp"

namespace velotrix::seller {
namespace {

using namespace velotrix::seller::testing;
using json::Json;

// The marketplace stand-in as the seller loop sees it: one assignment, then no more work.
struct Market {
    // The counters are atomic because the server's handler changes them while the test's own
    // thread reads them.
    std::atomic<int> polls{0};
    int poll_status = 0;  // when set, every poll answers this status
    std::atomic<bool> assignments_left{true};
    std::atomic<int> failing_uploads{0};  // this many frame PUTs answer 503 first
    std::atomic<int> beats{0};
    std::atomic<int> failing_registrations{0};  // this many registrations answer 503 first
    std::atomic<int> failing_rejections{0};     // this many "rejected" reports answer 503 first
    // Must stay the last member: respond() uses the fields above, so they have to exist before the
    // first request arrives and outlive the server when the Market is destroyed.
    LoopbackServer server{[this](const Recorded& r, httplib::Response& res) { respond(r, res); }};

    // The branches are tried in order, so a failing_ branch has to stand before the one that
    // answers the same path properly. A request that fits no branch, such as the "rendering"
    // report or a frame upload once failing_uploads is 0, leaves with nothing set here.
    void respond(const Recorded& r, httplib::Response& res) {
        if (r.path == "/sellers/register" && failing_registrations > 0) {
            --failing_registrations;
            res.status = 503;
        } else if (r.path == "/sellers/register") {
            res.status = 201;
            res.set_content(R"({"ok":true,"sellerId":"seller_1"})", "application/json");
        } else if (r.method == "PUT" && r.path.starts_with("/jobs/") &&
                   r.body.find("\"rejected\"") != std::string::npos && failing_rejections > 0) {
            // Only the "rejected" report is made to fail. The "rendering" report goes to the same
            // kind of path and passes, so an outage set up this way does not touch the chunk's
            // start.
            --failing_rejections;
            res.status = 503;
        } else if (r.path == "/sellers/heartbeat") {
            ++beats;
            res.set_content(R"({"ok":true})", "application/json");
        } else if (r.path == "/sellers/assignments/next") {
            // Counted before the answer is chosen, so refused and empty polls count as well. A
            // test that expects 0 thereby shows that the loop did not even ask.
            ++polls;
            if (poll_status) {
                res.status = poll_status;
                return;
            }
            if (!assignments_left) {
                res.status = 204;
                return;
            }
            // The chunk is handed out once. The next poll gets 204, which is what ends a --once
            // run.
            assignments_left = false;
            // Units 1 to 2 are the "frames 1-2" and the two uploads the tests expect. The dispatch
            // token contains the word "secret" so that a test can search the output for it.
            res.set_content(
                R"({"assignment":{"jobId":"job-1","chunkSk":"0004","chunkId":"c","unitStart":1,"unitEnd":2,)"
                R"("dispatchToken":"dt-secret"},"sceneName":"scene.blend"})",
                "application/json");
        } else if (r.path == "/storage/download-url") {
            // The link leads back to this same server, so the scene's download and the frames'
            // uploads are recorded along with the API calls.
            res.set_content(Json{{"url", server.base() + "/blobs/scene"}}.dump(), "application/json");
        } else if (r.path == "/storage/upload-url") {
            res.set_content(
                Json{{"url", server.base() + "/blobs/out/" + Json::parse(r.body)["name"].get<std::string>()}}.dump(),
                "application/json");
        } else if (r.path.starts_with("/blobs/out/") && failing_uploads > 0) {
            --failing_uploads;
            res.status = 503;
        } else if (r.path == "/blobs/scene") {
            res.set_content("scene", "application/octet-stream");
        }
    }
};

// Fake GPU and worker tools first on PATH.
struct Machine {
    // Must come first, since both variables below are built from this folder and members are
    // initialised in the order they are declared.
    fs::path dir = test_dir();
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    // No power source that answers: a test run on a laptop's battery still takes work.
    ScopedEnv power{"VELOTRIX_UPOWER_BUS", "unix:path=" + (dir / "no-bus").string()};
    Machine() {
        // The registration test looks for this card name in the loop's output.
        write_tool(dir / "bin" / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 4090, 24564, 551.86'\n");
        write_tool(dir / "bin" / "docker", fake_docker_script);
    }
};

struct Run {
    int status;
    std::string out;
    std::string err;
};

// Runs the command in this process and returns only when the loop does, so args must hold --once,
// ask for help or be refused. The pointers in argv lead into args, which outlives the call, and
// the closing null is not counted in argc. Googletest allows one capture of a stream at a time, so
// calls must not overlap.
Run run_loop(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = run_seller_loop(static_cast<int>(args.size()), argv.data());
    std::string out = ::testing::internal::GetCapturedStdout();
    return {status, out, ::testing::internal::GetCapturedStderr()};
}

TEST(SellerLoop, RegistersBeatsAndRendersUntilIdle) {
    Machine machine;
    Market market;
    auto run = run_loop({"seller", "--api", market.server.base(), "--token", "tok-secret", "--work",
                         (machine.dir / "work").string(), "--once"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("as seller seller_1 with NVIDIA GeForce RTX 4090"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("chunk job-1/0004 frames 1-2: ok, 2 rendered, 2 uploaded, "), std::string::npos) << run.out;
    // The access token "tok-secret" and the dispatch token "dt-secret" share this word, so one
    // search over both streams shows that neither was printed.
    EXPECT_EQ((run.out + run.err).find("secret"), std::string::npos);
    // The first poll brings the chunk, the second finds no work and ends the run.
    EXPECT_EQ(market.polls, 2);
    EXPECT_EQ(market.server.requests_to("POST", "/sellers/register").size(), 1u);
    auto beats = market.server.requests_to("POST", "/sellers/heartbeat");
    // Only a minimum is asked for, because beats come from a thread of their own and their number
    // depends on how long the run takes.
    ASSERT_GE(beats.size(), 1u);
    EXPECT_EQ(beats[0].authorization, "Bearer tok-secret");
    // One PUT for each of the two frames, with no repeats.
    EXPECT_EQ(market.server.requests_to("PUT", "/blobs/out/").size(), 2u);
    for (const auto& poll : market.server.requests_to("GET", "/sellers/assignments/next"))
        EXPECT_EQ(poll.authorization, "Bearer tok-secret");
}

TEST(SellerLoop, RefusedPollEndsAOneShotRun) {
    Machine machine;
    Market market;
    // A refusal, unlike the 204 that means no work, counts as not having been able to ask, and so
    // gives status 1 with --once.
    market.poll_status = 409;
    auto run =
        run_loop({"seller", "--api", market.server.base(), "--token", "t", "--work", machine.dir.string(), "--once"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("/sellers/assignments/next -> 409 Conflict"), std::string::npos) << run.err;
}

TEST(SellerLoop, Usage) {
    // Takes the variable away for this test, or the first case, which gives no token, would pass
    // on a machine where it is set.
    ScopedEnv no_token("VELOTRIX_TOKEN", std::nullopt);
    // In order: no token, no --work, --work without its value, and an unknown flag. Each is
    // refused during parsing, so no server is needed.
    for (auto args : std::vector<std::vector<std::string>>{{"seller", "--work", "w"},
                                                           {"seller", "--token", "t"},
                                                           {"seller", "--token", "t", "--work"},
                                                           {"seller", "--token", "t", "--work", "w", "--bogus"}}) {
        auto run = run_loop(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(
            run.err.find("usage: velotrix seller --api URL --work DIR [--token -] [--heartbeat-seconds N] [--once]"),
            std::string::npos)
            << run.err;
    }
    // Help is given without --work or a token, and on standard output rather than standard error.
    for (const char* help : {"--help", "-h"}) {
        auto run = run_loop({"seller", help});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("VELOTRIX_TOKEN"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("visible to every user of this machine"), std::string::npos) << run.out;
    }
}

TEST(SellerLoop, TheSharingRulesFlags) {
    ScopedEnv token("VELOTRIX_TOKEN", "t");
    struct Case {
        std::vector<std::string> flags;
        const char* complaint;
    };
    // The two schedule cases check only the prefix, since the rest of that text is the parser's
    // own. In the last case the value is absent altogether, which parse_options reports before
    // sharing_option is called.
    const Case cases[] = {
        {{"--schedule", "weekdays 22:00-08:00"}, "--schedule: "},
        {{"--schedule", "mon 22:00"}, "--schedule: "},
        {{"--on-battery", "yes"}, "--on-battery needs pause or share"},
        {{"--gpus", "0,0"}, "--gpus needs"},
        {{"--gpus"}, "--gpus needs a value"},
    };
    for (const auto& c : cases) {
        // No address is given: these runs are refused before a loop exists, so nothing is
        // contacted.
        std::vector<std::string> args = {"seller", "--work", "w"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto run = run_loop(args);
        EXPECT_EQ(run.status, 2) << c.flags.front();
        EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
    }
    Machine machine;
    Market market;
    market.assignments_left = false;
    // The same flags with good values. The schedule covers the whole week, so the hour at which
    // the test runs makes no difference.
    auto run = run_loop({"seller", "--api", market.server.base(), "--work", (machine.dir / "work").string(), "--once",
                         "--schedule", "mon-sun 00:00-24:00", "--on-battery", "share", "--gpus", "0,2"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The one poll shows that the rules let the loop ask for work; the 204 it gets then ends the
    // run.
    EXPECT_EQ(market.polls, 1);
}

// Standard input of the loop replaced by a pipe holding the given text, for one scope.
class ScopedStdin {
public:
    // Puts a pipe in place of descriptor 0, which both stdio and std::cin read from. The real
    // input is kept in saved_ until the destructor puts it back.
    explicit ScopedStdin(const std::string& text) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        // The text is written before anybody reads, so it has to fit into the pipe's buffer, or
        // this write would block for good. The short tokens used here do.
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        // The writing end is closed by now, so a reader meets end of file after the text instead
        // of waiting for more.
        saved_ = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        // Both layers remember an end of file. Left standing from an earlier case, it would make
        // the next getline fail without reading the new pipe.
        std::clearerr(stdin);
        std::cin.clear();
    }
    ~ScopedStdin() {
        ::dup2(saved_, 0);
        ::close(saved_);
        // The restored input must not carry over the end of file met on the pipe.
        std::clearerr(stdin);
        std::cin.clear();
    }
    // A copy would restore and close the same saved descriptor a second time.
    ScopedStdin(const ScopedStdin&) = delete;
    ScopedStdin& operator=(const ScopedStdin&) = delete;

private:
    int saved_ = -1;
};

// The token need not appear on the command line, where every local user can read it.
TEST(SellerLoop, TokenFromTheEnvironmentOrStandardInput) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::string input;
        std::vector<std::string> token_args;
        std::string bearer;  // empty: refused with status 2
    };
    // Where two sources are present the case shows which one wins: with "tok-env" set, "--token -"
    // still takes standard input, and fails when that is empty rather than falling back. A
    // variable set to nothing is refused like one that is absent.
    const Case cases[] = {
        {"environment", "tok-env", "", {}, "Bearer tok-env"},
        {"standard input", std::nullopt, "tok-stdin\n", {"--token", "-"}, "Bearer tok-stdin"},
        {"standard input, CRLF", "tok-env", "tok-crlf\r\n", {"--token", "-"}, "Bearer tok-crlf"},
        {"command line before the environment", "tok-env", "", {"--token", "tok-arg"}, "Bearer tok-arg"},
        {"empty standard input", "tok-env", "", {"--token", "-"}, ""},
        {"empty environment", "", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        Market market;
        // No chunk is offered, so each accepted run is a registration and a single poll, whose
        // header tells which token was used.
        market.assignments_left = false;
        ScopedEnv env("VELOTRIX_TOKEN", c.env);
        ScopedStdin input(c.input);
        std::vector<std::string> args = {"seller", "--api", market.server.base(), "--work", machine.dir.string(),
                                         "--once"};
        args.insert(args.end(), c.token_args.begin(), c.token_args.end());
        auto run = run_loop(args);
        // The refusal happens while parsing, so the marketplace must not have seen a request, not
        // even a registration.
        if (c.bearer.empty()) {
            EXPECT_EQ(run.status, 2);
            EXPECT_TRUE(market.server.requests().empty());
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        auto polls = market.server.requests_to("GET", "/sellers/assignments/next");
        ASSERT_EQ(polls.size(), 1u);
        EXPECT_EQ(polls[0].authorization, c.bearer);
        // Every accepted token in the table begins with "tok-", so this one search proves that
        // none reached the output.
        EXPECT_EQ((run.out + run.err).find("tok-"), std::string::npos);
    }
}

// A frame whose upload meets a passing 5xx is sent again instead of leaving the chunk short.
TEST(SellerLoop, PassingFaultsAreRetried) {
    Machine machine;
    Market market;
    // One fault each for an upload and a registration. Both are 503, a passing fault, so the run
    // must still end with the chunk complete.
    market.failing_uploads = 1;
    market.failing_registrations = 1;
    auto run = run_loop(
        {"seller", "--api", market.server.base(), "--token", "t", "--work", (machine.dir / "work").string(), "--once"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("frames 1-2: ok, 2 rendered, 2 uploaded"), std::string::npos) << run.out;
    // Two frames and one repeat of the upload that failed: 2 + 1 = 3.
    EXPECT_EQ(market.server.requests_to("PUT", "/blobs/out/").size(), 3u);
    // A restarted seller registers before it works: the marketplace then frees what its last run held.
    EXPECT_EQ(market.server.requests_to("POST", "/sellers/register").size(), 2u);
}

// A chunk the seller gives up on is reported "rejected", so the marketplace need not wait for a
// lease that the seller's beats keep renewing.
TEST(SellerLoop, AChunkGivenUpOnIsReportedRejected) {
    Machine machine;
    Market market;
    // Makes the fake worker end with a failure, so the loop gives the chunk up.
    ScopedEnv fail("FAKE_DOCKER_EXIT", "3");
    auto run = run_loop(
        {"seller", "--api", market.server.base(), "--token", "t", "--work", (machine.dir / "work").string(), "--once"});
    // A failed chunk is not a failed run: status 1 is for a marketplace that could not be asked
    // for work, and the next poll did get its answer.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("failed"), std::string::npos) << run.out;
    auto updates = market.server.requests_to("PUT", "/jobs/job-1/chunks/0004");
    // First "rendering", then "rejected". The report carries the dispatch token that came with the
    // assignment, which the last check looks for.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_NE(updates[1].body.find("\"rejected\""), std::string::npos) << updates[1].body;
    EXPECT_NE(updates[1].body.find("dt-secret"), std::string::npos);
}

// An outage longer than the chunk's own repeats must not lose the report: until it arrives, the
// marketplace counts the chunk as this machine's and every heartbeat renews its lease.
TEST(SellerLoop, AGivenUpChunksReportOutlastsAnOutage) {
    Machine machine;
    Market market;
    // Five refusals in a row are more than the chunk's own repeats cover, so the report has to be
    // kept and sent again later.
    market.failing_rejections = 5;
    ScopedEnv fail("FAKE_DOCKER_EXIT", "3");
    auto run = run_loop(
        {"seller", "--api", market.server.base(), "--token", "t", "--work", (machine.dir / "work").string(), "--once"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The worker had written both frames before it failed, yet none of them is uploaded.
    EXPECT_NE(run.out.find("failed, 2 rendered, 0 uploaded"), std::string::npos) << run.out;
    std::vector<std::string> states;
    for (const auto& r : market.server.requests_to("PUT", "/jobs/job-1/chunks/0004"))
        states.push_back(Json::parse(r.body)["state"].get<std::string>());
    // One "rendering", five "rejected" that met a 503 and the sixth that arrived: seven PUTs. The
    // run may not end before that sixth one, although --once is given.
    EXPECT_EQ(states, (std::vector<std::string>{"rendering", "rejected", "rejected", "rejected", "rejected", "rejected",
                                                "rejected"}));
    EXPECT_EQ(market.failing_rejections, 0);
    EXPECT_FALSE(fs::exists(machine.dir / "work" / "job-1.0004")) << "the failed chunk's folder stayed";
}

TEST(SellerLoop, FoldersOfAnEarlierRunAreRemovedAtStart) {
    Machine machine;
    Market market;
    market.assignments_left = false;
    fs::path work = machine.dir / "work";
    // What a run that was cut off leaves behind: a folder named after job and chunk, with part of
    // a frame inside.
    fs::create_directories(work / "job-9.0001" / "out");
    // write_tool serves here simply to put a file with some content in place.
    write_tool(work / "job-9.0001" / "out" / "frame_0001.png", "half a frame");
    fs::create_directories(work / "holiday photos");
    fs::create_directories(machine.dir / "elsewhere.0002");
    // The link has the name of a chunk folder but leads out of the work folder. Following it while
    // cleaning up would delete something the seller does not own.
    fs::create_symlink(machine.dir / "elsewhere.0002", work / "job-8.0002");
    auto run = run_loop({"seller", "--api", market.server.base(), "--token", "t", "--work", work.string(), "--once"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(work / "job-9.0001"));
    EXPECT_TRUE(fs::exists(work / "holiday photos")) << "not a chunk folder";
    EXPECT_TRUE(fs::is_symlink(work / "job-8.0002")) << "a link is not followed or removed";
    EXPECT_TRUE(fs::exists(machine.dir / "elsewhere.0002"));
    // Only the real chunk folder is counted, not the photos and not the link.
    EXPECT_NE(run.out.find("removed 1 chunk folder(s)"), std::string::npos) << run.out;
}

// Starts the loop on a thread; answers once `ready` holds or 30 seconds passed.
struct LoopThread {
    // Owns the characters that argv points into. Both have to stay put while the thread runs,
    // which the join in the destructor ensures.
    std::vector<std::string> args;
    std::vector<char*> argv;
    // Stays -1 until the loop has returned, so it cannot be mistaken for an exit status.
    std::atomic<int> status{-1};
    std::thread thread;
    // The pointers are collected from the member after the move, not from the parameter, and the
    // thread starts last, when everything it reads is in place.
    explicit LoopThread(std::vector<std::string> a) : args(std::move(a)) {
        for (auto& x : args) argv.push_back(x.data());
        thread = std::thread([this] { status = run_seller_loop(static_cast<int>(argv.size()), argv.data()); });
    }
    // Waits for the loop to return by itself and does not ask it to stop. A test must have sent
    // the signal before this runs, or the join would not end.
    ~LoopThread() {
        if (thread.joinable()) thread.join();
    }
};

// Looks every 50 ms, 20 times a second, so 30 seconds are 600 looks. ready is called once more for
// the result, so it should test something that stays true for a while, not a state that may be
// gone at the second look.
bool wait_for(const std::function<bool()>& ready, int seconds = 30) {
    for (int i = 0; i < seconds * 20 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ready();
}

TEST(SellerLoop, BeatsWhileAChunkRendersAndAStopAbandonsIt) {
    Machine machine;
    Market market;
    // The render would take 60 seconds, so a run that ends much sooner can only have broken it
    // off.
    ScopedEnv slow("FAKE_DOCKER_SLEEP", "60");
    ::testing::internal::CaptureStdout();
    auto started = std::chrono::steady_clock::now();
    LoopThread loop({"seller", "--api", market.server.base(), "--token", "t", "--work", (machine.dir / "work").string(),
                     "--heartbeat-seconds", "1"});
    // The first PUT for the chunk is the "rendering" report: from here on there is a chunk in
    // hand.
    ASSERT_TRUE(wait_for([&] { return market.server.requests_to("PUT", "/jobs/job-1/chunks/0004").size() >= 1; }));
    // With a beat every second, two more within ten seconds show that beats go on beside the
    // render and do not wait for it.
    int beats_at_render = market.beats;
    EXPECT_TRUE(wait_for([&] { return market.beats >= beats_at_render + 2; }, 10)) << "no beats during the render";
    // The SIGTERM below reaches the whole test process. The wait above has made sure that the loop
    // is running and listens for it; otherwise the signal would end the test program.
    auto stop_at = std::chrono::steady_clock::now();
    ::kill(::getpid(), SIGTERM);
    loop.thread.join();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(loop.status, 0);
    // The loop promises to return within five seconds; eight leaves room for a busy machine and is
    // still far from the render's 60.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(8)) << "the stop waited for the render";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    EXPECT_NE(out.find("seller stopped"), std::string::npos) << out;
    auto updates = market.server.requests_to("PUT", "/jobs/job-1/chunks/0004");
    // Only the "rendering" report was sent. The chunk is neither finished nor rejected, and its
    // lease is left to run out.
    ASSERT_EQ(updates.size(), 1u) << "an abandoned chunk is not reported";
    EXPECT_NE(updates[0].body.find("rendering"), std::string::npos);
}

TEST(SellerLoop, StopsOnSigterm) {
    Machine machine;
    Market market;
    // Without work and without --once the loop would go on polling for ever, so only the signal
    // can end this run.
    market.assignments_left = false;
    std::atomic<int> status{-1};
    std::vector<std::string> args = {"seller", "--api",  market.server.base(), "--token",
                                     "t",      "--work", machine.dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    std::thread loop([&] { status = run_seller_loop(static_cast<int>(argv.size()), argv.data()); });
    // Allows 600 * 50 ms = 30 seconds for the first poll, which shows that the loop is up.
    for (int i = 0; i < 600 && market.polls < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Gives the loop time to take in the 204, so that the signal meets it waiting for the next
    // poll rather than in the middle of one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGTERM);
    loop.join();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("seller stopped"), std::string::npos) << out;
}

// ---- The idle rule and the loop as the window drives it ----

TEST(IdleRule, NewWorkOnlyWhileTheMachineIsLeftAloneAndTheGpuIsFree) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    // Idle-only switched on, five minutes, 40 percent.
    const IdleRule on{true, 5, 40};
    // Both limits count as reached when they are met exactly: 4:59 is too short and 5:00 enough,
    // 39 percent is free and 40 is busy. The case of 30 minutes at 40 percent shows that a long
    // absence does not outweigh a busy GPU.
    struct Case {
        IdleRule rule;
        std::optional<std::chrono::milliseconds> idle;
        std::optional<int> gpu;
        std::optional<std::string> reason;
    } cases[] = {
        {IdleRule{false, 5, 40}, std::nullopt, 99, std::nullopt},  // the rule switched off: always
        {on, std::nullopt, std::nullopt, "cannot-tell"},
        {on, minutes(4) + seconds(59), 0, "in-use"},
        {on, minutes(5), std::nullopt, std::nullopt},  // no nvidia-smi: nothing is claimed about the GPU
        {on, minutes(5), 39, std::nullopt},
        {on, minutes(30), 40, "gpu-busy"},
        {IdleRule{true, 1, 40}, seconds(61), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto refusal = idle_rule_refusal(c.rule, c.idle, c.gpu);
        // An ASSERT, because the lines below read c.reason whenever there is a refusal; going on
        // after a mismatch would use an empty optional.
        ASSERT_EQ(refusal.has_value(), c.reason.has_value()) << (refusal ? refusal->text : "");
        if (refusal) {
            EXPECT_EQ(refusal->reason, *c.reason);
            EXPECT_FALSE(refusal->text.empty());
        }
    }
    // Where idle time cannot be told, waiting does not help, so the text has to name the way out.
    EXPECT_NE(idle_rule_refusal(on, std::nullopt, 0)->text.find("switch off idle-only"), std::string::npos);
}

TEST(IdleRule, GpuUtilisationFromNvidiaSmi) {
    // Blanks, a percent sign and a carriage return are tolerated, but a line that is no number, or
    // one above 100, makes the answer nullopt rather than a guess. The highest line wins: 3 and 87
    // give 87.
    struct Case {
        std::string output;
        std::optional<int> percent;
    } cases[] = {
        {"12\n", 12},
        {"3\n87\n", 87},  // the busiest card
        {" 100 %\r\n", 100},
        {"", std::nullopt},
        {"[N/A]\n", std::nullopt},
        {"NVIDIA GeForce RTX 4090, 24564, 551.86\n", std::nullopt},
        {"140\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_gpu_utilisation(c.output), c.percent) << c.output;

    // The real query, against a stand-in nvidia-smi that answers only it.
    fs::path dir = test_dir();
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    // Answers only when its first two arguments are exactly this query and exits with 9 otherwise,
    // so a change to the query shows up as a missing figure.
    write_tool(dir / "bin" / "nvidia-smi",
               "#!/bin/sh\n[ \"$1 $2\" = '--query-gpu=utilization.gpu --format=csv,noheader,nounits' ] || exit 9\n"
               "printf '7\\n64\\n'\n");
    // The script prints 7 and 64; the busier card counts.
    EXPECT_EQ(nvidia_smi_load()->utilisation(), 64);
    // A tool that fails must give nullopt and not 0, which would claim that the GPU is free.
    write_tool(dir / "bin" / "nvidia-smi", "#!/bin/sh\nexit 9\n");
    EXPECT_EQ(nvidia_smi_load()->utilisation(), std::nullopt);
}

TEST(ChunkHistoryTally, TodayMonthAndTheLastTen) {
    const std::int64_t now = 1'781'000'000;  // mid-June 2026, away from any month's edge in every zone
    ChunkHistory history;
    // Only the time, the outcome and the frame count matter to the tallies; the other fields are
    // filler.
    auto record = [](std::int64_t at, const char* outcome, std::uint64_t frames) {
        return ChunkRecord{"job", "0000", 1, 2, outcome, frames, 1.0, at, std::nullopt};
    };
    history.add(record(now - 90 * 86400, "ok", 50));  // another month
    history.add(record(now - 3 * 86400, "ok", 4));    // this month, another day
    history.add(record(now - 60, "ok", 2));
    history.add(record(now - 30, "failed", 0));
    history.add(record(now - 10, "abandoned", 0));
    // Failed and abandoned chunks appear in the recent list but not in the tallies, so of the
    // three chunks from the last minute only the "ok" one counts, with its 2 frames.
    EXPECT_EQ(history.today(now).chunks, 1u);
    EXPECT_EQ(history.today(now).frames, 2u);
    // The chunk of three days ago and today's: 4 + 2 = 6 frames. The 50 frames from 90 days back
    // lie in another month.
    EXPECT_EQ(history.month(now).chunks, 2u);
    EXPECT_EQ(history.month(now).frames, 6u);
    ASSERT_EQ(history.recent().size(), 5u);
    EXPECT_EQ(history.recent().front().outcome, "abandoned") << "newest first";

    // Makes 5 + 12 = 17 records, more than the recent list shows.
    for (int i = 0; i < 12; ++i) history.add(record(now - 5, "ok", 1));
    EXPECT_EQ(history.recent().size(), ChunkHistory::recent_count);
    // Keeps the newest recent_count records and folds the others into tallies by day, dropping
    // what belongs to an earlier month.
    history.prune(now);
    EXPECT_EQ(history.records().size(), ChunkHistory::recent_count) << "the rest live on as their days' tallies";
    for (const auto& day : history.earlier())
        EXPECT_EQ(day.month, platform::local_date(now).month) << "the older month goes";
    // 6 + 12 * 1 = 18 frames. Part of them now comes from records and part from day tallies, so
    // this also shows that pruning loses nothing and counts nothing twice.
    EXPECT_EQ(history.month(now).frames, 18u);

    // The JSON forms are compared, so the round trip is checked on the fields that are actually
    // stored.
    auto back = ChunkRecord::from_json(history.records().back().to_json());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->to_json(), history.records().back().to_json());
}

// Hosting for weeks keeps what the tallies and the recent list need, not every chunk: the history
// and the file it is kept in stay small, and the tallies come back from the file.
TEST(ChunkHistoryTally, StaysSmallHoweverManyChunksCame) {
    const std::int64_t now = 1'781'000'000;
    constexpr int chunks = 5000;  // one a minute for three and a half days
    ChunkHistory history;
    Tally today;
    Json every_record = Json::array();  // as older versions kept them
    for (int i = 0; i < chunks; ++i) {
        // The times climb towards now: the first chunk lies 4999 minutes back and the last falls
        // on now itself.
        const std::int64_t at = now - (chunks - 1 - i) * 60;
        // Every tenth chunk fails, 500 of 5000. That leaves 4500 good ones of 2 frames each, the
        // 9000 checked below.
        const bool ok = i % 10 != 9;
        ChunkRecord record{
            "job-" + std::to_string(i), "0000", 1, 2, ok ? "ok" : "failed", ok ? 2u : 0u, 1.0, at, std::nullopt};
        // Has to be taken before the record is moved into the history.
        every_record.push_back(record.to_json());
        history.add(std::move(record));
        // Pruned after each chunk and at that chunk's time, as a host that runs for days would do
        // it, so tallies are folded again and again across several midnights.
        history.prune(at);
        // How many of the chunks fall on the last day depends on the local time zone, so the
        // expected tally is counted here instead of being written down as a number.
        const auto day = platform::local_date(at), this_day = platform::local_date(now);
        if (ok && day.year == this_day.year && day.month == this_day.month && day.day == this_day.day) {
            ++today.chunks;
            today.frames += 2;
        }
    }
    EXPECT_LE(history.records().size(), ChunkHistory::recent_count);
    EXPECT_EQ(history.month(now).chunks, 4500u);
    EXPECT_EQ(history.month(now).frames, 9000u);
    EXPECT_EQ(history.today(now).chunks, today.chunks);
    EXPECT_EQ(history.today(now).frames, today.frames);
    ASSERT_EQ(history.recent().size(), ChunkHistory::recent_count);
    // Number 4999 is one of the failed chunks: it is missing from the tallies but still heads the
    // recent list.
    EXPECT_EQ(history.recent().front().jobId, "job-4999");

    HostingSettings settings;
    settings.history = history;
    const std::string file = settings.to_json().dump();
    // 16 KiB for 5000 chunks, which only works because days are stored as sums; a record for each
    // chunk would go far beyond it.
    EXPECT_LT(file.size(), 16u * 1024) << "the settings file is written after every chunk";
    auto back = HostingSettings::from_json(Json::parse(file));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->history.month(now).chunks, 4500u);
    EXPECT_EQ(back->history.today(now).frames, today.frames);
    EXPECT_EQ(back->history.recent().front().to_json(), history.recent().front().to_json());
    // Here the history is a plain array with a record for each chunk. Reading it must fold the
    // surplus into tallies at once and arrive at the same sums as the history that was pruned
    // along the way.
    auto old_file = HostingSettings::from_json(Json{{"consented", true}, {"history", every_record}});
    ASSERT_TRUE(old_file) << old_file.error();
    EXPECT_EQ(old_file->history.records().size(), ChunkHistory::recent_count);
    EXPECT_EQ(old_file->history.month(now).frames, 9000u);
    EXPECT_EQ(old_file->history.today(now).chunks, today.chunks);
    // Next month only its own chunks count.
    back->history.prune(now + 40 * 86400);
    // Forty days on is past the end of the month whatever its length, so the month's tally starts
    // again from 0.
    EXPECT_EQ(back->history.month(now + 40 * 86400).chunks, 0u);
    // The recent list is bounded by number and not by age, so it survives the change of month.
    EXPECT_EQ(back->history.recent().size(), ChunkHistory::recent_count);
}

// An idle source the test can set while the loop runs. Until set() is called it answers nullopt,
// like a session that cannot tell, and the headless tests rely on that.
class FakeIdle final : public IdleSource {
public:
    std::atomic<int> slow_ms{0};  // a session bus that answers late
    std::optional<std::chrono::milliseconds> idle_time() override {
        // Sleeps before taking the lock, so a slow answer does not hold up set() in the test's
        // thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
        std::lock_guard lock(mutex);
        return idle;
    }
    void set(std::optional<std::chrono::milliseconds> value) {
        std::lock_guard lock(mutex);
        idle = value;
    }

private:
    // Guards the optional, which the loop's threads read while the test replaces it.
    std::mutex mutex;
    std::optional<std::chrono::milliseconds> idle;
};

// Starts at 0 percent, so the GPU is free unless a test says otherwise.
class FakeGpu final : public GpuLoad {
public:
    std::atomic<int> percent{0};
    std::optional<int> utilisation() override { return percent.load(); }
};

// Starts on mains, so the battery rule stays out of the way until a test changes state.
class FakePower final : public PowerSource {
public:
    std::atomic<int> state{0};  // 0 mains, 1 battery, 2 cannot tell
    std::optional<bool> on_battery() override {
        if (state == 2) return std::nullopt;
        return state == 1;
    }
};

// The two parts are set one after the other, so the loop may see the new weekday with the old
// minute. A test has to choose changes whose halfway point gives the same answer as before.
class FakeClock final : public LocalClock {
public:
    std::atomic<int> weekday{0};
    std::atomic<int> minute{0};
    platform::LocalWeekTime now() override { return {weekday, minute}; }
};

// The loop as the window runs it: on its own thread, with every status change recorded.
struct WindowLoop {
    // The loop gets the same objects through RuleSources, so the test can change an answer while
    // the loop is running.
    std::shared_ptr<FakeIdle> idle = std::make_shared<FakeIdle>();
    std::shared_ptr<FakeGpu> gpu = std::make_shared<FakeGpu>();
    std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::mutex mutex;
    std::vector<HostingStatus> seen;
    std::vector<ChunkRecord> chunks;
    // Declared last and so destroyed first: its hooks write to seen and chunks under the mutex,
    // which must all still be there until the loop is gone.
    std::unique_ptr<SellerLoop> loop;

    WindowLoop(const Market& market, const fs::path& work, bool idle_only, SharingRules sharing = {}) {
        LoopSettings s;
        s.api = market.server.base();
        s.token = "t";
        s.work = work.string();
        // A beat every second, so that a change of the rules shows in the heartbeats soon enough
        // for the waits below.
        s.heartbeatSeconds = 1;
        s.idle = IdleRule{idle_only, 5, 40};
        s.sharing = std::move(sharing);
        // Asks for a closing "paused" beat when hosting is switched off, which several tests find
        // as the last one received.
        s.pausedBeatAtStop = true;
        LoopHooks hooks;
        // Called from the loop while the test looks at the list from its own thread, hence the
        // lock.
        hooks.status = [this](const HostingStatus& st) {
            std::lock_guard lock(mutex);
            seen.push_back(st);
        };
        hooks.chunk_done = [this](const ChunkRecord& r) {
            std::lock_guard lock(mutex);
            chunks.push_back(r);
        };
        loop = std::make_unique<SellerLoop>(std::move(s), RuleSources{idle, gpu, power, clock}, std::move(hooks));
    }
    // Searches the statuses reported so far instead of the current one, so a state that passed
    // quickly between two looks is still found.
    bool saw(const std::string& state) {
        std::lock_guard lock(mutex);
        for (const auto& st : seen)
            if (state_text(st.state) == state) return true;
        return false;
    }
};

// The status word of each heartbeat, in the order in which the server recorded them.
std::vector<std::string> beat_states(const Market& market) {
    std::vector<std::string> out;
    for (const auto& r : market.server.requests_to("POST", "/sellers/heartbeat"))
        out.push_back(Json::parse(r.body)["status"].get<std::string>());
    return out;
}

TEST(WindowSellerLoop, PausedUntilIdleThenRendersAndTellsItsStatus) {
    Machine machine;
    Market market;
    WindowLoop w(market, machine.dir / "work", true);
    // Thirty seconds is short of the five minutes the rule asks for.
    w.idle->set(std::chrono::seconds(30));
    // With an idle answer that takes 700 ms, a beat sent without waiting for the rules would go
    // out as "online". The check on the first beat below depends on this delay.
    w.idle->slow_ms = 700;
    w.loop->start();
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Paused; }));
    EXPECT_EQ(w.loop->status().reason, "in-use");
    w.idle->slow_ms = 0;
    ASSERT_TRUE(wait_for([&] { return !beat_states(market).empty(); }));
    EXPECT_EQ(beat_states(market).front(), "paused") << "the first beat already follows the rules";
    EXPECT_EQ(market.polls, 0) << "no work is asked for while the machine is in use";

    // The GPU has to become busy before the user goes idle. The other way round the loop could
    // find the machine idle with the GPU at 0 percent and take the chunk at once.
    w.gpu->percent = 90;
    w.idle->set(std::chrono::minutes(6));
    ASSERT_TRUE(wait_for([&] { return w.loop->status().reason == "gpu-busy"; }));
    EXPECT_EQ(market.polls, 0);

    // Both conditions now hold, and the loop must notice it by itself and ask for work.
    w.gpu->percent = 5;
    ASSERT_TRUE(wait_for([&] { return w.loop->status().today.chunks == 1; }));
    // Kept as a copy: the JSON checks at the end look at the status from before the stop.
    auto st = w.loop->status();
    EXPECT_EQ(st.today.frames, 2u);
    EXPECT_EQ(st.month.chunks, 1u);
    ASSERT_EQ(st.recent.size(), 1u);
    EXPECT_EQ(st.recent[0].outcome, "ok");
    EXPECT_EQ(st.recent[0].jobId, "job-1");
    EXPECT_TRUE(w.saw("rendering"));
    // The market has no second chunk, so after the render the loop settles down to wait for work,
    // and the beats turn to "online".
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Waiting; }));
    ASSERT_TRUE(wait_for([&] { return !beat_states(market).empty() && beat_states(market).back() == "online"; }));

    // True means that the loop ended within the time granted. Only then are the final state and
    // the last beat settled.
    EXPECT_TRUE(w.loop->stop(std::chrono::seconds(15)));
    EXPECT_EQ(w.loop->status().state, HostingState::Off);
    EXPECT_EQ(beat_states(market).back(), "paused") << "switching off says paused";
    auto json = st.to_json();
    EXPECT_EQ(json["recent"][0]["frames"], 2);
    EXPECT_EQ(json["today"]["chunks"], 1);
}

TEST(SellerLoop, WithoutASandboxTakesNoChunkAndSaysWhy) {
    Machine machine;
    // No Docker engine and no bubblewrap on PATH; a Blender is there, but never outside a sandbox.
    ScopedEnv path("PATH", (machine.dir / "bin").string());
    // The docker command can be found, but its version call fails, as when no engine is running.
    // The PATH above leaves out the system folders, so a bwrap installed on this machine is not
    // found either.
    ScopedEnv version_exit("FAKE_DOCKER_VERSION_EXIT", "1");
    // Names an executable that exists, so the refusal cannot be put down to a missing Blender.
    ScopedEnv blender("VELOTRIX_BLENDER", (machine.dir / "bin" / "docker").string());
    // Cleared so that a value in the developer's own environment cannot change the outcome.
    ScopedEnv dev("VELOTRIX_DEV_UNSANDBOXED_RENDER", std::nullopt);
    Market market;
    auto run =
        run_loop({"seller", "--api", market.server.base(), "--token", "t", "--work", machine.dir.string(), "--once"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("seller: Hosting renders strangers' scenes only in a sandbox, and none can be set up here: "
                           "no Docker engine answers and bubblewrap (bwrap) is not installed."),
              std::string::npos)
        << run.err;
    // The refusal comes before the first contact: this machine is not even registered, so the
    // marketplace cannot count on it.
    EXPECT_EQ(market.polls, 0);
    EXPECT_TRUE(market.server.requests_to("POST", "/sellers/register").empty());
}

TEST(WindowSellerLoop, PausesWhileItsRendererIsGoneAndNeverSwitches) {
    Machine machine;
    const fs::path gone = machine.dir / "docker-stopped";
    std::string docker = fake_docker_script;
    // Adds a line right after the script's first one: as long as the file `gone` exists, "docker
    // version" exits with 1. The test can thus stop and restart the engine by creating and
    // removing a file.
    docker.insert(docker.find('\n') + 1, "[ \"$1\" = version ] && [ -e '" + gone.string() + "' ] && exit 1\n");
    write_tool(machine.dir / "bin" / "docker", docker);
    // The fake worker writes its arguments here, so the file's presence proves that the chunk went
    // through docker.
    ScopedEnv record("FAKE_DOCKER_RECORD", (machine.dir / "docker-args").string());
    // A Blender the loop could switch to, and must not.
    write_tool(machine.dir / "bin" / "blender-fake",
               "#!/bin/sh\ntouch '" + (machine.dir / "blender-ran").string() + "'\n");
    ScopedEnv blender("VELOTRIX_BLENDER", (machine.dir / "bin" / "blender-fake").string());
    Market market;
    // No work yet, so that the loop is seen waiting with a good renderer before the engine goes
    // away.
    market.assignments_left = false;
    WindowLoop w(market, machine.dir / "work", false);
    w.loop->start();
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Waiting; }));

    write_file(gone, "");
    ASSERT_TRUE(wait_for([&] { return w.loop->status().reason == "renderer-gone"; }));
    auto st = w.loop->status();
    EXPECT_EQ(st.state, HostingState::Paused);
    EXPECT_NE(st.message.value_or("").find("the Docker engine no longer answers"), std::string::npos);
    EXPECT_TRUE(st.pausedHeartbeat);
    // The count is taken once the pause is in force. Work is then put on offer for three seconds,
    // and a single further poll would show that the loop still asks.
    const int polls = market.polls;
    market.assignments_left = true;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(market.polls, polls) << "no work is asked for while the renderer is gone";

    fs::remove(gone);
    // The loop comes out of this pause without a restart, and takes the chunk that has been on
    // offer since.
    ASSERT_TRUE(wait_for([&] { return w.loop->status().today.chunks == 1; }));
    EXPECT_TRUE(fs::exists(machine.dir / "docker-args")) << "the chunk rendered in the worker";
    EXPECT_FALSE(fs::exists(machine.dir / "blender-ran"));
    EXPECT_TRUE(w.loop->stop(std::chrono::seconds(15)));
}

TEST(WindowSellerLoop, AChunkInHandGoesOnWhenTheUserComesBackButNoNewOneStarts) {
    Machine machine;
    std::string slow = fake_docker_script;
    // Puts a pause of six seconds in front of the nine characters "n=$start\n", so there is time
    // to change the rules during the render. If the script lost that line, find would give npos
    // and replace would throw, so the test cannot pass without the delay.
    slow.replace(slow.find("n=$start\n"), 9, "sleep 6\nn=$start\n");
    write_tool(machine.dir / "bin" / "docker", slow);
    Market market;
    WindowLoop w(market, machine.dir / "work", true);
    w.idle->set(std::chrono::minutes(10));
    w.loop->start();
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Rendering; }));
    w.gpu->percent = 95;  // the chunk's own render: no reason to pause
    // Long enough for a few beats and rule checks, yet short enough to leave over three of the six
    // seconds for the user's return.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(w.loop->status().pausedHeartbeat) << "the chunk's own GPU load paused the machine";
    w.idle->set(std::chrono::seconds(1));  // back at the keyboard
    // The heartbeat pauses while the render still runs: the flag follows the rules, and the chunk
    // in hand is not touched.
    ASSERT_TRUE(wait_for([&] { return w.loop->status().pausedHeartbeat; }));
    ASSERT_TRUE(wait_for([&] { return !beat_states(market).empty() && beat_states(market).back() == "paused"; }));
    ASSERT_TRUE(wait_for([&] { return w.loop->status().today.chunks == 1; }));
    EXPECT_EQ(w.loop->status().recent.at(0).outcome, "ok");
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Paused; }));
    // The single poll is the one that brought the chunk. Afterwards the loop pauses without asking
    // again.
    EXPECT_EQ(market.polls, 1) << "no new work after the chunk";
    w.loop->stop(std::chrono::seconds(15));
}

// The hours and the battery keep new work away as the idle rule does, and the status names the
// rule; the chunk in hand goes on and renders only on the cards shared.
TEST(WindowSellerLoop, OutsideTheHoursOrOnBatteryNoNewChunkStartsAndTheStatusSaysWhy) {
    Machine machine;
    std::string slow = fake_docker_script;
    // Four seconds of render, enough to pull the plug in the middle.
    slow.replace(slow.find("n=$start\n"), 9, "sleep 4\nn=$start\n");
    write_tool(machine.dir / "bin" / "docker", slow);
    ScopedEnv record("FAKE_DOCKER_RECORD", (machine.dir / "docker-args").string());
    Market market;
    SharingRules rules;
    // Runs from Monday 22:00 to Tuesday 02:00, so the test can enter the span on a day that has
    // none of its own.
    rules.schedule = *parse_schedule("mon 22:00-02:00");
    rules.gpus = {0, 2};
    WindowLoop w(market, machine.dir / "work", false, rules);
    // Monday noon, ten hours before the span opens.
    w.clock->weekday = 0;
    w.clock->minute = 12 * 60;
    w.loop->start();
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Paused; }));
    auto st = w.loop->status();
    EXPECT_EQ(st.reason, "outside-hours");
    EXPECT_EQ(st.message, "Paused: outside the sharing hours");
    EXPECT_TRUE(st.pausedHeartbeat);
    EXPECT_EQ(market.polls, 0);

    // Between these two stores the loop may see Tuesday 12:00, which is outside the hours too, so
    // no chunk can start early.
    w.clock->weekday = 1;  // Tuesday 01:00: Monday night's span
    w.clock->minute = 60;
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Rendering; }));
    w.power->state = 1;  // unplugged mid-chunk
    ASSERT_TRUE(wait_for([&] { return w.loop->status().pausedHeartbeat; }));
    EXPECT_EQ(w.loop->status().state, HostingState::Rendering) << "the chunk in hand goes on";
    ASSERT_TRUE(wait_for([&] { return w.loop->status().today.chunks == 1; }));
    // The chunk is over and the market's hour is still within the span, so the battery is the only
    // rule left to name.
    ASSERT_TRUE(wait_for([&] { return w.loop->status().reason == std::optional<std::string>("on-battery"); }));
    EXPECT_EQ(w.loop->status().state, HostingState::Paused);
    EXPECT_EQ(w.loop->status().message, "Paused: on battery");
    EXPECT_EQ(market.polls, 1) << "no new work on battery";
    const std::string args = read_file(machine.dir / "docker-args");
    // The quotes are part of the argument. Docker splits the value of --gpus at commas, so without
    // them "0,2" would be taken apart and the second card lost from the device list.
    EXPECT_NE(args.find("--gpus\n\"device=0,2\"\n"), std::string::npos) << args;

    w.power->state = 2;  // the power source falls silent: taken as mains
    // The pause is lifted, and since the only chunk has been rendered the loop goes back to
    // waiting.
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Waiting; }));
    w.loop->stop(std::chrono::seconds(15));
}

TEST(WindowSellerLoop, SwitchingOffAbandonsTheChunkAndLeavesOtherChildrenRunning) {
    Machine machine;
    Market market;
    ScopedEnv slow("FAKE_DOCKER_SLEEP", "60");
    // A child of another command, started on another thread.
    platform::ProcessOptions other;
    // Started by the test and not by the loop, so it would die as well if the stop ended every
    // child of this process instead of just the render.
    other.argv = {"sleep", "60"};
    auto bystander = platform::Process::start(other);
    ASSERT_TRUE(bystander);
    WindowLoop w(market, machine.dir / "work", false);
    w.loop->start();
    ASSERT_TRUE(wait_for([&] { return market.server.requests_to("PUT", "/jobs/job-1/chunks/0004").size() >= 1; }));
    // The server hearing of the chunk and the status saying so are separate events, so both are
    // waited for before the stop.
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Rendering; }));
    auto stop_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(w.loop->stop(std::chrono::seconds(15)));
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(8)) << "the stop waited for the render";
    // By now the state has moved on; only the recorded list can still show that it passed through
    // "stopping".
    EXPECT_TRUE(w.saw("stopping"));
    // The window is told of the abandoned chunk through chunk_done, although the marketplace is
    // not. With the loop ended, nothing adds to the list any more and it can be read without the
    // lock.
    ASSERT_EQ(w.chunks.size(), 1u);
    EXPECT_EQ(w.chunks[0].outcome, "abandoned");
    EXPECT_EQ(market.server.requests_to("PUT", "/jobs/job-1/chunks/0004").size(), 1u)
        << "an abandoned chunk is not reported";
    EXPECT_EQ(beat_states(market).back(), "paused");
    // No exit status yet means that the child is still running.
    EXPECT_FALSE(bystander->try_wait().has_value()) << "another command's child was ended";
    // It has done its part, and would otherwise sleep on for the rest of its minute.
    bystander->kill();
}

TEST(WindowSellerLoop, RefusedPollsTellTheMachineWasRemovedFromWork) {
    Machine machine;
    Market market;
    // The marketplace's way of saying that this machine may no longer take work; the loop must
    // tell it apart from an ordinary fault.
    market.poll_status = 403;
    WindowLoop w(market, machine.dir / "work", false);
    w.loop->start();
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Error; }));
    auto st = w.loop->status();
    EXPECT_TRUE(st.removed);
    EXPECT_NE(st.message.value_or("").find("403 Forbidden"), std::string::npos);
    market.poll_status = 503;  // a passing fault is an error, not a removal
    // The error state does not end the loop: it polls again after its wait, and the new answer
    // decides afresh whether the machine counts as removed.
    ASSERT_TRUE(wait_for([&] { return w.loop->status().state == HostingState::Error && !w.loop->status().removed; }));
    w.loop->stop(std::chrono::seconds(15));
}

// The rules the window keeps for an account apply to the headless loop too: here idle-only, where
// the session cannot tell.
TEST(SellerLoop, AnAccountsKeptRulesApplyHeadless) {
    Machine machine;
    Market market;
    // Leads app_data_dir() into the test's folder, so no real settings are read or overwritten. It
    // has to be set before account_file is asked for the path.
    ScopedEnv data("XDG_DATA_HOME", (machine.dir / "data").string());
    write_file(platform::account_file(platform::app_data_dir(), "dave", "hosting.json").value(),
               R"({"idleOnly":true,"idleMinutes":3})");
    std::vector<std::string> args = {
        "seller",    "--api", market.server.base(), "--token", "t", "--work", (machine.dir / "work").string(), "--once",
        "--account", "dave"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStderr();
    // The idle source was never set, so it answers nullopt. With idle-only taken from the
    // account's settings, that has to stop the loop from asking for work.
    int status = run_seller_loop(static_cast<int>(argv.size()), argv.data(), std::make_shared<FakeIdle>(),
                                 std::make_shared<FakeGpu>());
    std::string err = ::testing::internal::GetCapturedStderr();
    // A rule that keeps work away is no failure: with --once the run ends with 0 at the first
    // moment it may not take a chunk.
    EXPECT_EQ(status, 0);
    EXPECT_NE(err.find("cannot tell whether the machine is idle"), std::string::npos) << err;
    EXPECT_EQ(market.polls, 0);
    // An account id that would lead out of the data folder is refused as bad usage, with status 2.
    EXPECT_EQ(run_loop({"seller", "--token", "t", "--work", "w", "--account", "../eve"}).status, 2);
}

TEST(SellerLoop, IdleOnlyTakesNoWorkWhereTheSessionCannotTell) {
    Machine machine;
    Market market;
    // The same refusal as with the account's settings above, this time through the --idle-only
    // flag alone.
    std::vector<std::string> args = {
        "seller",      "--api", market.server.base(), "--token", "t", "--work", (machine.dir / "work").string(),
        "--idle-only", "--once"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStderr();
    int status = run_seller_loop(static_cast<int>(argv.size()), argv.data(), std::make_shared<FakeIdle>(),
                                 std::make_shared<FakeGpu>());
    std::string err = ::testing::internal::GetCapturedStderr();
    // Refusing work under the rule is a normal end of a --once run, and the reason goes to
    // standard error.
    EXPECT_EQ(status, 0);
    EXPECT_NE(err.find("cannot tell whether the machine is idle"), std::string::npos) << err;
    EXPECT_EQ(market.polls, 0);
    // 0 is one below the lowest value allowed. It is refused while parsing, so this call needs
    // neither a server nor fake sources.
    EXPECT_NE(
        run_loop({"seller", "--token", "t", "--work", "w", "--idle-minutes", "0"}).err.find("--idle-minutes needs"),
        std::string::npos);
}

}  // namespace
}  // namespace velotrix::seller
