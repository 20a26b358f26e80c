#include "shell/window/loopback_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace velotrix::window {
namespace {

struct Bridge {
    std::atomic<int> commands{0};
    std::unique_ptr<LoopbackBridge> bridge;
    std::string host;
    int port = 0;

    explicit Bridge(std::string start_path = "/") {
        LoopbackBridgeHandlers handlers;
        handlers.start_path = std::move(start_path);
        handlers.asset = [](const std::string& path) -> std::expected<ServedAsset, std::string> {
            if (path == "/" || path == "/index.html")
                return ServedAsset{"index.html", "text/html; charset=utf-8",
                                   "<html><head><title>t</title></head></html>"};
            return std::unexpected(std::string("no such page"));
        };
        handlers.message = [this](std::string text, std::function<void(std::string)> reply) {
            ++commands;
            reply(R"({"ok":true,"value":)" + text + "}");
        };
        auto started = LoopbackBridge::start(std::move(handlers));
        if (!started) throw std::runtime_error(started.error());
        bridge = std::move(*started);
        host = bridge->origin().substr(std::string("http://").size());
        port = std::stoi(host.substr(host.find(':') + 1));
    }

    httplib::Result send(const std::string& method, const std::string& path, const httplib::Headers& headers,
                         const std::string& body = "", const std::string& type = "application/json") {
        httplib::Client client("127.0.0.1", port);
        if (method == "GET") return client.Get(path, headers);
        return client.Post(path, headers, body, type);
    }

    // The launch, as the browser makes it; answers the session cookie.
    std::string launch() {
        std::string url = bridge->launch_url();
        auto res = send("GET", url.substr(url.find("/launch")), {{"Host", host}});
        if (!res || res->status != 200) return {};
        std::string set = res->get_header_value("Set-Cookie");
        return set.substr(0, set.find(';'));
    }
};

TEST(LoopbackBridge, TheLaunchCodeBuysOneHttpOnlyStrictCookieOnce) {
    Bridge b;
    std::string url = b.bridge->launch_url();
    std::string path = url.substr(url.find("/launch"));

    auto wrong = b.send("GET", "/launch?code=" + std::string(64, '0'), {{"Host", b.host}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);

    auto first = b.send("GET", path, {{"Host", b.host}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_NE(first->body.find("http-equiv=\"refresh\" content=\"0;url=/\""), std::string::npos) << first->body;
    std::string cookie = first->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;

    auto again = b.send("GET", path, {{"Host", b.host}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 403) << "a launch code works once";
}

TEST(LoopbackBridge, TheLaunchMovesOnOnlyToAPathOfOurOwn) {
    const std::pair<std::string, std::string> cases[] = {
        {"/bench.html?first", "/bench.html?first"},
        {"//evil.example/", "/"},
        {"http://evil.example/", "/"},
        {"/\"><script>alert(1)</script>", "/"},
        {"", "/"},
    };
    for (const auto& [start, expected] : cases) {
        Bridge b(start);
        std::string url = b.bridge->launch_url();
        auto res = b.send("GET", url.substr(url.find("/launch")), {{"Host", b.host}});
        ASSERT_TRUE(res) << start;
        EXPECT_NE(res->body.find("content=\"0;url=" + expected + "\""), std::string::npos)
            << start << ": " << res->body;
    }
}

TEST(LoopbackBridge, OnlyOurOwnPageWithItsCookieReachesACommand) {
    Bridge b;
    std::string cookie = b.launch();
    ASSERT_FALSE(cookie.empty());
    const std::string own = "http://" + b.host;
    const std::string message = R"({"kind":"invoke","name":"estimate_earnings","args":{}})";
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string type;
        int status;
        bool reaches_command;
    };
    const std::vector<Case> cases = {
        {"no cookie", "POST", "/bridge", {{"Host", b.host}, {"Origin", own}}, "application/json", 403, false},
        {"wrong cookie",
         "POST",
         "/bridge",
         {{"Host", b.host}, {"Origin", own}, {"Cookie", "velotrix_session=" + std::string(64, 'a')}},
         "application/json",
         403,
         false},
        {"foreign Host (rebinding)",
         "POST",
         "/bridge",
         {{"Host", "evil.example:" + std::to_string(b.port)}, {"Origin", own}, {"Cookie", cookie}},
         "application/json",
         403,
         false},
        {"localhost is not our Host",
         "GET",
         "/",
         {{"Host", "localhost:" + std::to_string(b.port)}, {"Cookie", cookie}},
         "",
         403,
         false},
        {"foreign Origin",
         "POST",
         "/bridge",
         {{"Host", b.host}, {"Origin", "https://evil.example"}, {"Cookie", cookie}},
         "application/json",
         403,
         false},
        {"no Origin on a bridge call",
         "POST",
         "/bridge",
         {{"Host", b.host}, {"Cookie", cookie}},
         "application/json",
         403,
         false},
        {"cross-site form post",
         "POST",
         "/bridge",
         {{"Host", b.host}, {"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
         "application/x-www-form-urlencoded",
         403,
         false},
        {"form post with the cookie",
         "POST",
         "/bridge",
         {{"Host", b.host}, {"Origin", own}, {"Cookie", cookie}},
         "text/plain",
         403,
         false},
        {"cross-site page load",
         "GET",
         "/",
         {{"Host", b.host}, {"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}},
         "",
         403,
         false},
        {"page without the cookie", "GET", "/", {{"Host", b.host}}, "", 403, false},
        {"bridge script without the cookie", "GET", "/velotrix-bridge.js", {{"Host", b.host}}, "", 403, false},
        {"events without the cookie", "GET", "/bridge/events", {{"Host", b.host}}, "", 403, false},
        {"a reload the user made",
         "GET",
         "/",
         {{"Host", b.host}, {"Cookie", cookie}, {"Sec-Fetch-Site", "none"}},
         "",
         200,
         false},
        {"page with the cookie", "GET", "/", {{"Host", b.host}, {"Cookie", cookie}}, "", 200, false},
        {"our page's call",
         "POST",
         "/bridge",
         {{"Host", b.host}, {"Origin", own}, {"Cookie", "other=1; " + cookie}, {"Sec-Fetch-Site", "same-origin"}},
         "application/json",
         200,
         true},
    };
    for (const auto& c : cases) {
        int before = b.commands.load();
        auto res = b.send(c.method, c.path, c.headers, c.method == "POST" ? message : "", c.type);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        EXPECT_EQ(b.commands.load() - before, c.reaches_command ? 1 : 0) << c.what;
        if (c.status == 200 && c.method == "POST") {
            EXPECT_EQ(res->body, R"({"ok":true,"value":)" + message + "}");
        }
        if (c.status == 200 && c.method == "GET") {
            EXPECT_NE(res->body.find("<head><script src=\"/velotrix-bridge.js\"></script><title>"), std::string::npos)
                << "the bridge script runs before the page's own";
        }
    }
}

TEST(LoopbackBridge, EventsReachTheOpenStreamAndStopEndsIt) {
    Bridge b;
    std::string cookie = b.launch();
    std::mutex mutex;
    std::string received;
    auto has_event = [&] {
        std::lock_guard lock(mutex);
        return received.find("data: ") != std::string::npos;
    };
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", b.port);
        client.Get("/bridge/events", {{"Host", b.host}, {"Cookie", cookie}}, [&](const char* data, std::size_t size) {
            std::lock_guard lock(mutex);
            received.append(data, size);
            return received.find("\n\n", received.find("data: ")) == std::string::npos;
        });
    });
    // The stream registers before its first byte; emit until the reader has it.
    for (int i = 0; i < 250 && !has_event(); ++i) {
        b.bridge->emit("render-progress", {{"done", 3}});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    b.bridge->stop();
    reader.join();
    EXPECT_NE(received.find(R"(data: {"event":"render-progress","payload":{"done":3}})"), std::string::npos)
        << received;
}

}  // namespace
}  // namespace velotrix::window
