#pragma once
// The seller's work loop, one for both front ends (the headless `velotrix seller` and the window's
// "Share this GPU" switch): registration, heartbeats on their own thread, asking the marketplace
// for work, one chunk at a time, and the rule that takes new work only while the machine is left
// alone. It runs on a thread of its own and tells its front end of every change of its status.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "marketplace/retry.hpp"
#include "matching/render.hpp"
#include "seller/history.hpp"
#include "seller/render.hpp"
#include "seller/rules.hpp"

namespace velotrix::seller {

using Json = json::Json;

// One answer of GET /sellers/assignments/next with status 200: {"assignment": {...}, "sceneName"}.
struct AssignmentAnswer {
    matching::ChunkAssignment chunk;
    std::string sceneName;
};
// Decodes that answer; the error names what is missing or malformed.
std::expected<AssignmentAnswer, std::string> decode_assignment(std::string_view body);

// The loop's waits after failures in a row: the one back-off of marketplace requests.
using marketplace::retry_delay;

// "<jobId>.<chunkSk>" with both parts plain names: a folder chunk processing makes in the work folder.
bool is_chunk_folder_name(std::string_view name);
// Removes the chunk folders in work_dir (not links, not other names); answers how many went.
int remove_stale_chunk_folders(const std::string& work_dir);

struct CurrentChunk {
    std::string jobId;
    std::string chunkSk;
    std::uint32_t unitStart = 0;
    std::uint32_t unitEnd = 0;
    std::uint64_t framesDone = 0;
    std::uint64_t framesTotal = 0;
};

// Where the loop is; its word (state_text) is what the status JSON and the events carry.
enum class HostingState { Off, Registering, Waiting, Rendering, Paused, Error, Stopping };
// "off", "registering", "waiting" (for work), "rendering", "paused", "error", "stopping"
std::string_view state_text(HostingState state);

struct HostingStatus {
    HostingState state = HostingState::Off;
    // paused: the Refusal's word, or "renderer-gone"; error: "no-sandbox" when nothing may render
    std::optional<std::string> reason;
    std::optional<std::string> message;  // paused and error: a text for people
    bool removed = false;                // the marketplace refused this machine work (error state)
    bool pausedHeartbeat = false;        // what the heartbeats report
    std::optional<CurrentChunk> chunk;
    std::vector<ChunkRecord> recent;
    Tally today;
    Tally month;

    Json to_json() const;
};

// ---- The loop ----

struct LoopSettings {
    std::string api;
    std::string token;
    std::string work;
    int heartbeatSeconds = 30;
    bool once = false;  // end at the first poll that finds no work (or may not take any)
    IdleRule idle;
    SharingRules sharing;  // the hours, the battery and the cards
    // Switching off from the window says "paused" once more, so the marketplace stops counting on
    // the machine at once; the headless loop ends within its few seconds instead.
    bool pausedBeatAtStop = false;
    // How strangers' scenes render, chosen when hosting starts (by the loop itself when absent)
    // and never changed: while it is gone the loop pauses instead.
    std::optional<Renderer> renderer;
};

struct LoopHooks {
    std::function<void(const HostingStatus&)> status;  // every change, on the loop's threads
    std::function<void(const ChunkRecord&)> chunk_done;
    std::function<void(const std::string&)> out;  // progress lines (the headless command prints them)
    std::function<void(const std::string&)> err;  // failure lines
};

// What the rules read.
struct RuleSources {
    std::shared_ptr<IdleSource> idle;
    std::shared_ptr<GpuLoad> gpu;
    std::shared_ptr<PowerSource> power;  // none: never paused for the battery
    std::shared_ptr<LocalClock> clock;   // none: every hour is within the schedule
};

class SellerLoop {
public:
    SellerLoop(LoopSettings settings, RuleSources sources, LoopHooks hooks, ChunkHistory history = {});
    // The idle rule's sources, the system's clock and no power source.
    SellerLoop(LoopSettings settings, std::shared_ptr<IdleSource> idle, std::shared_ptr<GpuLoad> gpu, LoopHooks hooks,
               ChunkHistory history = {});
    // Asks the running loop to end and lets its thread go (see stop).
    ~SellerLoop();
    SellerLoop(const SellerLoop&) = delete;
    SellerLoop& operator=(const SellerLoop&) = delete;

    // Starts the loop on its own thread (once).
    void start();
    // Asks the loop to end: no new chunk, the chunk in hand is abandoned (its render ended, nothing
    // more reported; the marketplace's lease hands it to another seller). Does not wait.
    void request_stop();
    // request_stop, then waits up to `limit` for the thread; answers whether it ended.
    bool stop(std::chrono::milliseconds limit);
    bool finished() const;
    // The loop's answer once finished: 0, or 1 when --once could not ask for work.
    int exit_code() const;

    // New token and idle rule for the running loop (the page signs in afresh, a switch flips).
    void update(std::string token, IdleRule idle);
    // New hours, battery rule and cards: the next look at the rules and the next chunk follow them.
    void update_rules(SharingRules rules);
    HostingStatus status() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace velotrix::seller
