/*
 * Turns fatal failures into one line on stderr and one HTTP POST, then lets the program end.
 * install() routes uncaught exceptions to on_terminate() and fatal signals to on_fatal_fault();
 * fatal() is called directly. All three check and set the thread's t_reported flag before calling
 * report(), which does the writing and sending. report_fault() calls report() without touching the
 * flag.
 */
#include "crash_report/crash_report.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include "build_config.hpp"
#include "common/json.hpp"
#include "platform/faults.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"

#ifndef VELOTRIX_SOURCE_ROOT
// With an empty root, location_text() leaves file names as the compiler gave them.
#define VELOTRIX_SOURCE_ROOT ""
#endif

namespace velotrix::crash_report {

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(3);

// Set once this thread has reported a fatal failure, so the abort() that follows (or a fault
// inside the reporter itself) is not reported a second time.
thread_local volatile std::sig_atomic_t t_reported = 0;

// A local static is built on first use, so the override does not depend on the order in which
// globals are initialized.
std::string& base_override() {
    static std::string base;
    return base;
}

using platform::write_stderr;

void on_fatal_fault(const char* text) {
    if (!t_reported) {
        t_reported = 1;
        report(text, nullptr);
    }
}

// Rethrowing is how the handler gets at the exception's type and text. With no current exception,
// or a type not listed such as an int, the message stays empty and report() puts in its own text.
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
            // Assigning a null pointer to a std::string is undefined, and a program may throw one.
            if (s) message = s;
        } catch (...) {
        }
    }
    if (!t_reported) {
        t_reported = 1;
        report(message, nullptr);
    }
    platform::die_aborted();
}

}  // namespace

void install() {
    std::set_terminate(on_terminate);
    // The reporter runs on the failing thread's stack; a stack overflow needs a stack of its own.
    // Threads the program starts get theirs from platform::start_thread.
    platform::ensure_signal_stack();
    platform::ignore_broken_pipes();
    platform::on_fatal_faults(on_fatal_fault);
}

void set_endpoint_base(std::string base) { base_override() = std::move(base); }

std::string endpoint() {
    // Each source is used only if the one before is empty, so an override of "" brings back the
    // environment and the build setting.
    std::string base = base_override();
    if (base.empty()) base = platform::env_var("VELOTRIX_CRASH_BASE").value_or("");
    if (base.empty()) base = config::crash_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/crashes/report";
}

std::string location_text(const std::source_location& where) {
    std::string_view file = where.file_name();
    constexpr std::string_view root = VELOTRIX_SOURCE_ROOT;
    // The root is cut off by length. It has to end in "/" for the result to start at "src/".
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

// Nothing may escape: an exception leaving a noexcept function would call std::terminate, whose
// handler leads back here.
void report(std::string_view message, const std::source_location* where) noexcept {
    try {
        const std::string text = message.empty() ? std::string("panic (no message)") : std::string(message);
        const std::string stack = where ? location_text(*where) : std::string();
        // Written before the network is used, so the message is visible even if sending stalls or
        // fails.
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

// Leaves t_reported alone, so a later fatal failure on the same thread is still reported.
void report_fault(std::string_view message) noexcept { report(message, nullptr); }

void fatal(std::string_view message, std::source_location where) {
    if (!t_reported) {
        t_reported = 1;
        report(message, &where);
    }
    platform::die_aborted();
}

}  // namespace velotrix::crash_report
