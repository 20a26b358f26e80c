/*
 * Starts real bridges on loopback ports and speaks to them from outside, as a browser, a foreign
 * page or a slow client would, then checks the answers and how many messages reached the handler.
 * Bridge runs one with an echoing handler; its launch must come before any request that needs the
 * cookie. SocketBridge adds that launch and the socket's port read from the bridge script, and
 * SocketClient writes raw bytes and takes frames off its buffer. The handler runs on the bridge's
 * threads, so what it shares with a test is atomic or under a mutex.
 */
#include "shell/window/loopback_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/crypto.hpp"
#include "platform/net.hpp"

namespace velotrix::window {
namespace {

// A bridge with an echoing handler and the plain HTTP side of a browser. The constructor throws
// when the bridge does not start, which one test expects.
struct Bridge {
    // Counts the handler's calls before it is decided whether to answer, so a test can tell that a
    // refused request never got this far.
    std::atomic<int> commands{0};
    // Off: calls are kept unanswered.
    std::atomic<bool> answering{true};
    std::mutex held_mutex;
    std::vector<std::function<void(std::string)>> held;  // outlives the bridge, which may still answer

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
            // Keeping the reply leaves the call waiting at the bridge, which is what the stop test
            // needs; the mutex is there because this runs on the bridge's threads.
            if (!answering) {
                std::lock_guard lock(held_mutex);
                held.push_back(std::move(reply));
                return;
            }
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
        // A new client, and so a new connection, for each request: nothing carries over but the
        // headers passed in. For GET, body and type are ignored; anything else goes out as POST.
        httplib::Client client("127.0.0.1", port);
        if (method == "GET") return client.Get(path, headers);
        return client.Post(path, headers, body, type);
    }

    // The launch, as the browser makes it; answers the session cookie.
    std::string launch() {
        std::string url = bridge->launch_url();
        auto res = send("GET", url.substr(url.find("/launch")), {{"Host", host}});
        // An empty string stands for no session; a second call gives that too, because the code is
        // spent.
        if (!res || res->status != 200) return {};
        std::string set = res->get_header_value("Set-Cookie");
        return set.substr(0, set.find(';'));
    }
};

TEST(LoopbackBridge, TheLaunchCodeBuysOneHttpOnlyStrictCookieOnce) {
    Bridge b;
    std::string url = b.bridge->launch_url();
    std::string path = url.substr(url.find("/launch"));

    // A wrong guess comes first, so the next request also shows that it did not use up the real
    // code.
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

// Without random secrets there is no guessable stand-in: no bridge starts, and a launch makes no session.
TEST(LoopbackBridge, WithoutRandomSecretsNothingOpens) {
    platform::crypto::testing::pretend_unavailable(true);
    EXPECT_THROW(Bridge{}, std::runtime_error);
    platform::crypto::testing::pretend_unavailable(false);

    Bridge b;
    std::string url = b.bridge->launch_url();
    std::string path = url.substr(url.find("/launch"));
    platform::crypto::testing::pretend_unavailable(true);
    auto refused = b.send("GET", path, {{"Host", b.host}});
    // Put back before the ASSERT, which leaves the function when it fails and would keep the
    // pretence on for the tests that follow.
    platform::crypto::testing::pretend_unavailable(false);
    ASSERT_TRUE(refused);
    // The code was right but no cookie could be made, hence 503 and not 403. The second try, with
    // random numbers back, shows that the failed one had spent it.
    EXPECT_EQ(refused->status, 503);
    EXPECT_FALSE(refused->has_header("Set-Cookie"));
    auto again = b.send("GET", path, {{"Host", b.host}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 403) << "the code is spent";
}

TEST(LoopbackBridge, TheLaunchMovesOnOnlyToAPathOfOurOwn) {
    // Each pair is the configured start path and the target the launch page must carry. Beginning
    // with a slash is not enough: //evil.example/ would send the browser to another host, and a
    // quote would close the attribute the path is written into. Both fall back to /, as does an
    // empty path.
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
    // The text in what names the case in a failure message; reaches_command is checked apart from
    // the status, since a 403 sent after the handler ran would be just as wrong.
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string type;
        int status;
        bool reaches_command;
    };
    // The last entry is the complete call, with its cookie behind another one; the refused calls
    // leave out or change something in it, often a single header. The form post with the cookie
    // has Host, Origin and cookie right and fails on its content type alone.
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
        // The bridge is shared by the cases, so the count is compared with what it was just
        // before.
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
        // Returning false ends the request. That happens once a blank line follows the first data
        // line. With no such line yet the inner find gives npos, and a search from there finds
        // nothing, so reading goes on.
        client.Get("/bridge/events", {{"Host", b.host}, {"Cookie", cookie}}, [&](const char* data, std::size_t size) {
            std::lock_guard lock(mutex);
            received.append(data, size);
            return received.find("\n\n", received.find("data: ")) == std::string::npos;
        });
    });
    // The stream registers before its first byte; emit until the reader has it.
    for (int i = 0; i < 250 && !has_event(); ++i) {
        // Repeated because an event sent before the stream is registered would not reach it; 250
        // rounds of 20 ms bound the wait at about five seconds.
        b.bridge->emit("render-progress", {{"done", 3}});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Must precede the join: if no event arrived, it is the end of the stream that lets Get
    // return.
    b.bridge->stop();
    reader.join();
    EXPECT_NE(received.find(R"(data: {"event":"render-progress","payload":{"done":3}})"), std::string::npos)
        << received;
}

// A page's socket, spoken byte by byte as a browser would.
struct SocketClient {
    platform::LoopbackConnection connection;
    // Bytes received and not yet consumed: fill appends at the end, the parsers take from the
    // front. What arrives together with an answer or a frame stays here for the next one.
    std::string in;

    explicit SocketClient(int port) {
        auto connected = platform::LoopbackConnection::connect(static_cast<std::uint16_t>(port));
        if (!connected) throw std::runtime_error(connected.error());
        connection = std::move(*connected);
    }

    // Waits up to five seconds for `count` bytes; false when the connection ended first.
    bool fill(std::size_t count) {
        char buffer[65536];
        // One deadline for the whole call; the short reads below let the loop look at it about ten
        // times a second, so a byte now and then cannot stretch the wait.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (in.size() < count && std::chrono::steady_clock::now() < give_up) {
            auto got = connection.read_some(buffer, std::chrono::milliseconds(100));
            if (!got || (*got && **got == 0)) return false;
            if (*got) in.append(buffer, **got);
        }
        return in.size() >= count;
    }

    // The answer's status line, with its head taken off what was read.
    std::string answer_status() {
        // Asking for one byte more than is there returns as soon as something arrives. If the head
        // never ends, the raw bytes are returned, which match no expected status line.
        while (in.find("\r\n\r\n") == std::string::npos)
            if (!fill(in.size() + 1)) return in;
        std::string status = in.substr(0, in.find("\r\n"));
        in.erase(0, in.find("\r\n\r\n") + 4);
        return status;
    }

    struct Frame {
        int opcode = -1;  // -1: the connection ended
        std::string payload;
    };
    // Reads the 7-bit and the 16-bit length, enough for payloads up to 65535 bytes. Nothing is
    // taken off the buffer before the whole frame is there. Opcode -1 covers both an ended
    // connection and a wait that ran out.
    Frame read_frame() {
        if (!fill(2)) return {};
        std::size_t size = static_cast<unsigned char>(in[1]) & 0x7f, head = 2;
        if (size == 126) {
            if (!fill(4)) return {};
            size = static_cast<std::size_t>(static_cast<unsigned char>(in[2]) << 8 | static_cast<unsigned char>(in[3]));
            head = 4;
        }
        if (!fill(head + size)) return {};
        Frame f{static_cast<unsigned char>(in[0]) & 0x0f, in.substr(head, size)};
        in.erase(0, head + size);
        return f;
    }
    // The next frame's close code, after any other frames; 0 when none came.
    int close_code() {
        // The code is the first two payload bytes, high one first: 0x03 0xe8 gives 3 * 256 + 232 =
        // 1000. A close frame without them is passed over like any other frame.
        for (auto f = read_frame(); f.opcode != -1; f = read_frame())
            if (f.opcode == 8 && f.payload.size() >= 2)
                return static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1]);
        return 0;
    }
    // Until the server ends the connection.
    bool ends() {
        while (fill(in.size() + 1)) {
        }
        return true;
    }

    void send(const std::string& bytes) { connection.write_all(bytes); }
};

// A client frame; `announced` overrides the length in its head.
std::string client_frame(int opcode, const std::string& payload, bool fin = true, bool masked = true,
                         std::optional<std::uint64_t> announced = std::nullopt) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    // With announced the head can claim bytes that are never sent, which lets a test see whether
    // the bridge judges a message by its head.
    std::uint64_t size = announced.value_or(payload.size());
    char mask_bit = masked ? static_cast<char>(0x80) : 0;
    // The shortest form that fits: 125 goes into one byte, 300 becomes 126, 1, 44, and 5 << 20
    // becomes 127 and eight bytes, high one first.
    if (size < 126) {
        out.push_back(static_cast<char>(mask_bit | static_cast<char>(size)));
    } else if (size <= 0xffff) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xff));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    const char mask[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
    if (masked) out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
    return out;
}

const std::string page_message = R"({"kind":"invoke","name":"estimate_earnings","args":{"a":[1,2]}})";

std::string call_text(int id) { return "{\"id\":" + std::to_string(id) + ",\"message\":" + page_message + "}"; }
std::string answer_text(int id) {
    return "{\"id\":" + std::to_string(id) + ",\"reply\":{\"ok\":true,\"value\":" + page_message + "}}";
}

// A launched bridge and the socket its script names.
struct SocketBridge : Bridge {
    std::string cookie;
    int socket_port = 0;

    // Launches first, because the script is refused without the cookie. The port is read from
    // behind the 16 characters of quote, scheme, address and colon; the second search then
    // requires the full address, path and closing quote included.
    SocketBridge() {
        cookie = launch();
        auto script = send("GET", "/velotrix-bridge.js", {{"Host", host}, {"Cookie", cookie}});
        if (!script) throw std::runtime_error("no bridge script");
        auto at = script->body.find("\"ws://127.0.0.1:");
        if (at == std::string::npos) throw std::runtime_error("the script names no socket");
        socket_port = std::stoi(script->body.substr(at + 16));
        if (script->body.find("\"ws://127.0.0.1:" + std::to_string(socket_port) + "/bridge/socket\"") ==
            std::string::npos)
            throw std::runtime_error("the script names another socket");
    }

    // A request the bridge accepts, as a map so that a test can replace or drop a single header.
    // The session cookie sits behind another one, so the bridge has to search for it.
    std::map<std::string, std::string> good_headers() const {
        return {{"Host", "127.0.0.1:" + std::to_string(socket_port)},
                {"Origin", "http://" + host},
                {"Cookie", "other=1; " + cookie},
                {"Upgrade", "websocket"},
                {"Connection", "Upgrade"},
                {"Sec-WebSocket-Version", "13"},
                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    }

    static std::string request(const std::map<std::string, std::string>& headers,
                               const std::string& line = "GET /bridge/socket HTTP/1.1") {
        std::string out = line + "\r\n";
        for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
        return out + "\r\n";
    }

    // An open socket, past its handshake.
    SocketClient open() {
        SocketClient client(socket_port);
        client.send(request(good_headers()));
        std::string status = client.answer_status();
        if (status != "HTTP/1.1 101 Switching Protocols") throw std::runtime_error("not opened: " + status);
        return client;
    }
};

TEST(LoopbackBridgeSocket, OnlyOurOwnPageWithItsCookieOpensTheSocket) {
    SocketBridge b;
    auto with = [&](std::map<std::string, std::string> changes, std::vector<std::string> removed = {}) {
        auto headers = b.good_headers();
        for (auto& [name, value] : changes) headers[name] = value;
        for (auto& name : removed) headers.erase(name);
        return SocketBridge::request(headers);
    };
    const std::string own_page_host = b.host;
    struct Case {
        const char* what;
        std::string request;
        bool opens;
    };
    // The refusals get the same 403, even for bytes that are no request. The page's own host is
    // wrong here because Host must name the socket's port, while Origin keeps the page's.
    const std::vector<Case> cases = {
        {"no cookie", with({}, {"Cookie"}), false},
        {"wrong cookie", with({{"Cookie", "velotrix_session=" + std::string(64, 'a')}}), false},
        {"foreign Origin", with({{"Origin", "https://evil.example"}}), false},
        {"no Origin", with({}, {"Origin"}), false},
        {"the page's port as Host", with({{"Host", own_page_host}}), false},
        {"foreign Host (rebinding)", with({{"Host", "evil.example:" + std::to_string(b.socket_port)}}), false},
        {"localhost is not our Host", with({{"Host", "localhost:" + std::to_string(b.socket_port)}}), false},
        {"no key", with({}, {"Sec-WebSocket-Key"}), false},
        {"a key of the wrong size", with({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZQ=="}}), false},
        {"another protocol version", with({{"Sec-WebSocket-Version", "8"}}), false},
        {"no upgrade", with({}, {"Upgrade"}), false},
        {"a subprotocol", with({{"Sec-WebSocket-Protocol", "chat"}}), false},
        {"from another site", with({{"Sec-Fetch-Site", "cross-site"}}), false},
        {"another path", SocketBridge::request(b.good_headers(), "GET /bridge HTTP/1.1"), false},
        {"not a request", "\x16\x03\x01\x02\x01\r\n\r\n", false},
        {"our page", with({}), true},
        {"our page, with fetch metadata", with({{"Sec-Fetch-Site", "same-site"}}), true},
    };
    for (const auto& c : cases) {
        int before = b.commands.load();
        SocketClient client(b.socket_port);
        client.send(c.request);
        std::string status = client.answer_status();
        EXPECT_EQ(status, c.opens ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden") << c.what;
        // A call sent anyway reaches a command only through an opened socket.
        client.send(client_frame(1, call_text(7)));
        // On a refused connection the wait for its end comes before the count is read, so a
        // command started late would still be seen.
        if (c.opens) {
            auto f = client.read_frame();
            EXPECT_EQ(f.opcode, 1) << c.what;
            EXPECT_EQ(f.payload, answer_text(7)) << c.what;
        } else {
            client.ends();
        }
        EXPECT_EQ(b.commands.load() - before, c.opens ? 1 : 0) << c.what;
    }
}

TEST(LoopbackBridgeSocket, FramesAreCheckedBeforeAnyCommandRuns) {
    SocketBridge b;
    // 5 MiB is under the 8 MiB bound. The case that uses it adds a second piece that only
    // announces 4 MiB, so the sum passes the bound while neither piece does.
    const std::string big(5 << 20, ' ');
    struct Case {
        const char* what;
        std::string bytes;
        int close_code;
    };
    // The codes tell the reasons apart: 1002 for broken framing, 1009 for size, 1003 for a binary
    // message, 1007 for bad UTF-8, 1008 for text that is no valid call. The reserved-bits case
    // swaps the first byte 0x81 for 0xc1, which sets the bit 0x40 and leaves the rest valid.
    const std::vector<Case> cases = {
        {"an unmasked frame", client_frame(1, call_text(1), true, false), 1002},
        {"a message over the bound, by its length alone", client_frame(1, "", true, true, (std::uint64_t{8} << 20) + 1),
         1009},
        {"pieces over the bound together",
         client_frame(1, "{\"id\":1,\"message\":" + big, false) + client_frame(0, "", true, true, 4 << 20), 1009},
        {"a binary message", client_frame(2, call_text(1)), 1003},
        {"a continuation with nothing to continue", client_frame(0, call_text(1)), 1002},
        {"a ping in pieces", client_frame(9, "a", false), 1002},
        {"reserved bits", std::string(1, static_cast<char>(0xc1)) + client_frame(1, call_text(1)).substr(1), 1002},
        {"not UTF-8", client_frame(1, "{\"id\":1,\"message\":\"\xff\"}"), 1007},
        {"not a call", client_frame(1, page_message), 1008},
        {"a call without its number", client_frame(1, "{\"id\":,\"message\":" + page_message + "}"), 1008},
    };
    for (const auto& c : cases) {
        SocketClient client = b.open();
        client.send(c.bytes);
        EXPECT_EQ(client.close_code(), c.close_code) << c.what;
        client.ends();
        EXPECT_EQ(b.commands.load(), 0) << c.what;
    }
}

TEST(LoopbackBridgeSocket, PiecesPingsAndTheClosingHandshake) {
    SocketBridge b;
    SocketClient client = b.open();
    std::string call = call_text(41);
    // A message in three pieces with a ping between them.
    client.send(client_frame(1, call.substr(0, 5), false) + client_frame(9, "are you there") +
                client_frame(0, call.substr(5, 20), false) + client_frame(0, call.substr(25)));
    // The pong overtakes the answer, because the ping is complete while the message still lacks
    // two pieces. It carries the ping's own text back.
    auto pong = client.read_frame();
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, "are you there");
    auto answer = client.read_frame();
    EXPECT_EQ(answer.opcode, 1);
    EXPECT_EQ(answer.payload, answer_text(41));
    // An answer of more than 125 bytes takes the longer length form.
    std::string long_call =
        "{\"id\":42,\"message\":{\"kind\":\"shell\",\"service\":\"" + std::string(300, 'x') + "\"}}";
    client.send(client_frame(1, long_call));
    // The answer has "reply" for "message", two bytes less, and 20 bytes of envelope around the
    // echoed value, so it is 18 longer than the call: 349 becomes 367, sent with the 16-bit
    // length.
    EXPECT_EQ(client.read_frame().payload.size(), long_call.size() + 18);
    const char goodbye[2] = {0x03, static_cast<char>(0xe8)};
    client.send(client_frame(8, std::string(goodbye, 2)));
    EXPECT_EQ(client.close_code(), 1000);
    EXPECT_TRUE(client.ends());
    // The three pieces ran one command and the long call another; the ping ran none.
    EXPECT_EQ(b.commands.load(), 2);
}

TEST(LoopbackBridgeSocket, StoppingAnswersWaitingCallsAndCloses) {
    SocketBridge b;
    b.answering = false;
    SocketClient client = b.open();
    client.send(client_frame(1, call_text(3)));
    // Stopping too early could come before the call has reached the handler, and then nothing
    // would be waiting to be answered.
    for (int i = 0; i < 250 && b.commands.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(b.commands.load(), 1);
    b.bridge->stop();
    // The waiting call gets an error envelope under its own id, 3, before the close frame, so the
    // page can tell which call failed.
    auto answer = client.read_frame();
    EXPECT_EQ(answer.payload, R"({"id":3,"reply":{"ok":false,"error":"the program is closing"}})");
    EXPECT_EQ(client.close_code(), 1001);
    // A reply after the end goes nowhere.
    std::lock_guard lock(b.held_mutex);
    for (auto& reply : b.held) reply(R"({"ok":true,"value":1})");
}

// Whether the bridge ends the connection within `within` (reads see its end, or a reset).
bool ended_by_bridge(SocketClient& client, std::chrono::seconds within) {
    // Bytes that still arrive, such as a refusal, are thrown away and do not count as an end. They
    // bypass the client's buffer, so its parsers will not see them afterwards.
    char buffer[4096];
    const auto give_up = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < give_up) {
        auto got = client.connection.read_some(buffer, std::chrono::milliseconds(100));
        if (!got || (*got && **got == 0)) return true;
    }
    return false;
}

// Slow and silent clients hold only their own connections. While 50 connections drip their heads a
// byte at a time and 24 sit on the socket's port without a word, the page's calls are answered over
// HTTP and over its own socket, which still opens; then the slow ones are cut off, their time up.
TEST(LoopbackBridgeSlowClients, ThePageIsAnsweredWhileOthersDripOrSitIdle) {
    SocketBridge b;
    std::vector<SocketClient> drippers, silent;
    for (int i = 0; i < 50; ++i) drippers.emplace_back(b.port);
    for (int i = 0; i < 24; ++i) silent.emplace_back(b.socket_port);
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        // At one byte each 100 ms the 4000 X bytes last over six minutes, far beyond the test, and
        // no blank line comes, so no dripper ever completes its request.
        const std::string head = "GET / HTTP/1.1\r\nHost: " + b.host + "\r\n" + std::string(4000, 'X');
        for (std::size_t at = 0; dripping && at < head.size(); ++at) {
            for (auto& d : drippers) d.send(head.substr(at, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Also when an assertion ends the test early.
    struct StopDripping {
        std::atomic<bool>& dripping;
        std::thread& drip;
        // A std::thread destroyed while still joinable ends the program. This object is declared
        // after the thread and is therefore destroyed before it.
        ~StopDripping() {
            dripping = false;
            drip.join();
        }
    } stop_dripping{dripping, drip};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const std::string own = "http://" + b.host;
    httplib::Client page("127.0.0.1", b.port);
    page.set_read_timeout(20, 0);
    // Keep-alive is off by default in this client, so each call opens a connection of its own and
    // has to get in beside the slow ones.
    for (int i = 0; i < 20; ++i) {
        auto res = page.Post("/bridge", {{"Host", b.host}, {"Origin", own}, {"Cookie", b.cookie}}, page_message,
                             "application/json");
        ASSERT_TRUE(res) << "call " << i << " was not answered";
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"({"ok":true,"value":)" + page_message + "}");
    }
    SocketClient socket = b.open();
    socket.send(client_frame(1, call_text(7)));
    EXPECT_EQ(socket.read_frame().payload, answer_text(7));

    // The dripping may still go on here, so arriving bytes must not buy more time. The
    // connections' limits run side by side, so waiting for them in turn does not add up to 15
    // seconds each.
    for (auto* group : {&drippers, &silent})
        for (auto& client : *group) EXPECT_TRUE(ended_by_bridge(client, std::chrono::seconds(15)));
    // The page's own socket outlives them.
    socket.send(client_frame(1, call_text(8)));
    EXPECT_EQ(socket.read_frame().payload, answer_text(8));
}

// A page holds one event stream (a reload briefly two): past four, the oldest ends for the new one,
// and the rest still get every event.
TEST(LoopbackBridgeSlowClients, TheOldestEventStreamsEndPastTheirCap) {
    Bridge b;
    std::string cookie = b.launch();
    std::vector<SocketClient> streams;
    // Reading each answer's head before opening the next stream fixes their order, so streams 0
    // and 1 are certain to be the oldest.
    for (int i = 0; i < 6; ++i) {
        streams.emplace_back(b.port);
        streams.back().send("GET /bridge/events HTTP/1.1\r\nHost: " + b.host + "\r\nCookie: " + cookie + "\r\n\r\n");
        ASSERT_EQ(streams.back().answer_status(), "HTTP/1.1 200 OK") << i;
    }
    EXPECT_TRUE(ended_by_bridge(streams[0], std::chrono::seconds(5)));
    EXPECT_TRUE(ended_by_bridge(streams[1], std::chrono::seconds(5)));
    // Sent only after the two old streams have ended, so four are left to receive it.
    b.bridge->emit("hosting-status", {{"state", "waiting"}});
    for (std::size_t i = 2; i < streams.size(); ++i) {
        auto& stream = streams[i];
        while (stream.in.find("data: {\"event\":\"hosting-status\"") == std::string::npos)
            ASSERT_TRUE(stream.fill(stream.in.size() + 1)) << i << ": " << stream.in;
    }
}

// More arriving connections than their cap: the oldest make room, so a new one is still served
// (with a pool of threads it would wait behind all of them).
TEST(LoopbackBridgeSlowClients, AFloodOfSilentConnectionsMakesRoomForANewOne) {
    Bridge b;
    std::string cookie = b.launch();
    std::vector<SocketClient> flood;
    // None of these sends a byte. With a cap of 128 on arriving connections, 200 of them force out
    // at least the first 72, which is checked at the end.
    for (int i = 0; i < 200; ++i) flood.emplace_back(b.port);
    httplib::Client page("127.0.0.1", b.port);
    page.set_read_timeout(20, 0);
    auto res = page.Get("/", {{"Host", b.host}, {"Cookie", cookie}});
    ASSERT_TRUE(res) << "the page was not served";
    EXPECT_EQ(res->status, 200);
    // The oldest ones went to make that room.
    for (std::size_t i = 0; i < 200 - 128; ++i) EXPECT_TRUE(ended_by_bridge(flood[i], std::chrono::seconds(2))) << i;
}

}  // namespace
}  // namespace velotrix::window
