/*
 * Checks request building, answer decoding and failure kinds against an HTTP server in the same
 * process. FakeMarket starts the server on a thread for each of its tests, some handlers record
 * what arrived, and the tests call the API functions with its base URL, then compare records,
 * texts and kinds. The table of passing and lasting failures needs no server and builds its cases
 * directly.
 */
#include "marketplace/marketplace.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace velotrix::marketplace {
namespace {

// The handlers write last_auth and last_body on the server's side; a test reads them only after
// its call has returned, by when the handler has stored them.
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
        // Balanced arrays nested 200000 deep are well-formed JSON, so it is the depth that gets
        // them refused. The fail parameter sends the same body with a 500, so that both status
        // branches for an undecodable body in api_json are run.
        server.Get("/deep", [](const httplib::Request& req, httplib::Response& res) {
            res.status = req.has_param("fail") ? 500 : 200;
            res.set_content(std::string(200000, '[') + std::string(200000, ']'), "application/json");
        });
        // The body is valid JSON, one string of 5 << 20 = 5242880 characters, so it decodes and
        // its full length reaches the step that quotes the refusal.
        server.Get("/long-refusal", [](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            res.set_content("\"" + std::string(5 << 20, 'x') + "\"", "application/json");
        });
        server.Get("/html",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); });
        // The system picks a free port, so test runs side by side do not collide. Binding comes
        // before the thread starts because base needs the number.
        port = server.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until the server is stopped, hence the thread; the loop after
        // it holds the test back until the server is running.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        // The stop must come first: it makes listen_after_bind return, and without it the join
        // would wait forever.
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
    // Bases with zero, one and two trailing slashes must all reach the same route.
    for (const auto& b : {base, base + "/", base + "//"}) {
        auto r = api_get_json(b, "/jobs/j1", "tok");
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ((*r)["id"], "j1");
        EXPECT_EQ(last_auth, "Bearer tok");
    }
}

TEST_F(FakeMarket, RefusalAndDecodeFailureTexts) {
    auto refused = api_post_json(base, "/jobs", "tok", Json{{"kind", "render"}, {"frameStart", 1}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, R"(/jobs -> 403 Forbidden: {"error":"no credits"})");
    // "kind" before "frameStart" is not alphabetical, so this also pins that keys are sent in the
    // order they were given.
    EXPECT_EQ(last_body, R"({"kind":"render","frameStart":1})");

    auto html = api_get_json(base, "/html", "tok");
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().text.starts_with("error decoding response body")) << html.error().text;

    auto missing = api_get_json(base, "/nothing", "tok");  // 404 with an empty body: not JSON
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("error decoding response body")) << missing.error().text;
}

// What a hostile or broken server answers must neither end the program nor flood an error text.
TEST_F(FakeMarket, HostileAnswersAreRefusedWithBoundedTexts) {
    for (const auto* path : {"/deep", "/deep?fail=1"}) {
        auto r = api_get_json(base, path, "tok");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text.starts_with("error decoding response body")) << r.error().text.substr(0, 200);
        EXPECT_LT(r.error().text.size(), 512u);
    }
    auto refused = api_get_json(base, "/long-refusal", "tok");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("/long-refusal -> 400 Bad Request: \"xxx"))
        << refused.error().text.substr(0, 80);
    // The answer holds over five million characters, so this bound is met only if the text carries
    // an excerpt.
    EXPECT_LT(refused.error().text.size(), 2048u);
}

// The statuses lie on both sides of the rule: 408, 429, 500, 502 and 503 pass, while 400, 403, 404
// and 409 do not.
TEST(TransientFailure, TellsPassingFaultsFromRefusalsByKind) {
    const struct {
        Failure failure;
        bool passing;
    } cases[] = {
        {status_failure(503, "/jobs/x -> 503 Service Unavailable: {}"), true},
        {status_failure(429, "/jobs/x -> 429 Too Many Requests: {}"), true},
        {status_failure(408, "/jobs/x -> 408 Request Timeout: {}"), true},
        {status_failure(404, "/jobs/x -> 404 Not Found: {\"error\":\"no\"}"), false},
        {status_failure(500, "-> 500 Internal Server Error"), true},
        {status_failure(409, "-> 409 Conflict"), false},
        {status_failure(502, "GET 502 Bad Gateway"), true},
        {status_failure(403, "GET 403 Forbidden"), false},
        {status_failure(400, "PUT 400 Bad Request"), false},
        {failure(FailureKind::NoAnswer, "operation timed out: Operation timed out after 400 milliseconds"), true},
        {failure(FailureKind::CutOff, "error sending request for url (http://x/): Connection reset by peer"), true},
        {undecodable_answer("syntax error"), true},
        {failure(FailureKind::Refused, "stopped: the file is larger than 1 MiB"), false},
        {local_io(28, "No space left on device (os error 28)"), false},
        // The words decide nothing: a refusal worded like a passing fault stays a refusal.
        {status_failure(404, "/x -> 503 Service Unavailable"), false},
        {failure(FailureKind::NoAnswer, "GET 403 Forbidden"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(transient_failure(c.failure), c.passing) << c.failure.text;
}

// The kind travels with the text from each place a request can fail.
TEST_F(FakeMarket, FailuresCarryTheirKind) {
    auto refused = api_post_json(base, "/jobs", "tok", Json{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::HttpStatus);
    EXPECT_EQ(refused.error().status, 403);

    auto missing = api_get_json(base, "/nothing", "tok");  // 404 of no JSON is still the 404
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FailureKind::HttpStatus);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_FALSE(transient_failure(missing.error()));

    auto html = api_get_json(base, "/html", "tok");  // 200 of no JSON
    ASSERT_FALSE(html);
    // The body is as unreadable as the 404's above, but the good status makes it CutOff instead of
    // HttpStatus.
    EXPECT_EQ(html.error().kind, FailureKind::CutOff);

    auto bad_url = api_get_json("ftp://127.0.0.1", "/x", "tok");
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error().kind, FailureKind::Refused) << bad_url.error().text;

    // Stopped and joined here so that nothing listens on the port any more when the next request
    // goes out.
    server.stop();
    thread.join();
    auto gone = request("GET", base, "/jobs/j1", "tok", nullptr, std::chrono::seconds(2));
    // TearDown joins this member again, and joining a thread that was already joined throws, so an
    // empty one takes its place. It is set before the ASSERT, which leaves the test early when it
    // fails.
    thread = std::thread([] {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, FailureKind::NoAnswer) << gone.error().text;
    EXPECT_TRUE(transient_failure(gone.error()));
}

}  // namespace
}  // namespace velotrix::marketplace
