#include "crash_report/crash_report.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include <unistd.h>

#include "build_config.hpp"
#include "common/json.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"

#ifndef VELOTRIX_SOURCE_ROOT
#define VELOTRIX_SOURCE_ROOT ""
#endif

namespace velotrix::crash_report {

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(3);
// A reporter stuck inside a signal handler (say, on a lock the faulting code held) must not
// keep a dead program alive: SIGALRM's default action ends it.
constexpr unsigned kSignalWatchdogSeconds = 10;

// Set once this thread has reported a fatal failure, so the abort() that follows (or a fault
// inside the reporter itself) is not reported a second time.
thread_local volatile std::sig_atomic_t t_reported = 0;

std::string& base_override() {
    static std::string base;
    return base;
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        auto n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct FatalSignal {
    int number;
    const char* text;
};

constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "fatal signal SIGSEGV (segmentation fault)"},
    {SIGABRT, "fatal signal SIGABRT (aborted)"},
    {SIGBUS, "fatal signal SIGBUS (bus error)"},
    {SIGFPE, "fatal signal SIGFPE (arithmetic exception)"},
    {SIGILL, "fatal signal SIGILL (illegal instruction)"},
};

[[noreturn]] void die_by(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
}

void on_signal(int sig, siginfo_t*, void*) {
    if (!t_reported) {
        t_reported = 1;
        ::alarm(kSignalWatchdogSeconds);
        const char* text = "fatal signal";
        for (const auto& s : kFatalSignals) {
            if (s.number == sig) text = s.text;
        }
        report(text, nullptr);
    }
    die_by(sig);
}

[[noreturn]] void on_terminate() {
    std::string message;
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (const std::string& s) {
            message = s;
        } catch (const char* s) {
            if (s) message = s;
        } catch (...) {
        }
    }
    if (!t_reported) {
        t_reported = 1;
        report(message, nullptr);
    }
    die_by(SIGABRT);
}

}  // namespace

void install() {
    std::set_terminate(on_terminate);
    // The reporter runs on the failing thread's stack; a stack overflow needs a stack of its own.
    // Threads the program starts get theirs from platform::start_thread.
    platform::ensure_signal_stack();
    platform::ignore_broken_pipes();
    for (const auto& s : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(s.number, &action, nullptr);
    }
}

void set_endpoint_base(std::string base) { base_override() = std::move(base); }

std::string endpoint() {
    std::string base = base_override();
    if (base.empty()) base = platform::env_var("VELOTRIX_CRASH_BASE").value_or("");
    if (base.empty()) base = config::crash_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/crashes/report";
}

std::string location_text(const std::source_location& where) {
    std::string_view file = where.file_name();
    constexpr std::string_view root = VELOTRIX_SOURCE_ROOT;
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
    return std::string(file) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

std::string report_body(std::string_view message, std::string_view stack) {
    json::Json context = json::Json::object();
    context["os"] = platform::os_word();
    context["arch"] = platform::arch_word();
    json::Json body = json::Json::object();
    body["source"] = "native";
    body["severity"] = "fatal";
    body["message"] = message;
    body["stack"] = stack;
    body["context"] = std::move(context);
    return json::compact(body);
}

void report(std::string_view message, const std::source_location* where) noexcept {
    try {
        const std::string text = message.empty() ? std::string("panic (no message)") : std::string(message);
        const std::string stack = where ? location_text(*where) : std::string();
        write_stderr("panic: " + (stack.empty() ? std::string() : stack + ": ") + text + "\n");

        platform::HttpRequest request;
        request.method = "POST";
        request.url = endpoint();
        request.headers = {{"content-type", "application/json"}};
        request.body = report_body(text, stack);
        request.timeout = kTimeLimit;
        auto sent = platform::http_send(request);
        if (!sent) write_stderr("crash_report: failed to report panic (swallowed): " + sent.error() + "\n");
    } catch (const std::exception& e) {
        write_stderr(std::string("crash_report: failed to report panic (swallowed): ") + e.what() + "\n");
    } catch (...) {
        write_stderr("crash_report: failed to report panic (swallowed): unknown error\n");
    }
}

void report_fault(std::string_view message) noexcept { report(message, nullptr); }

void fatal(std::string_view message, std::source_location where) {
    if (!t_reported) {
        t_reported = 1;
        report(message, &where);
    }
    die_by(SIGABRT);
}

}  // namespace velotrix::crash_report
