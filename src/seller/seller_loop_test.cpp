#include "seller/seller_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "common/json.hpp"
#include "seller/test_support.hpp"

namespace velotrix::seller {
namespace {

using namespace velotrix::seller::testing;
using json::Json;

// The marketplace stand-in as the seller loop sees it: one assignment, then no more work.
struct Market {
    std::atomic<int> polls{0};
    int poll_status = 0;  // when set, every poll answers this status
    bool assignments_left = true;
    LoopbackServer server{[this](const Recorded& r, httplib::Response& res) { respond(r, res); }};

    void respond(const Recorded& r, httplib::Response& res) {
        if (r.path == "/sellers/register") {
            res.status = 201;
            res.set_content(R"({"ok":true,"sellerId":"seller_1"})", "application/json");
        } else if (r.path == "/sellers/heartbeat") {
            res.set_content(R"({"ok":true})", "application/json");
        } else if (r.path == "/sellers/assignments/next") {
            ++polls;
            if (poll_status) {
                res.status = poll_status;
                return;
            }
            if (!assignments_left) {
                res.status = 204;
                return;
            }
            assignments_left = false;
            res.set_content(
                R"({"assignment":{"jobId":"job-1","chunkSk":"0004","chunkId":"c","unitStart":1,"unitEnd":2,)"
                R"("dispatchToken":"dt-secret"},"sceneName":"scene.blend"})",
                "application/json");
        } else if (r.path == "/storage/download-url") {
            res.set_content(Json{{"url", server.base() + "/blobs/scene"}}.dump(), "application/json");
        } else if (r.path == "/storage/upload-url") {
            res.set_content(
                Json{{"url", server.base() + "/blobs/out/" + Json::parse(r.body)["name"].get<std::string>()}}.dump(),
                "application/json");
        } else if (r.path == "/blobs/scene") {
            res.set_content("scene", "application/octet-stream");
        }
    }
};

// Fake GPU and worker tools first on PATH.
struct Machine {
    fs::path dir = test_dir();
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    Machine() {
        write_tool(dir / "bin" / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 4090, 24564, 551.86'\n");
        write_tool(dir / "bin" / "docker", fake_docker_script);
    }
};

struct Run {
    int status;
    std::string out;
    std::string err;
};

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
    EXPECT_EQ((run.out + run.err).find("secret"), std::string::npos);
    EXPECT_EQ(market.polls, 2);
    EXPECT_EQ(market.server.requests_to("POST", "/sellers/register").size(), 1u);
    auto beats = market.server.requests_to("POST", "/sellers/heartbeat");
    ASSERT_GE(beats.size(), 1u);
    EXPECT_EQ(beats[0].authorization, "Bearer tok-secret");
    EXPECT_EQ(market.server.requests_to("PUT", "/blobs/out/").size(), 2u);
    for (const auto& poll : market.server.requests_to("GET", "/sellers/assignments/next"))
        EXPECT_EQ(poll.authorization, "Bearer tok-secret");
}

TEST(SellerLoop, RefusedPollEndsAOneShotRun) {
    Machine machine;
    Market market;
    market.poll_status = 409;
    auto run =
        run_loop({"seller", "--api", market.server.base(), "--token", "t", "--work", machine.dir.string(), "--once"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("/sellers/assignments/next -> 409 Conflict"), std::string::npos) << run.err;
}

TEST(SellerLoop, Usage) {
    ScopedEnv no_token("VELOTRIX_TOKEN", std::nullopt);
    for (auto args : std::vector<std::vector<std::string>>{{"seller", "--work", "w"},
                                                           {"seller", "--token", "t"},
                                                           {"seller", "--token", "t", "--work"},
                                                           {"seller", "--token", "t", "--work", "w", "--bogus"}}) {
        auto run = run_loop(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("usage: velotrix seller --api URL --work DIR [--token -] [--once]"), std::string::npos)
            << run.err;
    }
    for (const char* help : {"--help", "-h"}) {
        auto run = run_loop({"seller", help});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("VELOTRIX_TOKEN"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("visible to every user of this machine"), std::string::npos) << run.out;
    }
}

// Standard input of the loop replaced by a pipe holding the given text, for one scope.
class ScopedStdin {
public:
    explicit ScopedStdin(const std::string& text) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        saved_ = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        std::clearerr(stdin);
        std::cin.clear();
    }
    ~ScopedStdin() {
        ::dup2(saved_, 0);
        ::close(saved_);
        std::clearerr(stdin);
        std::cin.clear();
    }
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
        market.assignments_left = false;
        ScopedEnv env("VELOTRIX_TOKEN", c.env);
        ScopedStdin input(c.input);
        std::vector<std::string> args = {"seller", "--api", market.server.base(), "--work", machine.dir.string(),
                                         "--once"};
        args.insert(args.end(), c.token_args.begin(), c.token_args.end());
        auto run = run_loop(args);
        if (c.bearer.empty()) {
            EXPECT_EQ(run.status, 2);
            EXPECT_TRUE(market.server.requests().empty());
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        auto polls = market.server.requests_to("GET", "/sellers/assignments/next");
        ASSERT_EQ(polls.size(), 1u);
        EXPECT_EQ(polls[0].authorization, c.bearer);
        EXPECT_EQ((run.out + run.err).find("tok-"), std::string::npos);
    }
}

TEST(SellerLoop, StopsOnSigterm) {
    Machine machine;
    Market market;
    market.assignments_left = false;
    std::atomic<int> status{-1};
    std::vector<std::string> args = {"seller", "--api",  market.server.base(), "--token",
                                     "t",      "--work", machine.dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    std::thread loop([&] { status = run_seller_loop(static_cast<int>(argv.size()), argv.data()); });
    for (int i = 0; i < 600 && market.polls < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGTERM);
    loop.join();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("seller stopped"), std::string::npos) << out;
}

}  // namespace
}  // namespace velotrix::seller
