/*
 * Tests reporting from both sides: what report() writes to stderr and what arrives at a local HTTP
 * server. The Endpoint fixture runs that server on its own thread and stores each request under a
 * mutex. Some tests call the reporter in this process and capture stderr. The last one starts a
 * child program for each way of failing, since a fatal failure ends its process. The endpoint
 * override is process-wide state, so tests set it and clear it again.
 */
#include "crash_report/crash_report.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "build_config.hpp"
#include "common/json.hpp"
#include "platform/process.hpp"

namespace velotrix::crash_report {
namespace {

using json::Json;

// What the server keeps of one request. The authorization flag lets a test show that reports carry
// no credentials.
struct Received {
    std::string body;
    std::string content_type;
    bool has_authorization = false;
};

// A crash endpoint on 127.0.0.1, on a port of the system's choosing.
class Endpoint : public ::testing::Test {
protected:
    // The handler is registered and the port bound before the thread starts, so base_ is known
    // when a test body runs.
    void SetUp() override {
        server_.Post("/crashes/report", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            // Stored before the wait, so a report counts as received even when its sender gives up
            // on the answer.
            received_.push_back({req.body, req.get_header_value("Content-Type"), req.has_header("Authorization")});
            // Waiting releases the mutex, so received() can still read the list meanwhile. With
            // hold_ false it returns at once.
            released_.wait_for(lock, std::chrono::seconds(30), [this] { return !hold_; });
            res.status = 204;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        base_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    // The order matters: a handler still held has to be let go before the join, or the join could
    // wait out its 30 seconds. hold_ changes under the mutex so the waiting handler cannot miss
    // it.
    void TearDown() override {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        released_.notify_all();
        server_.stop();
        thread_.join();
        set_endpoint_base("");
    }
    // Returns a copy, because the server thread may still append to the list.
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::string base_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool hold_ = false;  // the endpoint takes the report but does not answer
    std::vector<Received> received_;
};

// Lists the keys in the object's own order, which lets a test check the order in the sent body.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

TEST_F(Endpoint, ReportCarriesMessageLocationAndContext) {
    // The trailing slash has to be dropped, or the path would not match the server's route.
    set_endpoint_base(base_ + "/");
    // Taken once and passed in, so the expected text uses this very line and column.
    const auto here = std::source_location::current();
    ::testing::internal::CaptureStderr();
    report("disk on fire", &here);
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string stack =
        "src/crash_report/crash_report_test.cpp:" + std::to_string(here.line()) + ":" + std::to_string(here.column());
    EXPECT_EQ(err, "panic: " + stack + ": disk on fire\n");
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content_type, "application/json");
    EXPECT_FALSE(got[0].has_authorization);
    const Json body = Json::parse(got[0].body);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"source", "severity", "message", "stack", "context"}));
    EXPECT_EQ(body["source"], "native");
    EXPECT_EQ(body["severity"], "fatal");
    EXPECT_EQ(body["message"], "disk on fire");
    EXPECT_EQ(body["stack"], stack);
    // Compares the dumped text, which fixes member order too; the values hold for a build on
    // 64-bit x86 Linux.
    EXPECT_EQ(body["context"].dump(), R"({"os":"linux","arch":"x86_64"})");
}

TEST_F(Endpoint, FailureWithoutTextOrLocation) {
    set_endpoint_base(base_);
    ::testing::internal::CaptureStderr();
    report("", nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "panic: panic (no message)\n");
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    const Json body = Json::parse(got[0].body);
    EXPECT_EQ(body["message"], "panic (no message)");
    EXPECT_EQ(body["stack"], "");
}

TEST_F(Endpoint, FaultIsReportedAndTheProgramGoesOn) {
    set_endpoint_base(base_);
    ::testing::internal::CaptureStderr();
    report_fault("command body threw");
    ::testing::internal::GetCapturedStderr();
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Json::parse(got[0].body)["message"], "command body threw");
}

// A slow endpoint holds the failing program for the time limit, not longer.
TEST_F(Endpoint, SilentEndpointIsGivenUpAfterTheTimeLimit) {
    {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    set_endpoint_base(base_);
    ::testing::internal::CaptureStderr();
    report("slow", nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The request did arrive; only the answer was missing.
    EXPECT_EQ(received().size(), 1u);
    // The leading newline shows that this line comes after the "panic: " line.
    EXPECT_NE(err.find("\ncrash_report: failed to report panic (swallowed): "), std::string::npos) << err;
}

// Gives a local port with no listener: binding to port 0 lets the system choose, getsockname tells
// which, and closing frees it. Returns 0 on failure, which the caller checks.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    // The address holds the port in network byte order.
    return ntohs(addr.sin_port);
}

TEST(CrashReport, UnreachableEndpointIsSwallowed) {
    const int port = closed_port();
    ASSERT_GT(port, 0);
    set_endpoint_base("http://127.0.0.1:" + std::to_string(port));
    ::testing::internal::CaptureStderr();
    report("boom", nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Cleared before the checks, because a failing ASSERT leaves the test at once.
    set_endpoint_base("");

    const std::string first = "panic: boom\n";
    const std::string second = "crash_report: failed to report panic (swallowed): ";
    // rfind with position 0 can only match at the start, so this means "starts with".
    ASSERT_EQ(err.rfind(first, 0), 0u) << err;
    const std::string rest = err.substr(first.size());
    EXPECT_EQ(rest.rfind(second, 0), 0u) << err;
    // The 1 is for the newline: something must stand between the fixed text and the line's end.
    EXPECT_GT(rest.size(), second.size() + 1) << "the line names the error";
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "exactly one line: " << err;
}

// Goes from the weakest source to the strongest. Override and variable are cleared first, so
// values left in the process cannot hide the build setting.
TEST(CrashReport, EndpointOverrideThenEnvironmentThenBuildSetting) {
    set_endpoint_base("");
    ::unsetenv("VELOTRIX_CRASH_BASE");
    EXPECT_EQ(endpoint(), std::string(config::crash_base) + "/crashes/report");
    ::setenv("VELOTRIX_CRASH_BASE", "http://127.0.0.1:1//", 1);
    EXPECT_EQ(endpoint(), "http://127.0.0.1:1/crashes/report");
    set_endpoint_base("http://example.test:9");
    EXPECT_EQ(endpoint(), "http://example.test:9/crashes/report");
    set_endpoint_base("");
    ::unsetenv("VELOTRIX_CRASH_BASE");
}

// One way to fail and its expected result. `mode` is the child's argument, and `signal` is what
// should end it.
struct ChildCase {
    const char* mode;
    int signal;  // 0: the child exits normally
    const char* message;
    bool located;  // stack is this child's file:line:column
};

// Moves on by one character after each match, so overlapping matches would count too.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Each fatal path, in a process of its own: exactly one report, one "panic: " line, and the
// program still ends the way the failure would have ended it.
TEST_F(Endpoint, EveryFatalPathReportsExactlyOnce) {
    const ChildCase cases[] = {
        {"throw", SIGABRT, "disk on fire", false},
        {"throw-int", SIGABRT, "panic (no message)", false},
        {"thread-throw", SIGABRT, "worker gave up", false},
        {"assert", SIGABRT, "assertion failed: argc == 99", true},
        {"segv", SIGSEGV, "fatal signal SIGSEGV (segmentation fault)", false},
        {"overflow", SIGSEGV, "fatal signal SIGSEGV (segmentation fault)", false},
        {"queue-overflow", SIGSEGV, "fatal signal SIGSEGV (segmentation fault)", false},
        {"abort", SIGABRT, "fatal signal SIGABRT (aborted)", false},
        {"bus", SIGBUS, "fatal signal SIGBUS (bus error)", false},
        {"fpe", SIGFPE, "fatal signal SIGFPE (arithmetic exception)", false},
        {"ill", SIGILL, "fatal signal SIGILL (illegal instruction)", false},
        {"fault", 0, "command body threw", false},
    };
    // The server keeps its list across the loop, so each case must add exactly one entry, found at
    // index `seen`.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        platform::ProcessOptions options;
        options.argv = {CRASH_REPORT_CHILD, c.mode};
        // The child is another process, which set_endpoint_base() here cannot reach; the variable
        // carries the address.
        options.env = {{"VELOTRIX_CRASH_BASE", base_}};
        auto out = platform::run(options);
        ASSERT_TRUE(out) << out.error();
        if (c.signal == 0) {
            EXPECT_TRUE(out->status.success()) << out->status.describe();
            // Printed after the report, so it shows that the child went on.
            EXPECT_EQ(out->out, "still running\n");
        } else {
            // A process ended by a signal has not exited in the normal sense, so it has a signal
            // number instead of an exit code.
            EXPECT_FALSE(out->status.exited) << out->status.describe();
            EXPECT_EQ(out->status.signal, c.signal) << out->status.describe();
        }
        // The colon and space matter: "panic: panic (no message)" counts once, and a "failed to
        // report panic (swallowed)" line not at all.
        EXPECT_EQ(count(out->err, "panic: "), 1u) << out->err;
        // "terminate called" is how the default handler of libstdc++ begins its message; its
        // absence shows that the installed handler ran instead.
        EXPECT_EQ(out->err.find("terminate called"), std::string::npos) << out->err;

        auto got = received();
        // An ASSERT, since got[seen] below would be out of range if no report had come.
        ASSERT_EQ(got.size(), seen + 1) << out->err;
        const Json body = Json::parse(got[seen].body);
        seen = got.size();
        EXPECT_EQ(body["message"], c.message);
        const std::string stack = body["stack"];
        if (c.located) {
            // Only the file is compared, so edits to the child that move the line do not break the
            // test.
            EXPECT_EQ(stack.rfind("src/crash_report/crash_report_child.cpp:", 0), 0u) << stack;
        } else {
            // Signals and uncaught exceptions bring no source location, so the stack is empty.
            EXPECT_EQ(stack, "");
        }
    }
}

}  // namespace
}  // namespace velotrix::crash_report
