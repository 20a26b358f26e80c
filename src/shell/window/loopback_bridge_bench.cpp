// The page's calls to the loopback bridge, one at a time, over HTTP (a kept-alive connection) and
// over its socket: alone, and while 50 connections drip their request heads a byte at a time (each
// dropped by the bridge comes back at once) and 24 connections sit on the socket's port without a
// word. Argument: 0 alone, 1 with the slow clients. The figure is the time of one call.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"
#include "shell/window/loopback_bridge.hpp"

namespace {

using velotrix::platform::LoopbackConnection;
using velotrix::window::LoopbackBridge;
using velotrix::window::LoopbackBridgeHandlers;

// At 63 bytes it keeps both the call (82 bytes with a one-digit id) and its answer (100) below
// 126, so the frames timed here use the one-byte length.
const std::string message = R"({"kind":"invoke","name":"estimate_earnings","args":{"a":[1,2]}})";

// A bridge ready for page calls: the constructor starts it, spends its launch code on the cookie,
// then reads the socket's port out of the bridge script. That order is fixed, because the script
// is refused without the cookie.
struct Running {
    std::unique_ptr<LoopbackBridge> bridge;
    std::string host, cookie;
    int port = 0, socket_port = 0;

    Running() {
        LoopbackBridgeHandlers handlers;
        handlers.asset = [](const std::string&) -> std::expected<velotrix::window::ServedAsset, std::string> {
            return std::unexpected(std::string("none"));
        };
        // Replies before the handler returns and does no work of its own, so the figure is the
        // cost of the transport and not of a command.
        handlers.message = [](std::string text, std::function<void(std::string)> reply) {
            reply(R"({"ok":true,"value":)" + text + "}");
        };
        auto started = LoopbackBridge::start(std::move(handlers));
        if (!started) throw std::runtime_error(started.error());
        bridge = std::move(*started);
        host = bridge->origin().substr(7);
        port = std::stoi(host.substr(host.find(':') + 1));
        httplib::Client client("127.0.0.1", port);
        std::string url = bridge->launch_url();
        auto res = client.Get(url.substr(url.find("/launch")), {{"Host", host}});
        if (!res) throw std::runtime_error("no launch");
        cookie = res->get_header_value("Set-Cookie").substr(0, res->get_header_value("Set-Cookie").find(';'));
        auto script = client.Get("/velotrix-bridge.js", {{"Host", host}, {"Cookie", cookie}});
        socket_port = std::stoi(script->body.substr(script->body.find("\"ws://127.0.0.1:") + 16));
    }
};

// Slow clients until destroyed: drippers that reconnect when dropped, silent sockets likewise.
class SlowClients {
public:
    SlowClients(int port, int socket_port, const std::string& host) {
        for (int i = 0; i < 50; ++i)
            threads_.emplace_back([this, port, host] { drip(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n"); });
        for (int i = 0; i < 24; ++i) threads_.emplace_back([this, socket_port] { drip(socket_port, ""); });
    }
    // The flag must be set before the joins, since drip loops until it sees it. In the benchmarks
    // this object is declared after the bridge and so is destroyed first, while there is still a
    // bridge to talk to.
    ~SlowClients() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    // Sends one byte, then listens for up to 100 ms, about ten bytes a second. A read that times
    // out leads to the next byte; an error or zero bytes means the bridge hung up, and the outer
    // loop connects again. After the head come X bytes without a blank line, so the request never
    // completes. An empty head writes nothing. A failed connect ends the thread.
    void drip(int port, const std::string& head) {
        while (!stop_) {
            auto connected = LoopbackConnection::connect(static_cast<std::uint16_t>(port));
            if (!connected) return;
            for (std::size_t at = 0; !stop_; ++at) {
                if (!head.empty() && !connected->write_all(std::string(1, at < head.size() ? head[at] : 'X'))) break;
                char buffer[256];
                auto got = connected->read_some(buffer, std::chrono::milliseconds(100));
                if (!got || (*got && **got == 0)) break;
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Two length bytes are the longest form written, so the payload must stay within 65535 bytes. A
// payload of 82 gives the second byte 0x80 | 82 = 0xd2; one of 300 gives 0xfe, 1, 44.
std::string masked_text_frame(const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(0x81));
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xff));
    }
    const char mask[4] = {1, 2, 3, 4};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

void BM_HttpCall(benchmark::State& state) {
    Running r;
    std::unique_ptr<SlowClients> slow;
    if (state.range(0)) slow = std::make_unique<SlowClients>(r.port, r.socket_port, r.host);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    httplib::Client page("127.0.0.1", r.port);
    // Without this a small write can be held back until an earlier one is acknowledged, and the
    // figure would show that wait.
    page.set_tcp_nodelay(true);
    page.set_keep_alive(true);
    const httplib::Headers headers{{"Host", r.host}, {"Origin", "http://" + r.host}, {"Cookie", r.cookie}};
    for (auto _ : state) {
        auto res = page.Post("/bridge", headers, message, "application/json");
        if (!res || res->status != 200) {
            state.SkipWithError("a call was not answered");
            break;
        }
    }
}
BENCHMARK(BM_HttpCall)->Arg(0)->Arg(1)->ArgName("slow")->Unit(benchmark::kMillisecond);

void BM_SocketCall(benchmark::State& state) {
    Running r;
    std::unique_ptr<SlowClients> slow;
    if (state.range(0)) slow = std::make_unique<SlowClients>(r.port, r.socket_port, r.host);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto socket = LoopbackConnection::connect(static_cast<std::uint16_t>(r.socket_port));
    socket->write_all("GET /bridge/socket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.socket_port) +
                      "\r\nOrigin: http://" + r.host + "\r\nCookie: " + r.cookie +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string in;
    char buffer[65536];
    // Asks done before reading, so bytes already in the buffer may satisfy it without a wait.
    // Gives up on an error, on five silent seconds or on the connection's end.
    auto read_until = [&](auto done) {
        while (!done()) {
            auto got = socket->read_some(buffer, std::chrono::seconds(5));
            if (!got || !*got || **got == 0) return false;
            in.append(buffer, **got);
        }
        return true;
    };
    if (!read_until([&] { return in.find("\r\n\r\n") != std::string::npos; }) || !in.starts_with("HTTP/1.1 101")) {
        state.SkipWithError("the socket did not open");
        return;
    }
    in.erase(0, in.find("\r\n\r\n") + 4);
    int id = 0;
    for (auto _ : state) {
        const std::string call = "{\"id\":" + std::to_string(++id) + ",\"message\":" + message + "}";
        socket->write_all(masked_text_frame(call));
        // One answer frame: two head bytes (and two of length past 125), then the text.
        auto whole = [&] {
            if (in.size() < 2) return false;
            std::size_t size = static_cast<unsigned char>(in[1]) & 0x7f, head = 2;
            if (size == 126) {
                if (in.size() < 4) return false;
                size = static_cast<std::size_t>(static_cast<unsigned char>(in[2]) << 8 |
                                                static_cast<unsigned char>(in[3]));
                head = 4;
            }
            // Takes the frame off the buffer only when it is there in full: an answer of 100 bytes
            // needs 102. Returning true removes the frame, so a successful wait consumes just one.
            if (in.size() < head + size) return false;
            in.erase(0, head + size);
            return true;
        };
        if (!read_until(whole)) {
            state.SkipWithError("a call was not answered");
            break;
        }
    }
}
BENCHMARK(BM_SocketCall)->Arg(0)->Arg(1)->ArgName("slow")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
