/*
 * Exercises the HTTP client end to end against a real server that runs inside the test process on
 * the loopback address. Each exchange test starts its own LocalServer, registers handlers that
 * echo, delay, or send oversized or compressed bodies, then calls http_send or http_exchange and
 * checks the result, the file on disk or what the handler saw. Handlers run on the server's
 * threads and hand their findings back through captured locals, which the test reads once the
 * exchange has returned. Cases that need a freshly compressed body are built only where zlib is
 * available.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

// The Windows build has no zlib to make a compressed body with; its decompression case is skipped.
#if __has_include(<zlib.h>)
#include <zlib.h>
#define VELOTRIX_TEST_HAS_ZLIB 1
#endif

#include <cerrno>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

namespace velotrix::platform {
namespace {

// A folder name no other test run uses at the same time.
std::string unique_suffix() {
    // Drawn once per process, so all names built in one run share the number while parallel runs
    // get different ones.
    static const std::string suffix = std::to_string(std::random_device{}());
    return suffix;
}

// A server that listens from construction to destruction on a port the system picks, so tests
// running side by side do not compete for a fixed one.
class LocalServer {
public:
    LocalServer() {
        // Binding happens before the thread starts, so port_ is already set when the constructor
        // returns and url() can be used at once.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalServer() {
        // stop() makes listen_after_bind return, and only then can join() finish. Destroying a
        // thread that was not joined would end the program.
        server_.stop();
        thread_.join();
    }
    // The server is already listening when a test gets it, so a handler has to be registered
    // before the request that needs it is sent.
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
    // 299 lies in the 2xx range but has no registered phrase, so it shows the fallback text.
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
    // '#', '/' and the space become %23, %2F and %20, which keeps the whole text one path segment;
    // dots are unreserved and stay as they are.
    EXPECT_EQ(encode_path_segment("CHUNK#0000/../x y"), "CHUNK%230000%2F..%2Fx%20y");
}

TEST(Http, MethodsHeadersBodiesAndStatus) {
    LocalServer s;
    s.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        // An error status on purpose: the exchange still counts as a success, because an answer
        // arrived.
        res.status = 418;
        res.set_header("ETag", "\"abc\"");
        // Joins what the server received into one string, so a single comparison below covers both
        // request headers and the body.
        res.set_content(
            req.get_header_value("authorization") + "|" + req.get_header_value("content-type") + "|" + req.body,
            "text/plain");
    });
    auto r = http_send({.method = "POST",
                        .url = s.url("/echo"),
                        .headers = {{"authorization", "Bearer t"}, {"content-type", "application/json"}},
                        .body = std::string("{\"a\":1}")});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 418);
    EXPECT_EQ(r->body, "Bearer t|application/json|{\"a\":1}");
    // The server sends "ETag", while the client stores header names in lower case.
    EXPECT_EQ(r->header("etag"), "\"abc\"");
}

// Within a reuse scope requests share one kept-alive connection; outside it each has its own.
// Options of one request (its method, headers, body) never carry over to the next.
TEST(Http, ConnectionsAreReusedOnlyWithinAScope) {
    LocalServer s;
    // Turns off the batching of small packets, which can hold back short answers on a kept-alive
    // connection.
    s.server().set_tcp_nodelay(true);
    // The remote port is the client's end of the connection, so two answers with the same port
    // came over the same connection.
    auto answer = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(
            std::to_string(req.remote_port) + "|" + req.method + "|" + req.get_header_value("x-one") + "|" + req.body,
            "text/plain");
    };
    s.server().Get("/who", answer);
    s.server().Post("/who", answer);
    auto who = [&](HttpRequest request) {
        auto r = http_send(request);
        EXPECT_TRUE(r) << r.error();
        return r ? r->body : std::string();
    };
    auto port = [](const std::string& body) { return body.substr(0, body.find('|')); };

    std::string first, second;
    {
        ConnectionReuse reuse;
        // Its constructor finds the thread's client in place and does not take ownership, so its
        // destructor, which runs first, leaves the client to the outer scope.
        ConnectionReuse nested;  // an inner scope shares the outer one's client
        first = who({.method = "POST", .url = s.url("/who"), .headers = {{"x-one", "1"}}, .body = std::string("b")});
        // A plain GET right after a POST with a header and a body: had any option survived on the
        // shared client, the method, "x-one" or the body would show up in the answer.
        second = who({.url = s.url("/who")});
    }
    EXPECT_EQ(first.substr(first.find('|')), "|POST|1|b");
    EXPECT_EQ(second.substr(second.find('|')), "|GET||");
    EXPECT_EQ(port(first), port(second));

    // With no scope open, each call creates its own client and closes its connection on return, so
    // these two requests come from different ports.
    auto third = who({.url = s.url("/who")});
    auto fourth = who({.url = s.url("/who")});
    EXPECT_NE(port(third), port(fourth));
}

TEST(Http, StreamsFilesBothWays) {
    LocalServer s;
    std::string stored;
    s.server().Put("/obj", [&](const httplib::Request& req, httplib::Response& res) {
        stored = req.body;
        res.status = 200;
    });
    s.server().Get("/obj", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(stored, "application/octet-stream");
    });
    s.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    auto dir = std::filesystem::temp_directory_path() / ("velotrix-http-" + unique_suffix());
    std::filesystem::create_directories(dir);
    // 3 MiB and 7 bytes, far more than one 256 KiB receive buffer, so the body arrives in many
    // chunks and does not end on a round block size.
    std::string payload(3 * 1024 * 1024 + 7, 'x');
    // A zero byte in the middle would cut the data short wherever it was handled as a C string.
    payload[12345] = '\0';
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload opens it.
    std::ofstream(dir / "src.bin", std::ios::binary) << payload;

    auto up = http_send({.method = "PUT", .url = s.url("/obj"), .body = dir / "src.bin"});
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(stored, payload);

    auto down = http_send({.url = s.url("/obj"), .body_to_file = dir / "dst.bin"});
    ASSERT_TRUE(down) << down.error();
    // body_bytes counts streamed bytes too, so the size is known although the in-memory body stays
    // empty.
    EXPECT_EQ(down->body_bytes, payload.size());
    EXPECT_TRUE(down->body.empty());
    {
        std::ifstream in(dir / "dst.bin", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payload);
    }  // closed before the folder goes: Windows keeps open files

    // A refused download keeps its body in memory and never touches the file.
    auto refused = http_send({.url = s.url("/missing"), .body_to_file = dir / "never.bin"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(refused->body, "nope");
    // The destination is opened only once a 2xx status is known, so a 404 leaves no file behind,
    // not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir / "never.bin"));

    // The upload file is opened before the transfer starts, so this fails with the system's own
    // error and the handler is not called.
    auto unreadable = http_send({.method = "PUT", .url = s.url("/obj"), .body = dir / "absent.bin"});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "No such file or directory (os error 2)");
    std::filesystem::remove_all(dir);
}

TEST(Http, TransportFailuresAndTimeLimit) {
    LocalServer s;
    s.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // Well past the 200 ms limit of the request, so the client gives up long before the answer
        // is ready.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
    });
    auto slow = http_send({.url = s.url("/slow"), .timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with("operation timed out")) << slow.error();

    EXPECT_FALSE(http_send({.url = ""}));
    EXPECT_FALSE(http_send({.url = "file:///etc/passwd"}));
    // Nothing is expected to listen on port 1, so the connection is refused at once; the time
    // limit only bounds the wait if the refusal does not come.
    auto refused = http_send({.url = "http://127.0.0.1:1/x", .timeout = std::chrono::milliseconds(2000)});
    ASSERT_FALSE(refused);
    // The failure text has to name the address that could not be reached.
    EXPECT_NE(refused.error().find("127.0.0.1:1"), std::string::npos);
}

// Each failure carries its kind, so callers decide on another try without reading the text.
TEST(Http, FailuresCarryTheirKind) {
    LocalServer s;
    s.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
    });
    s.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        // 4096 bytes, above both 100-byte limits used below: the file limit in one case and the
        // memory cap in the other.
        res.set_content(std::string(4096, 'b'), "application/octet-stream");
    });
    auto dest = std::filesystem::temp_directory_path() / ("velotrix-http-kinds-" + unique_suffix());
    HttpRequest limited{.url = s.url("/big"), .body_to_file = dest};
    limited.file_limit = HttpRequest::FileLimit{100, "too big for here"};
    // One row per cause with the kind and error number it must give. Only the missing upload
    // carries a number, since the others do not come from the local file system.
    const struct {
        const char* name;
        HttpRequest request;
        HttpFailureKind kind;
        int os_error;
    } cases[] = {
        {"closed port",
         {.url = "http://127.0.0.1:1/x", .timeout = std::chrono::milliseconds(2000)},
         HttpFailureKind::NoAnswer,
         0},
        {"empty URL", {.url = ""}, HttpFailureKind::Refused, 0},
        {"not http", {.url = "file:///etc/passwd"}, HttpFailureKind::Refused, 0},
        {"file past its limit", limited, HttpFailureKind::Refused, 0},
        {"body past the memory cap", {.url = s.url("/big"), .max_body_bytes = 100}, HttpFailureKind::Refused, 0},
        {"missing upload",
         {.method = "PUT", .url = s.url("/x"), .body = dest.parent_path() / "velotrix-absent.bin"},
         HttpFailureKind::LocalIo,
         ENOENT},
    };
    // Runs each request through both entry points, to show that http_send reports the same failure
    // as http_exchange, reduced to its text.
    for (const auto& c : cases) {
        auto r = http_exchange(c.request);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
        EXPECT_EQ(r.error().os_error, c.os_error) << c.name;
        auto text = http_send(c.request);
        ASSERT_FALSE(text) << c.name;
        // The same failure; curl's text says how long each attempt took ("after 2 ms").
        const std::regex took("after [0-9]+ ms");
        EXPECT_EQ(std::regex_replace(text.error(), took, "after N ms"),
                  std::regex_replace(r.error().text, took, "after N ms"))
            << c.name;
    }
    // A time limit is no answer or a cut-off one, depending on whether the status line made it
    // first (WinHTTP may wait for it past the limit): either way never a refusal.
    auto slow = http_exchange({.url = s.url("/slow"), .timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().kind == HttpFailureKind::NoAnswer || slow.error().kind == HttpFailureKind::CutOff)
        << slow.error().text;
    std::error_code ignored;
    // The destination is opened before the file limit is checked, so the refused download can
    // leave a file here. The error_code form keeps a failed removal from throwing.
    std::filesystem::remove(dest, ignored);
}

#ifdef VELOTRIX_TEST_HAS_ZLIB
// Compresses in a single call. Adding 16 to the window bits selects the gzip format instead of
// zlib's own, which is what "Content-Encoding: gzip" announces.
std::string gzip(const std::string& plain) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the output can reach with these settings, so one deflate
    // call with Z_FINISH has enough room. It has to come after deflateInit2, as it depends on the
    // stream's settings.
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer from the upper bound down to the bytes really written; the zero bytes left
    // over would otherwise be sent as well.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
#endif

// Bodies held in memory are capped by what they decode to: a small compressed answer, a server
// that never stops, and a large error body are all cut off at the limit.
TEST(Http, InMemoryBodiesAreCapped) {
    LocalServer s;
#ifdef VELOTRIX_TEST_HAS_ZLIB
    // 8 MiB of one repeated character shrinks to under 64 KiB. The bytes on the wire therefore
    // stay far below the 1 MiB cap, and only a count of decoded bytes can reach it.
    const std::string bomb = gzip(std::string(8 << 20, '0'));
    ASSERT_LT(bomb.size(), 64u << 10);
#else
    const std::string bomb = "built without zlib";
#endif
    s.server().Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb, "application/json");
    });
    s.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        // The provider does not signal an end, so this answer stops only when the client hangs up
        // and the write fails.
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
            const std::string block(64 << 10, ' ');
            return sink.write(block.data(), block.size());
        });
    });
    s.server().Get("/refusal", [](const httplib::Request&, httplib::Response& res) {
        // An error status, whose body is kept in memory, so 3 MiB has to run into the same cap as
        // a successful answer.
        res.status = 500;
        res.set_content(std::string(3 << 20, 'e'), "text/plain");
    });
    s.server().Get("/fits", [](const httplib::Request&, httplib::Response& res) {
        // Exactly the cap of 1,048,576 bytes. It must pass, since only a body larger than the cap
        // is refused.
        res.set_content(std::string(1 << 20, 'f'), "text/plain");
    });
    for (const char* path : {"/bomb", "/endless", "/refusal"}) {
#ifndef VELOTRIX_TEST_HAS_ZLIB
        // Without zlib the body is plain text labelled as gzip, which would fail to decode instead
        // of reaching the cap.
        if (std::string_view(path) == "/bomb") continue;
#endif
        auto r = http_send({.url = s.url(path), .max_body_bytes = 1 << 20});
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "response body larger than 1 MiB") << path;
    }
    auto fits = http_send({.url = s.url("/fits"), .max_body_bytes = 1 << 20});
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(fits->body.size(), 1u << 20);

    // The default is generous for real answers and still bounded.
    EXPECT_EQ(HttpRequest{}.max_body_bytes, 64u << 20);
#ifdef VELOTRIX_TEST_HAS_ZLIB
    // The same compressed answer passes under the default cap, as its 8 MiB are below 64 MiB. The
    // size check also shows that it really was decoded.
    auto bomb_default = http_send({.url = s.url("/bomb")});
    ASSERT_TRUE(bomb_default) << bomb_default.error();
    EXPECT_EQ(bomb_default->body.size(), 8u << 20);
#endif
}

#ifndef VELOTRIX_TEST_HAS_ZLIB
TEST(Http, CompressedBodyCap_NotShownWithoutZlib) {
    // Reported as skipped, so the test results of such a build show that this case did not run.
    GTEST_SKIP() << "no zlib in this build to make a compressed body; the cap on decoded bytes is not shown here";
}
#endif

// Streaming a 2xx body to a file is not limited by the in-memory cap.
TEST(Http, FileDownloadsAreNotCapped) {
    LocalServer s;
    s.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(3 << 20, 'b'), "application/octet-stream");
    });
    auto dest = std::filesystem::temp_directory_path() / ("velotrix-http-cap-" + unique_suffix());
    // The 3 MiB body is three times the cap given here, yet it passes, because max_body_bytes is
    // compared only with bodies kept in memory.
    auto r = http_send({.url = s.url("/big"), .body_to_file = dest, .max_body_bytes = 1 << 20});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::filesystem::file_size(dest), 3u << 20);
    std::filesystem::remove(dest);
}

// A body streamed to a file is the bytes as sent: no encoding asked for, none decoded (on both
// clients), and never past the caller's limit.
TEST(Http, FileBodiesAreStoredAsSentAndLimited) {
    // gzip of "a small scene, sent compressed\n" four times.
    const std::string compressed(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x54\x28\xce\x4d\xcc\xc9\x51\x28\x4e\x4e\xcd\x4b\xd5\x51\x28"
        "\x4e\xcd\x2b\x51\x48\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\xe1\x4a\xa4\xa5\x34\x00\xc6\xa4\xb3\x13\x7c\x00"
        "\x00\x00",
        54);
    LocalServer s;
    std::string asked;
    s.server().Get("/scene", [&](const httplib::Request& req, httplib::Response& res) {
        // Kept for the check below that a download to a file does not ask for an encoding.
        asked = req.get_header_value("Accept-Encoding");
        res.set_header("Content-Encoding", "gzip");
        res.set_content(compressed, "application/octet-stream");
    });
    auto dest = std::filesystem::temp_directory_path() / ("velotrix-http-as-sent-" + unique_suffix());

    auto r = http_send({.url = s.url("/scene"), .body_to_file = dest});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(asked, "");
    // Counts the 54 compressed bytes; decoding on the way would have given a different number.
    EXPECT_EQ(r->body_bytes, compressed.size());
    std::ifstream in(dest, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == compressed);
    // Closed before the same path is written again and later removed, since Windows can refuse
    // both while a file is open.
    in.close();

    HttpRequest limited{.url = s.url("/scene"), .body_to_file = dest};
    // One byte less than the 54 that are sent, so the limit is missed by the smallest possible
    // amount.
    limited.file_limit = HttpRequest::FileLimit{53, "too big for here"};
    auto refused = http_send(limited);
    ASSERT_FALSE(refused);
    // The caller's own text comes back unchanged as the failure.
    EXPECT_EQ(refused.error(), "too big for here");
    // A limit equal to the body's size lets it through: the limit is the largest size allowed, not
    // the first one refused.
    limited.file_limit->max_bytes = 54;
    EXPECT_TRUE(http_send(limited));
    std::filesystem::remove(dest);
}

}  // namespace
}  // namespace velotrix::platform
