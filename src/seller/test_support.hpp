#pragma once
// Shared pieces of the seller tests: a loopback HTTP server that records every request, temporary
// folders under the test's own temp dir, executable fake tools and scoped environment changes.

#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velotrix::seller::testing {

namespace fs = std::filesystem;

struct Recorded {
    std::string method;
    std::string target;  // as sent, before the server decodes it
    std::string path;
    std::string authorization;
    std::string body;
};

class LoopbackServer {
public:
    using Responder = std::function<void(const Recorded&, httplib::Response&)>;

    explicit LoopbackServer(Responder responder) : responder_(std::move(responder)) {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Recorded r{req.method, req.target, req.path, req.get_header_value("authorization"), req.body};
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(r);
            }
            responder_(r, res);
        };
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        server_.Put(".*", handle);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop runs would be lost and the join below would never end.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Recorded> requests_to(const std::string& method, const std::string& path_prefix) const {
        std::vector<Recorded> out;
        for (auto& r : requests())
            if (r.method == method && r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
        return out;
    }

private:
    Responder responder_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Recorded> requests_;
};

// Removes the folders handed out by test_dir() when their test ends.
class TestDirCleaner : public ::testing::EmptyTestEventListener {
public:
    void add(fs::path dir) { dirs_.push_back(std::move(dir)); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const auto& dir : dirs_) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
        dirs_.clear();
    }

private:
    std::vector<fs::path> dirs_;
};

// A fresh folder for the running test, removed when the test ends.
inline fs::path test_dir() {
    static TestDirCleaner* cleaner = [] {
        auto* made = new TestDirCleaner;  // owned by gtest's listener list
        ::testing::UnitTest::GetInstance()->listeners().Append(made);
        return made;
    }();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path(::testing::TempDir()) / ("velotrix-seller-" + std::string(info->test_suite_name()) + "-" +
                                                     info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    cleaner->add(dir);
    return dir;
}

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_tool(const fs::path& path, const std::string& script) {
    write_file(path, script);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

inline std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A docker stand-in: "version" answers $FAKE_DOCKER_VERSION_EXIT (0 by default); "run" records its
// arguments one per line in $FAKE_DOCKER_RECORD, writes each frame of the range into the folder
// mounted at /out (except $FAKE_DOCKER_SKIP_FRAME), prints one line per frame and exits with
// $FAKE_DOCKER_EXIT.
inline constexpr const char* fake_docker_script = R"SH(#!/bin/sh
if [ "$1" = version ]; then exit "${FAKE_DOCKER_VERSION_EXIT:-0}"; fi
[ -n "$FAKE_DOCKER_RECORD" ] && printf '%s\n' "$@" > "$FAKE_DOCKER_RECORD"
out=; start=; end=; prev=
for a in "$@"; do
  case "$prev" in
    -v) case "$a" in *:/out:rw) out="${a%:/out:rw}";; esac;;
    -e) case "$a" in FRAME_START=*) start="${a#FRAME_START=}";; FRAME_END=*) end="${a#FRAME_END=}";; esac;;
  esac
  prev="$a"
done
[ -n "${FAKE_DOCKER_SLEEP:-}" ] && exec sleep "$FAKE_DOCKER_SLEEP"
n=$start
while [ "$n" -le "$end" ]; do
  if [ "$n" != "${FAKE_DOCKER_SKIP_FRAME:-}" ]; then
    printf 'PNG-%s' "$n" > "$(printf '%s/frame_%04d.png' "${out%/}" "$n")"
  fi
  echo "rendered $n"
  n=$((n+1))
done
exit "${FAKE_DOCKER_EXIT:-0}"
)SH";

}  // namespace velotrix::seller::testing
