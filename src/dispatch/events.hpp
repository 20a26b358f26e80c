#pragma once
// News a running command sends to whoever called it while it works (progress of a long transfer):
// the window hands it to the pages as an event they `listen` to, `velotrix invoke` shows it on
// its terminal, and with nobody listening it goes nowhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.hpp"

namespace velotrix::dispatch {

using EventSink = std::function<void(const std::string& name, const json::Json& payload)>;

// Where events go from now on; an empty sink drops them. Safe to call from any thread.
void set_event_sink(EventSink sink);
// Hands the event to the sink of the moment, on the calling thread.
void emit_event(const std::string& name, const json::Json& payload);

// Spaces out progress reports that may come thousands of times a second: a report is due when
// `interval` has passed since the last one, and always for the first and the last (done == total).
class ProgressPacer {
public:
    explicit ProgressPacer(std::chrono::milliseconds interval = std::chrono::milliseconds(100)) : interval_(interval) {}
    bool due(std::uint64_t done, std::uint64_t total);

private:
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_{};
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace velotrix::dispatch
