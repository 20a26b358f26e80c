#pragma once
// A marketplace and its storage on 127.0.0.1 for tests and benchmarks: job creation, upload and
// download URLs, the saved plan, the job record and the object bytes, with every request recorded
// and any answer replaceable.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/http.hpp"

namespace velotrix::render_live::testing {

using Json = json::Json;

struct Recorded {
    std::string method;
    std::string target;  // as sent, still percent-encoded
    std::string authorization;
    std::string body;
};

struct Reply {
    int status = 200;
    std::string body;
};

// Passing faults a request can meet before it is answered normally.
enum class Spoil : std::uint8_t {
    Unavailable,  // 503 with an error page
    CutShort,     // half the body, then the connection closes
    Stall,        // no answer for a second (past the tests' time limits)
};

class LoopbackMarket {
public:
    LoopbackMarket() {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
        server_.Get("/.*", handle);
        server_.Post("/.*", handle);
        server_.Put("/.*", handle);
        // As storage services and API front ends do; without it kept-alive connections wait on
        // delayed acknowledgements between a response's header and body.
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackMarket() {
        released_ = true;
        server_.stop();
        thread_.join();
    }
    LoopbackMarket(const LoopbackMarket&) = delete;
    LoopbackMarket& operator=(const LoopbackMarket&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The id POST /jobs hands out, and the record GET /jobs/<id> answers.
    void set_job(std::string id, Json record) {
        std::lock_guard lock(mutex_);
        job_id_ = std::move(id);
        record_ = std::move(record);
    }
    // Replaces the answer to "METHOD target" (target percent-encoded as sent).
    void set_reply(const std::string& method_and_target, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[method_and_target] = std::move(reply);
    }
    // Requests to this "METHOD target" get no answer until the server is destroyed.
    void stall(const std::string& method_and_target) {
        std::lock_guard lock(mutex_);
        stalled_.insert(method_and_target);
    }
    // The next `times` requests to this "METHOD target" meet the fault, the ones after it are
    // answered as usual.
    void spoil(const std::string& method_and_target, int times, Spoil fault) {
        std::lock_guard lock(mutex_);
        spoiled_[method_and_target] = {fault, times};
    }
    // Storage objects live under /store/<key>.
    void put_object(const std::string& key, std::string bytes) {
        std::lock_guard lock(mutex_);
        objects_[key] = std::move(bytes);
    }
    std::optional<std::string> object(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(key);
        if (it == objects_.end()) return std::nullopt;
        return it->second;
    }
    // Output frames asked for by name get this download URL instead of the storage one.
    void set_download_url(const std::string& name, Json url) {
        std::lock_guard lock(mutex_);
        download_urls_[name] = std::move(url);
    }
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    void clear_requests() {
        std::lock_guard lock(mutex_);
        recorded_.clear();
    }
    void keep_requests(bool keep) { keep_ = keep; }
    // Download URL answers also carry the stored object's "size", as some storage services do.
    void state_sizes(bool state) { state_sizes_ = state; }
    // Extra delay before every answer, standing in for a distant server.
    void set_latency(std::chrono::milliseconds latency) { latency_ms_ = latency.count(); }

private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        std::string key = req.method + " " + req.target;
        if (latency_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms_.load()));
        std::unique_lock lock(mutex_);
        if (keep_) recorded_.push_back({req.method, req.target, req.get_header_value("Authorization"), req.body});
        if (stalled_.count(key)) {
            lock.unlock();
            while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return;
        }
        if (auto it = spoiled_.find(key); it != spoiled_.end() && it->second.second > 0) {
            --it->second.second;
            switch (it->second.first) {
                case Spoil::Unavailable:
                    res.status = 503;
                    res.set_content("<html>busy</html>", "text/html");
                    return;
                case Spoil::CutShort: {
                    // The object's full length is announced; half of it comes before the connection ends.
                    std::string object =
                        req.path.starts_with("/store/") ? objects_[req.path.substr(7)] : R"({"url":"")";
                    res.set_content_provider(object.size(), "application/octet-stream",
                                             [object](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                 if (offset == 0) sink.write(object.data(), object.size() / 2);
                                                 return offset == 0;
                                             });
                    return;
                }
                case Spoil::Stall:
                    lock.unlock();
                    for (int i = 0; i < 200 && !released_; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    return;
            }
        }
        if (auto it = replies_.find(key); it != replies_.end()) {
            res.status = it->second.status;
            res.set_content(it->second.body, "application/json");
            return;
        }
        if (req.path.starts_with("/store/")) {
            std::string object_key = req.path.substr(7);  // decoded: "<jobId>/<name>"
            if (req.method == "PUT") {
                objects_[object_key] = req.body;
                return;
            }
            auto it = objects_.find(object_key);
            if (it == objects_.end()) {
                res.status = 404;
                res.set_content("<Error>NoSuchKey</Error>", "application/xml");
                return;
            }
            res.set_content(it->second, "application/octet-stream");
            return;
        }
        Json body = Json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
        if (req.method == "POST" && req.target == "/jobs") return json(res, {{"id", job_id_}});
        if (req.method == "POST" && req.target == "/storage/upload-url")
            return json(res, {{"url", object_url(body.value("jobId", ""), body.value("name", ""))}});
        if (req.method == "POST" && req.target == "/storage/download-url") {
            std::string name = body.value("name", "");
            if (auto it = download_urls_.find(name); it != download_urls_.end())
                return json(res, {{"url", it->second}});
            std::string job = body.value("jobId", "");
            // As the marketplace does, a scene is only handed out once storage holds it.
            if (body.value("kind", "") == "input" && !objects_.contains(job + "/" + name)) {
                res.status = 404;
                res.set_content(R"({"error":"no such object"})", "application/json");
                return;
            }
            Json answer = {{"url", object_url(job, name)}};
            if (auto it = objects_.find(job + "/" + name); state_sizes_ && it != objects_.end())
                answer["size"] = it->second.size();
            return json(res, answer);
        }
        if (req.method == "POST" && req.target.ends_with("/plan"))
            return json(res, {{"pushed", body.contains("chunks") ? body["chunks"].size() : 0}});
        if (req.method == "GET" && req.target.starts_with("/jobs/")) return json(res, record_);
        res.status = 404;
        res.set_content(R"({"error":"not found"})", "application/json");
    }
    std::string object_url(const std::string& job, const std::string& name) const {
        return base() + "/store/" + platform::encode_path_segment(job) + "/" + platform::encode_path_segment(name);
    }
    static void json(httplib::Response& res, const Json& value) { res.set_content(value.dump(), "application/json"); }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> released_{false};
    std::atomic<bool> keep_{true};
    std::atomic<bool> state_sizes_{false};
    std::atomic<long long> latency_ms_{0};
    mutable std::mutex mutex_;
    std::string job_id_ = "job-1";
    Json record_ = Json{{"job", {{"state", "complete"}}}, {"chunks", Json::array()}};
    std::map<std::string, Reply> replies_;
    std::set<std::string> stalled_;
    std::map<std::string, std::pair<Spoil, int>> spoiled_;
    std::map<std::string, std::string> objects_;
    std::map<std::string, Json> download_urls_;
    std::vector<Recorded> recorded_;
};

}  // namespace velotrix::render_live::testing
