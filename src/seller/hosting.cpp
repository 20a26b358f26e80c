/*
 * Holds the helpers of the work loop and the handle through which a front end controls it. The
 * handle and the loop's thread both own one Shared object, which carries the settings, sources,
 * hooks, history and status. Calls on the handle set the stop flag, replace settings under the
 * mutex or copy the status out; the thread runs the loop, reports Off and marks itself done.
 * Because the thread has its own reference, it may outlive the handle.
 */
#include "seller/hosting.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/json_fields.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
#include "seller/chunk.hpp"
#include "seller/loop.hpp"

namespace velotrix::seller {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- Pieces the loop is made of ----

std::expected<AssignmentAnswer, std::string> decode_assignment(std::string_view body) {
    auto answer = json::parse(body);
    if (!answer) return std::unexpected(answer.error());
    json::FieldReader r(*answer, "an assignment answer");
    AssignmentAnswer a;
    r.required("assignment", a.chunk);
    r.required("sceneName", a.sceneName);
    // The reader is asked for its error once, after both fields, so a is returned only if both
    // were read.
    if (auto e = r.error()) return std::unexpected(*e);
    return a;
}

bool is_chunk_folder_name(std::string_view name) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    return valid_chunk_key(name.substr(0, dot)) && valid_chunk_key(name.substr(dot + 1));
}

int remove_stale_chunk_folders(const std::string& work_dir) {
    int removed = 0;
    std::error_code ec;
    // A folder that cannot be opened or read further ends the walk without an exception, and the
    // count so far is returned. Errors on a single entry go to their own codes below, so they do
    // not end it.
    for (fs::directory_iterator it(platform::path_from_text(work_dir), ec), end; !ec && it != end; it.increment(ec)) {
        // Only what this program names a chunk folder, and never through a link.
        if (!is_chunk_folder_name(platform::path_text(it->path().filename()))) continue;
        std::error_code kind_ec;
        // is_directory follows links and would accept a link to a folder, so links are ruled out
        // separately.
        if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
        std::error_code rm_ec;
        fs::remove_all(it->path(), rm_ec);
        // A folder that could not be removed completely is not counted.
        if (!rm_ec) ++removed;
    }
    return removed;
}

std::string_view state_text(HostingState state) {
    switch (state) {
        case HostingState::Off:
            return "off";
        case HostingState::Registering:
            return "registering";
        case HostingState::Waiting:
            return "waiting";
        case HostingState::Rendering:
            return "rendering";
        case HostingState::Paused:
            return "paused";
        case HostingState::Error:
            return "error";
        case HostingState::Stopping:
            return "stopping";
    }
    // Reached only by a value outside the enumerators.
    return "off";
}

Json HostingStatus::to_json() const {
    Json recent_list = Json::array();
    for (const auto& r : recent) recent_list.push_back(r.to_json());
    // Stays null in the JSON while no chunk is in hand.
    Json current = nullptr;
    if (chunk)
        current =
            Json{{"jobId", chunk->jobId},     {"chunkSk", chunk->chunkSk},       {"unitStart", chunk->unitStart},
                 {"unitEnd", chunk->unitEnd}, {"framesDone", chunk->framesDone}, {"framesTotal", chunk->framesTotal}};
    return Json{{"state", state_text(state)},
                {"reason", json::string_or_null(reason)},
                {"message", json::string_or_null(message)},
                {"removed", removed},
                {"pausedHeartbeat", pausedHeartbeat},
                {"chunk", current},
                {"recent", recent_list},
                {"today", Json{{"chunks", today.chunks}, {"frames", today.frames}}},
                {"month", Json{{"chunks", month.chunks}, {"frames", month.frames}}}};
}

// ---- The loop's handle ----

SellerLoop::SellerLoop(LoopSettings settings, RuleSources sources, LoopHooks hooks, ChunkHistory history)
    : shared_(std::make_shared<Shared>()) {
    shared_->self = shared_;
    shared_->idle_source = std::move(sources.idle);
    shared_->gpu = std::move(sources.gpu);
    shared_->power = std::move(sources.power);
    shared_->clock = std::move(sources.clock);
    shared_->hooks = std::move(hooks);
    shared_->settings = std::move(settings);
    shared_->history = std::move(history);
    shared_->history.prune(unix_now());
    const auto now = unix_now();
    // Filled from the stored history here, so status() has the tallies before start() is called.
    shared_->status.recent = shared_->history.recent();
    shared_->status.today = shared_->history.today(now);
    shared_->status.month = shared_->history.month(now);
}

SellerLoop::SellerLoop(LoopSettings settings, std::shared_ptr<IdleSource> idle, std::shared_ptr<GpuLoad> gpu,
                       LoopHooks hooks, ChunkHistory history)
    : SellerLoop(std::move(settings), RuleSources{std::move(idle), std::move(gpu), nullptr, system_local_clock()},
                 std::move(hooks), std::move(history)) {}

SellerLoop::~SellerLoop() {
    request_stop();
    if (!shared_->thread.joinable()) return;
    // Once done is set the thread has nothing left to do and the join is short. Otherwise joining
    // could hold the caller up for as long as the loop takes to end, so the thread is let go.
    if (shared_->done)
        shared_->thread.join();
    else
        shared_->thread.detach();  // it holds its own reference to what it uses
}

void SellerLoop::start() {
    // started is never reset here, so a finished loop cannot be started again; that takes a new
    // SellerLoop.
    if (shared_->started) return;
    shared_->started = true;
    // The thread captures this copy and not the handle itself, which may be destroyed first.
    auto shared = shared_;
    shared_->thread = platform::start_thread([shared] {
        shared->exit_code = shared->run();
        shared->change([](HostingStatus& st) {
            st.state = HostingState::Off;
            st.reason.reset();
            st.message.reset();
            st.removed = false;
            st.chunk.reset();
        });
        // Set last: whoever sees finished() true finds the exit code stored and the final Off
        // status already made.
        shared->done = true;
    });
}

void SellerLoop::request_stop() {
    // exchange answers the old value, so only the first request reports Stopping. The flag is set
    // even when the loop has not started or is already done, but then no status change follows.
    if (shared_->stop.exchange(true) || !shared_->started || shared_->done) return;
    shared_->change([](HostingStatus& st) { st.state = HostingState::Stopping; });
}

// Looks every 20 ms until the loop is done or the limit has passed. A loop that was never started
// counts as ended; after a timeout the answer is false, the thread keeps running and stop() may be
// called again.
bool SellerLoop::stop(std::chrono::milliseconds limit) {
    request_stop();
    const auto until = Clock::now() + limit;
    while (shared_->started && !shared_->done && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Joins only after done, so that the wait stays within the limit.
    if (shared_->done && shared_->thread.joinable()) shared_->thread.join();
    return !shared_->started || shared_->done;
}

bool SellerLoop::finished() const { return shared_->done; }
int SellerLoop::exit_code() const { return shared_->exit_code; }

void SellerLoop::update(std::string token, IdleRule idle) {
    {
        // Both values change under one lock, so a reader that holds it never sees the new token
        // with the old idle rule.
        std::lock_guard lock(shared_->mutex);
        shared_->settings.token = std::move(token);
        shared_->settings.idle = idle;
    }
    // A loop paused by the old rule looks again at once (within its next check).
}

void SellerLoop::update_rules(SharingRules rules) {
    std::lock_guard lock(shared_->mutex);
    shared_->settings.sharing = std::move(rules);
}

HostingStatus SellerLoop::status() const {
    std::lock_guard lock(shared_->mutex);
    HostingStatus copy = shared_->status;
    // The heartbeat's paused flag lives outside the stored status and is filled into the copy at
    // each call.
    copy.pausedHeartbeat = shared_->paused;
    return copy;
}

}  // namespace velotrix::seller
