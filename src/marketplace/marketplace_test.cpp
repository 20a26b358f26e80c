#include "marketplace/marketplace.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace velotrix::marketplace {
namespace {

class FakeMarket : public ::testing::Test {
protected:
    void SetUp() override {
        server.Get("/jobs/j1", [this](const httplib::Request& req, httplib::Response& res) {
            last_auth = req.get_header_value("authorization");
            res.set_content(R"({"id":"j1","n":1})", "application/json");
        });
        server.Post("/jobs", [this](const httplib::Request& req, httplib::Response& res) {
            last_body = req.body;
            res.status = 403;
            res.set_content(R"({"error": "no credits"})", "application/json");
        });
        server.Get("/deep", [](const httplib::Request& req, httplib::Response& res) {
            res.status = req.has_param("fail") ? 500 : 200;
            res.set_content(std::string(200000, '[') + std::string(200000, ']'), "application/json");
        });
        server.Get("/long-refusal", [](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            res.set_content("\"" + std::string(5 << 20, 'x') + "\"", "application/json");
        });
        server.Get("/html",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        server.stop();
        thread.join();
    }
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string base, last_auth, last_body;
};

TEST_F(FakeMarket, JoinsBaseAndSendsBearer) {
    EXPECT_EQ(join_url("https://api.x//", "/jobs"), "https://api.x/jobs");
    for (const auto& b : {base, base + "/", base + "//"}) {
        auto r = api_get_json(b, "/jobs/j1", "tok");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["id"], "j1");
        EXPECT_EQ(last_auth, "Bearer tok");
    }
}

TEST_F(FakeMarket, RefusalAndDecodeFailureTexts) {
    auto refused = api_post_json(base, "/jobs", "tok", Json{{"kind", "render"}, {"frameStart", 1}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), R"(/jobs -> 403 Forbidden: {"error":"no credits"})");
    EXPECT_EQ(last_body, R"({"kind":"render","frameStart":1})");

    auto html = api_get_json(base, "/html", "tok");
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().starts_with("error decoding response body")) << html.error();

    auto missing = api_get_json(base, "/nothing", "tok");  // 404 with an empty body: not JSON
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("error decoding response body")) << missing.error();
}

// What a hostile or broken server answers must neither end the program nor flood an error text.
TEST_F(FakeMarket, HostileAnswersAreRefusedWithBoundedTexts) {
    for (const auto* path : {"/deep", "/deep?fail=1"}) {
        auto r = api_get_json(base, path, "tok");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("error decoding response body")) << r.error().substr(0, 200);
        EXPECT_LT(r.error().size(), 512u);
    }
    auto refused = api_get_json(base, "/long-refusal", "tok");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("/long-refusal -> 400 Bad Request: \"xxx"))
        << refused.error().substr(0, 80);
    EXPECT_LT(refused.error().size(), 2048u);
}

TEST(TransientFailure, TellsPassingFaultsFromRefusals) {
    const struct {
        const char* text;
        bool passing;
    } cases[] = {
        {"/jobs/x -> 503 Service Unavailable: {}", true},
        {"/jobs/x -> 429 Too Many Requests: {}", true},
        {"/jobs/x -> 404 Not Found: {\"error\":\"no\"}", false},
        {"-> 500 Internal Server Error", true},
        {"-> 409 Conflict", false},
        {"GET 502 Bad Gateway", true},
        {"GET 403 Forbidden", false},
        {"PUT 400 Bad Request", false},
        {"operation timed out: Operation timed out after 400 milliseconds", true},
        {"error sending request for url (http://x/): Connection reset by peer", true},
        {"error decoding response body: syntax error", true},
        {"GET 4031 odd", true},  // not a status: the client's own text
    };
    for (const auto& c : cases) EXPECT_EQ(transient_failure(c.text), c.passing) << c.text;
}

}  // namespace
}  // namespace velotrix::marketplace
