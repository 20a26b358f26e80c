// The seller loop's shared state and its chunk in hand: waits, the rules, heartbeats, and one
// chunk rendering on a thread of its own while the loop watches it.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <random>

#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
#include "seller/loop.hpp"
#include "seller/registration.hpp"

namespace velotrix::seller {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto progress_interval = std::chrono::seconds(1);
constexpr std::chrono::milliseconds first_retry{1000};
constexpr std::chrono::milliseconds retry_cap{60000};
// Tries of each step of a chunk (chunk.hpp) before it counts as failed.
constexpr int chunk_step_attempts = 5;
// How long a stopped loop waits for the chunk in hand to give up after its render was ended.
constexpr auto abandon_grace = std::chrono::seconds(5);

double random_unit() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Frame files the render has written so far into the chunk's output folder.
std::uint64_t frames_written(const std::string& out_dir) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(platform::path_from_text(out_dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        auto name = platform::path_text(it->path().filename());
        if (name.starts_with("frame_") && name.ends_with(".png") &&
            it->symlink_status(kind_ec).type() == fs::file_type::regular)
            ++n;
    }
    return n;
}

}  // namespace

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ChunkRetries retries_for(std::shared_ptr<SellerLoop::Shared> shared) {
    ChunkRetries retries;
    retries.attempts = chunk_step_attempts;
    // Weak: an abandoned chunk's thread may outlive the loop; then it simply stops repeating.
    std::weak_ptr<SellerLoop::Shared> weak = shared;
    retries.wait = [weak](int attempt) {
        if (auto s = weak.lock()) s->back_off(attempt);
    };
    retries.stopping = [weak] {
        auto s = weak.lock();
        return !s || s->stop.load();
    };
    return retries;
}

// ---- The shared state's helpers ----

void SellerLoop::Shared::finish_change() {
    // Once asked to stop, the loop only ends, whatever step it was in.
    if (stop && status.state != HostingState::Off) status.state = HostingState::Stopping;
    status.pausedHeartbeat = paused;
    const auto now = unix_now();
    status.recent = history.recent();
    status.today = history.today(now);
    status.month = history.month(now);
}

void SellerLoop::Shared::wait(Clock::duration how_long) const {
    const auto until = Clock::now() + how_long;
    while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void SellerLoop::Shared::back_off(int attempt) const {
    wait(retry_delay(attempt, random_unit(), first_retry, retry_cap));
}

std::optional<Refusal> SellerLoop::Shared::refusal(bool ask_gpu) const {
    const LoopSettings s = current();
    // Each source is asked only when its rule is on: nvidia-smi costs a process start, UPower a
    // message on the system bus.
    const auto now = s.sharing.schedule && clock ? std::optional(clock->now()) : std::nullopt;
    const auto battery = s.sharing.pauseOnBattery && power ? power->on_battery() : std::nullopt;
    if (auto refused = sharing_refusal(s.sharing, now, battery)) return refused;
    if (!s.idle.idleOnly) return std::nullopt;
    auto idle = idle_source ? idle_source->idle_time() : std::nullopt;
    // The GPU is asked only when the person is away.
    auto early = idle_rule_refusal(s.idle, idle, std::nullopt);
    if (early || !ask_gpu) return early;
    return idle_rule_refusal(s.idle, idle, gpu ? gpu->utilisation() : std::nullopt);
}

// Beats on its own thread, so a long render or a slow transfer never lets the marketplace think the
// machine is gone (and hand its chunk to another seller).
void SellerLoop::Shared::heartbeats() {
    // The first beat waits for the first reading of the rules, or a machine in use would be
    // announced as ready for work.
    while (!stop && !decided) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto next = Clock::now();
    bool last_paused = paused;
    while (!stop) {
        const bool now_paused = paused;
        // A change of mind is told at once, not at the next beat.
        if (Clock::now() >= next || now_paused != last_paused) {
            const auto s = current();
            if (!seller_heartbeat(s.api, s.token, now_paused)) err("seller: heartbeat was not taken");
            last_paused = now_paused;
            next = Clock::now() + std::chrono::seconds(s.heartbeatSeconds);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Sends the "rejected" reports still owed, once each; those the marketplace still does not answer
// wait for the next turn of the loop.
void SellerLoop::Shared::report_given_up(const LoopSettings& s) {
    std::erase_if(unreported, [&](const matching::ChunkAssignment& c) {
        return stop || send_chunk_report(s.api, s.token, c, "rejected", ChunkRetries{});
    });
}

// ---- One chunk ----

// Runs the chunk on a thread of its own while this one watches for a stop request, the chunk's
// progress and the idle rule. A stop ends the render (the chunk then stops without reporting) and
// waits a few seconds for the chunk to give up; nullopt when it was abandoned.
std::optional<ChunkOutcome> SellerLoop::Shared::run_chunk(const LoopSettings& s, const AssignmentAnswer& a) {
    struct Result {
        std::mutex mutex;
        std::condition_variable finished;
        std::optional<ChunkOutcome> outcome;
        std::atomic<bool> done{false};
    };
    auto result = std::make_shared<Result>();
    const std::uint64_t group = platform::new_child_group();
    const ChunkRetries retries = retries_for(self.lock());
    // The cards the host shares as they are now; the renderer itself never changes.
    Renderer renderer = *s.renderer;
    renderer.gpus = s.sharing.gpus;
    // Copies: an abandoned chunk's thread outlives this call.
    std::thread worker = platform::start_thread([result, retries, s, a, group, renderer] {
        platform::ChildGroupScope scope(group);
        auto outcome = process_chunk(s.api, s.token, a.chunk, s.work, a.sceneName, retries, renderer);
        std::lock_guard lock(result->mutex);
        result->outcome = std::move(outcome);
        result->done = true;
        result->finished.notify_all();
    });
    const std::string out_dir = chunk_folder(s.work, a.chunk.jobId, a.chunk.chunkSk) + "/out";
    auto next_progress = Clock::now() + progress_interval;
    auto next_rule = Clock::now() + idle_check_interval;
    std::optional<Clock::time_point> stopping_since;
    // Woken as soon as the chunk ends, so the next poll follows at once.
    auto still_running = [&result] {
        std::unique_lock lock(result->mutex);
        return !result->finished.wait_for(lock, std::chrono::milliseconds(50),
                                          [&result] { return result->done.load(); });
    };
    while (still_running()) {
        if (stop) {
            if (!stopping_since) stopping_since = Clock::now();
            // Again on every turn: the chunk may start its render after the first sweep.
            platform::end_children_of(group);
            if (Clock::now() - *stopping_since > abandon_grace) {
                // Stuck in a transfer; its time limit ends it later, with nobody waiting.
                worker.detach();
                return std::nullopt;
            }
            continue;
        }
        if (Clock::now() >= next_progress) {
            const auto n = frames_written(out_dir);
            change([&](HostingStatus& st) {
                if (st.chunk) st.chunk->framesDone = std::min(n, st.chunk->framesTotal);
            });
            next_progress = Clock::now() + progress_interval;
        }
        watch_chunk_rule(next_rule);
    }
    worker.join();
    std::lock_guard lock(result->mutex);
    return result->outcome;
}

// The chunk goes on whatever happens (ending it would waste the buyer's money), but the
// marketplace hears that no more work is welcome.
void SellerLoop::Shared::watch_chunk_rule(Clock::time_point& next_rule) {
    if (Clock::now() < next_rule) return;
    const bool away = !refusal(false).has_value();
    if (paused != !away) {
        paused = !away;
        change([](HostingStatus&) {});
    }
    next_rule = Clock::now() + idle_check_interval;
}

}  // namespace velotrix::seller
