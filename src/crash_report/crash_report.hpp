#pragma once
// Native crash reporting: one report per fatal failure, POSTed to <crash base>/crashes/report.

#include <source_location>
#include <string>
#include <string_view>

namespace velotrix::crash_report {

// Makes the crash hook the process-wide handler of fatal failures: the terminate handler (an
// uncaught exception, from any thread) and the fatal signals SIGSEGV, SIGABRT, SIGBUS, SIGFPE and
// SIGILL. Each failure is reported once; the program then ends as it would have (the signal's
// default action). Also makes a write to a closed pipe an error rather than the end of the
// program. Called once, first thing at start.
void install();

// Writes the "panic: " line, sends one report (3-second limit) and returns. Safe from any thread;
// never throws. An empty message is reported as "panic (no message)"; no location gives stack "".
void report(std::string_view message, const std::source_location* where) noexcept;

// A command body threw: reported once like a fatal failure, but the program keeps running.
void report_fault(std::string_view message) noexcept;

// The endpoint base: set_endpoint_base() if called, else $VELOTRIX_CRASH_BASE, else the build
// setting. Tests point it at a local server.
void set_endpoint_base(std::string base);
// <base without trailing "/"> + "/crashes/report".
std::string endpoint();

// Reports a fatal failure at the call site and ends the program.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// The report body as compact JSON: source, severity, message, stack and context, in that order.
std::string report_body(std::string_view message, std::string_view stack);
// "src/shell/runner.cpp:42:7": the file relative to the source tree, line and column.
std::string location_text(const std::source_location& where);

}  // namespace velotrix::crash_report

// The project's assertion: a failed check is a fatal failure with its source location.
#define VELOTRIX_ASSERT(cond)                                                     \
    do {                                                                          \
        if (!(cond)) ::velotrix::crash_report::fatal("assertion failed: " #cond); \
    } while (0)
