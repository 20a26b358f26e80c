#pragma once
// Test support: a stand-in marketplace on 127.0.0.1 (port chosen by the system) that answers
// GET /sellers/available with a handler and remembers the last authorization header.

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace velotrix::render_planning {

// A stand-in marketplace on 127.0.0.1 serving /sellers/available with the given handler.
class FakeMarket {
public:
    explicit FakeMarket(httplib::Server::Handler handler) {
        server_.Get("/sellers/available", [this, handler](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                authorization_ = req.get_header_value("authorization");
                ++requests_;
            }
            handler(req, res);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeMarket() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string authorization() const {
        std::lock_guard lock(mutex_);
        return authorization_;
    }
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::string authorization_;
    int requests_ = 0;
};

inline httplib::Server::Handler answer(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

}  // namespace velotrix::render_planning
