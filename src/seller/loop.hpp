#pragma once
// The inside of SellerLoop, shared by its handle (hosting.cpp) and the loop's own steps (loop.cpp).
// Only those two include it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "matching/render.hpp"
#include "seller/chunk.hpp"
#include "seller/hosting.hpp"

namespace velotrix::seller {

// How often the rules are looked at again while paused or while a chunk renders.
inline constexpr auto idle_check_interval = std::chrono::seconds(2);

std::int64_t unix_now();
// Texts from the network made safe for a terminal and the pages.
std::string printable(std::string_view text);

struct PollFailure {
    std::string text;
    bool refused = false;  // the marketplace will not give this machine work
};

// What the loop remembers from one turn to the next.
struct LoopMemory {
    int failures = 0;  // in a row: polls that failed or chunks that did not complete
    std::optional<std::string> toldRefusal;
    std::optional<std::string> toldGone;
};

// How a turn of the loop ends: on to the next turn, or the loop ends (with its exit code).
enum class Turn { Next, End, EndFailed };

struct SellerLoop::Shared {
    using Clock = std::chrono::steady_clock;

    // Fixed at construction.
    std::weak_ptr<Shared> self;
    std::shared_ptr<IdleSource> idle_source;
    std::shared_ptr<GpuLoad> gpu;
    std::shared_ptr<PowerSource> power;
    std::shared_ptr<LocalClock> clock;
    LoopHooks hooks;

    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};   // what heartbeats report
    std::atomic<bool> decided{false};  // the rules have been read once; beats wait for it
    std::atomic<bool> done{false};
    std::atomic<int> exit_code{0};
    std::thread thread;
    std::atomic<bool> started{false};

    // Chunks this machine gave up on whose "rejected" report has not reached the marketplace yet
    // (the loop's thread only). Until it does, the marketplace counts the chunk as ours and our
    // heartbeats keep renewing its lease, so no other seller would ever get it.
    std::vector<matching::ChunkAssignment> unreported;

    mutable std::mutex mutex;  // guards what follows
    LoopSettings settings;
    HostingStatus status;
    ChunkHistory history;

    LoopSettings current() const {
        std::lock_guard lock(mutex);
        return settings;
    }

    // Applies `edit` to the status under the lock and tells the front end.
    template <class F>
    void change(F&& edit) {
        HostingStatus copy;
        {
            std::lock_guard lock(mutex);
            edit(status);
            finish_change();
            copy = status;
        }
        if (hooks.status) hooks.status(copy);
    }
    void finish_change();  // with the lock held
    void out(const std::string& line) const {
        if (hooks.out) hooks.out(line);
    }
    void err(const std::string& line) const {
        if (hooks.err) hooks.err(line);
    }

    // Sleeps in short steps so a stop request is noticed quickly.
    void wait(Clock::duration how_long) const;
    void back_off(int attempt) const;
    // Why no new chunk may start now. While a chunk of ours renders (ask_gpu false), the GPU's
    // load is our own and says nothing about the user.
    std::optional<Refusal> refusal(bool ask_gpu = true) const;

    int run();
    std::optional<Renderer> settle_renderer(const LoopSettings& first);
    void register_machine(const LoopSettings& first);
    Turn work_until_stopped(const Renderer& renderer);
    Turn pause(const std::string& reason, const std::string& text);
    Turn take_next(LoopMemory& memory);
    Turn poll_failed(const LoopSettings& s, const PollFailure& failure, LoopMemory& memory);
    Turn no_work(const LoopSettings& s, LoopMemory& memory);
    Turn render_assignment(const LoopSettings& s, const AssignmentAnswer& assignment, LoopMemory& memory);
    void keep_record(const ChunkRecord& record);
    void heartbeats();
    void report_given_up(const LoopSettings& s);
    std::expected<std::optional<AssignmentAnswer>, PollFailure> next_assignment(const LoopSettings& s) const;
    std::optional<ChunkOutcome> run_chunk(const LoopSettings& s, const AssignmentAnswer& a);
    void watch_chunk_rule(Clock::time_point& next_rule);
};

// The chunk steps' tries and waits, ending with the loop.
ChunkRetries retries_for(std::shared_ptr<SellerLoop::Shared> shared);

}  // namespace velotrix::seller
