/*
 * Forwards named events to one process-wide sink and thins out progress reports. emit_event copies
 * the shared pointer under the mutex, so a sink replaced during a call lives until that call
 * returns. ProgressPacer keeps its state per object and takes no lock.
 */
#include "dispatch/events.hpp"

#include <memory>
#include <mutex>

namespace velotrix::dispatch {

namespace {

std::mutex sink_mutex;
std::shared_ptr<const EventSink> current_sink;

}  // namespace

void set_event_sink(EventSink sink) {
    auto next = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sink_mutex);
    current_sink = std::move(next);
}

void emit_event(const std::string& name, const json::Json& payload) {
    std::shared_ptr<const EventSink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = current_sink;
    }
    // Called outside the lock: a sink may take its time (a terminal, a window's queue).
    if (sink) (*sink)(name, payload);
}

bool ProgressPacer::due(std::uint64_t done, std::uint64_t total) {
    if (finished_) return false;
    auto now = std::chrono::steady_clock::now();
    // A total of 0 never counts as finished, so such reports are spaced by the interval alone.
    // Once done reaches total, that report is due at once and later ones are refused.
    bool last = total > 0 && done >= total;
    if (started_ && !last && now - last_ < interval_) return false;
    started_ = true;
    finished_ = last;
    last_ = now;
    return true;
}

}  // namespace velotrix::dispatch
