#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

namespace velotrix::platform {
namespace {

class LocalServer {
public:
    LocalServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalServer() {
        server_.stop();
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(Http, StatusTexts) {
    EXPECT_EQ(status_text(403), "403 Forbidden");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
    EXPECT_EQ(encode_path_segment("CHUNK#0000/../x y"), "CHUNK%230000%2F..%2Fx%20y");
}

TEST(Http, MethodsHeadersBodiesAndStatus) {
    LocalServer s;
    s.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 418;
        res.set_header("ETag", "\"abc\"");
        res.set_content(req.get_header_value("authorization") + "|" + req.get_header_value("content-type") + "|" + req.body,
                        "text/plain");
    });
    auto r = http_send({.method = "POST",
                        .url = s.url("/echo"),
                        .headers = {{"authorization", "Bearer t"}, {"content-type", "application/json"}},
                        .body = std::string("{\"a\":1}")});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 418);
    EXPECT_EQ(r->body, "Bearer t|application/json|{\"a\":1}");
    EXPECT_EQ(r->header("etag"), "\"abc\"");
}

TEST(Http, StreamsFilesBothWays) {
    LocalServer s;
    std::string stored;
    s.server().Put("/obj", [&](const httplib::Request& req, httplib::Response& res) {
        stored = req.body;
        res.status = 200;
    });
    s.server().Get("/obj", [&](const httplib::Request&, httplib::Response& res) { res.set_content(stored, "application/octet-stream"); });
    s.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    auto dir = std::filesystem::temp_directory_path() / ("velotrix-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string payload(3 * 1024 * 1024 + 7, 'x');
    payload[12345] = '\0';
    std::ofstream(dir / "src.bin", std::ios::binary) << payload;

    auto up = http_send({.method = "PUT", .url = s.url("/obj"), .body = dir / "src.bin"});
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(stored, payload);

    auto down = http_send({.url = s.url("/obj"), .body_to_file = dir / "dst.bin"});
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(down->body_bytes, payload.size());
    EXPECT_TRUE(down->body.empty());
    std::ifstream in(dir / "dst.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payload);

    // A refused download keeps its body in memory and never touches the file.
    auto refused = http_send({.url = s.url("/missing"), .body_to_file = dir / "never.bin"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(refused->body, "nope");
    EXPECT_FALSE(std::filesystem::exists(dir / "never.bin"));

    auto unreadable = http_send({.method = "PUT", .url = s.url("/obj"), .body = dir / "absent.bin"});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "No such file or directory (os error 2)");
    std::filesystem::remove_all(dir);
}

TEST(Http, TransportFailuresAndTimeLimit) {
    LocalServer s;
    s.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
    });
    auto slow = http_send({.url = s.url("/slow"), .timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with("operation timed out")) << slow.error();

    EXPECT_FALSE(http_send({.url = ""}));
    EXPECT_FALSE(http_send({.url = "file:///etc/passwd"}));
    auto refused = http_send({.url = "http://127.0.0.1:1/x", .timeout = std::chrono::milliseconds(2000)});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("127.0.0.1:1"), std::string::npos);
}

}  // namespace
}  // namespace velotrix::platform
