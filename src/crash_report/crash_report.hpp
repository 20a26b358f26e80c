#pragma once
// Native crash reporting: one report per fatal failure, POSTed to <crash base>/crashes/report.

#include <source_location>
#include <string>
#include <string_view>

namespace velotrix::crash_report {

// Makes the crash hook the process-wide handler of fatal failures (terminate handler and fatal
// signals). Called once, first thing at start.
void install();

// Writes the "panic: " line, sends one report (3-second limit) and returns. Safe from any thread.
// An empty message is reported as "panic (no message)".
void report(std::string_view message, const std::source_location* where);

// The endpoint base; the build setting unless overridden (tests point it at a local server).
void set_endpoint_base(std::string base);

// Reports a fatal failure at the call site and ends the program.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace velotrix::crash_report

// The project's assertion: a failed check is a fatal failure with its source location.
#define VELOTRIX_ASSERT(cond)                                                   \
    do {                                                                        \
        if (!(cond)) ::velotrix::crash_report::fatal("assertion failed: " #cond); \
    } while (0)
