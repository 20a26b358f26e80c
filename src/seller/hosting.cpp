#include "seller/hosting.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "common/json_fields.hpp"
#include "marketplace/marketplace.hpp"
#include "platform/http.hpp"
#include "platform/idle.hpp"
#include "platform/local_time.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
#include "seller/chunk.hpp"
#include "seller/registration.hpp"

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
    if (auto e = r.error()) return std::unexpected(*e);
    return a;
}

std::chrono::milliseconds retry_delay(int attempt, double unit, std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap) {
    double full = static_cast<double>(first.count());
    for (int i = 1; i < attempt && full < static_cast<double>(cap.count()); ++i) full *= 2;
    full = std::min(full, static_cast<double>(cap.count()));
    unit = std::clamp(unit, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(full / 2 + full / 2 * unit));
}

bool is_chunk_folder_name(std::string_view name) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    return valid_chunk_key(name.substr(0, dot)) && valid_chunk_key(name.substr(dot + 1));
}

int remove_stale_chunk_folders(const std::string& work_dir) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(platform::path_from_text(work_dir), ec), end; !ec && it != end; it.increment(ec)) {
        // Only what this program names a chunk folder, and never through a link.
        if (!is_chunk_folder_name(platform::path_text(it->path().filename()))) continue;
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
        std::error_code rm_ec;
        fs::remove_all(it->path(), rm_ec);
        if (!rm_ec) ++removed;
    }
    return removed;
}

// ---- Idle rule ----

namespace {

class DesktopIdle final : public IdleSource {
public:
    std::optional<std::chrono::milliseconds> idle_time() override {
        auto idle = platform::user_idle_time();
        if (!idle) return std::nullopt;
        return idle->idle;
    }
};

class NvidiaSmi final : public GpuLoad {
public:
    std::optional<int> utilisation() override {
        platform::ProcessOptions options;
        options.argv = {"nvidia-smi", "--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"};
        options.err = platform::Stream::Discard;
        options.capture_limit = 64 * 1024;
        auto out = platform::run(options);
        if (!out || !out->status.success()) return std::nullopt;
        return parse_gpu_utilisation(out->out);
    }
};

}  // namespace

std::shared_ptr<IdleSource> desktop_idle_source() { return std::make_shared<DesktopIdle>(); }
std::shared_ptr<GpuLoad> nvidia_smi_load() { return std::make_shared<NvidiaSmi>(); }

std::optional<int> parse_gpu_utilisation(std::string_view output) {
    std::optional<int> highest;
    while (!output.empty()) {
        auto eol = output.find('\n');
        std::string_view line = output.substr(0, eol);
        output.remove_prefix(eol == std::string_view::npos ? output.size() : eol + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '%'))
            line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) continue;
        int value = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // "[N/A]", a name or an error line: the tool cannot say, so nothing is claimed.
        if (ec != std::errc() || end != line.data() + line.size() || value < 0 || value > 100) return std::nullopt;
        highest = std::max(highest.value_or(0), value);
    }
    return highest;
}

std::optional<Refusal> idle_rule_refusal(const IdleRule& rule, std::optional<std::chrono::milliseconds> idle,
                                         std::optional<int> gpu_percent) {
    if (!rule.idleOnly) return std::nullopt;
    if (!idle)
        return Refusal{"cannot-tell",
                       "This session cannot tell whether the machine is idle; switch off idle-only to host anyway."};
    if (*idle < std::chrono::minutes(rule.idleMinutes))
        return Refusal{"in-use", "The machine is in use; new chunks wait until it has been idle for " +
                                     std::to_string(rule.idleMinutes) +
                                     (rule.idleMinutes == 1 ? " minute." : " minutes.")};
    if (gpu_percent && *gpu_percent >= rule.busyPercent)
        return Refusal{"gpu-busy", "Another program is using the GPU (" + std::to_string(*gpu_percent) + "%)."};
    return std::nullopt;
}

// ---- Records ----

template <class Fields, class Self>
void ChunkRecord::fields(Fields& f, Self& self) {
    f.required("jobId", self.jobId);
    f.required("chunkSk", self.chunkSk);
    f.required("unitStart", self.unitStart);
    f.required("unitEnd", self.unitEnd);
    f.required("outcome", self.outcome);
    f.required("frames", self.frames);
    f.or_default("seconds", self.seconds);
    f.required("finishedAt", self.finishedAt);
    f.nullable("error", self.error);
}

Json ChunkRecord::to_json() const { return json::write_fields(*this); }

json::Result<ChunkRecord> ChunkRecord::from_json(const Json& value) {
    return json::read_fields<ChunkRecord>(value, "a chunk record");
}

namespace {
bool same_day(platform::LocalDate a, platform::LocalDate b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}
bool same_month(platform::LocalDate a, platform::LocalDate b) { return a.year == b.year && a.month == b.month; }

Tally tally_of(const std::vector<ChunkRecord>& records, std::int64_t now,
               bool (*same)(platform::LocalDate, platform::LocalDate)) {
    const auto today = platform::local_date(now);
    Tally t;
    for (const auto& r : records) {
        if (r.outcome != "ok" || !same(platform::local_date(r.finishedAt), today)) continue;
        ++t.chunks;
        t.frames += r.frames;
    }
    return t;
}
}  // namespace

void ChunkHistory::add(ChunkRecord record) { records_.push_back(std::move(record)); }

std::vector<ChunkRecord> ChunkHistory::recent() const {
    std::vector<ChunkRecord> out;
    for (auto it = records_.rbegin(); it != records_.rend() && out.size() < recent_count; ++it) out.push_back(*it);
    return out;
}

Tally ChunkHistory::today(std::int64_t now) const { return tally_of(records_, now, same_day); }
Tally ChunkHistory::month(std::int64_t now) const { return tally_of(records_, now, same_month); }

void ChunkHistory::prune(std::int64_t now) {
    const auto today = platform::local_date(now);
    std::vector<ChunkRecord> kept;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        bool recent = records_.size() - i <= recent_count;
        if (recent || same_month(platform::local_date(records_[i].finishedAt), today))
            kept.push_back(std::move(records_[i]));
    }
    records_ = std::move(kept);
}

Json HostingStatus::to_json() const {
    Json recent_list = Json::array();
    for (const auto& r : recent) recent_list.push_back(r.to_json());
    Json current = nullptr;
    if (chunk)
        current =
            Json{{"jobId", chunk->jobId},     {"chunkSk", chunk->chunkSk},       {"unitStart", chunk->unitStart},
                 {"unitEnd", chunk->unitEnd}, {"framesDone", chunk->framesDone}, {"framesTotal", chunk->framesTotal}};
    return Json{{"state", state},
                {"reason", json::string_or_null(reason)},
                {"message", json::string_or_null(message)},
                {"removed", removed},
                {"pausedHeartbeat", pausedHeartbeat},
                {"chunk", current},
                {"recent", recent_list},
                {"today", Json{{"chunks", today.chunks}, {"frames", today.frames}}},
                {"month", Json{{"chunks", month.chunks}, {"frames", month.frames}}}};
}

// ---- The loop ----

namespace {

constexpr auto idle_poll_interval = std::chrono::seconds(2);
// How often the rule is looked at again while paused or while a chunk renders.
constexpr auto idle_check_interval = std::chrono::seconds(2);
constexpr auto progress_interval = std::chrono::seconds(1);
constexpr std::chrono::milliseconds poll_timeout{30000};
constexpr std::chrono::milliseconds first_retry{1000};
constexpr std::chrono::milliseconds retry_cap{60000};
// Tries of each step of a chunk (chunk.hpp) before it counts as failed.
constexpr int chunk_step_attempts = 5;
constexpr int register_attempts = 5;
// How long a stopped loop waits for the chunk in hand to give up after its render was ended.
constexpr auto abandon_grace = std::chrono::seconds(5);

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Texts from the network go to a terminal and to the pages: control characters could rewrite
// the one and mean nothing on the other.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\n')
            out += " / ";
        else if (u < 0x20 || u == 0x7F)
            out += '?';
        else
            out += c;
    }
    return out;
}

std::string one_decimal(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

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

// A refusal of the poll other than a passing fault: the marketplace will not give this machine work.
bool refused_poll(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

struct PollFailure {
    std::string text;
    bool refused = false;
};

}  // namespace

struct SellerLoop::Shared {
    // Fixed at construction.
    std::weak_ptr<Shared> self;
    std::shared_ptr<IdleSource> idle_source;
    std::shared_ptr<GpuLoad> gpu;
    LoopHooks hooks;

    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};  // what heartbeats report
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

    template <class F>
    void change(F&& edit) {
        HostingStatus copy;
        {
            std::lock_guard lock(mutex);
            edit(status);
            // Once asked to stop, the loop only ends, whatever step it was in.
            if (stop && status.state != "off") status.state = "stopping";
            status.pausedHeartbeat = paused;
            const auto now = unix_now();
            status.recent = history.recent();
            status.today = history.today(now);
            status.month = history.month(now);
            copy = status;
        }
        if (hooks.status) hooks.status(copy);
    }
    void out(const std::string& line) const {
        if (hooks.out) hooks.out(line);
    }
    void err(const std::string& line) const {
        if (hooks.err) hooks.err(line);
    }

    // Sleeps in short steps so a stop request is noticed quickly.
    void wait(Clock::duration how_long) const {
        const auto until = Clock::now() + how_long;
        while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void back_off(int attempt) const { wait(retry_delay(attempt, random_unit(), first_retry, retry_cap)); }

    // While a chunk of ours renders, the GPU's load is our own and says nothing about the user.
    std::optional<Refusal> refusal(bool ask_gpu = true) const {
        const IdleRule rule = current().idle;
        if (!rule.idleOnly) return std::nullopt;
        auto idle = idle_source ? idle_source->idle_time() : std::nullopt;
        // The GPU is asked only when the person is away: nvidia-smi costs a process start.
        auto early = idle_rule_refusal(rule, idle, std::nullopt);
        if (early || !ask_gpu) return early;
        return idle_rule_refusal(rule, idle, gpu ? gpu->utilisation() : std::nullopt);
    }

    int run();
    void heartbeats();
    void report_given_up(const LoopSettings& s);
    std::expected<std::optional<AssignmentAnswer>, PollFailure> next_assignment(const LoopSettings& s) const;
    std::optional<ChunkOutcome> run_chunk(const LoopSettings& s, const AssignmentAnswer& a);
};

namespace {

ChunkRetries retries_for(std::shared_ptr<SellerLoop::Shared> shared);

}  // namespace

std::expected<std::optional<AssignmentAnswer>, PollFailure> SellerLoop::Shared::next_assignment(
    const LoopSettings& s) const {
    const std::string path = "/sellers/assignments/next";
    platform::HttpRequest request;
    request.url = marketplace::join_url(s.api, path);
    request.headers = {{"authorization", marketplace::bearer(s.token)}};
    request.timeout = poll_timeout;
    auto response = platform::http_send(request);
    if (!response) return std::unexpected(PollFailure{response.error(), false});
    if (response->status == 204) return std::optional<AssignmentAnswer>{};
    if (response->status < 200 || response->status > 299)
        return std::unexpected(
            PollFailure{path + " -> " + platform::status_text(response->status), refused_poll(response->status)});
    auto decoded = decode_assignment(response->body);
    if (!decoded) return std::unexpected(PollFailure{path + ": " + decoded.error(), false});
    return std::optional<AssignmentAnswer>{std::move(*decoded)};
}

// Beats on its own thread, so a long render or a slow transfer never lets the marketplace think the
// machine is gone (and hand its chunk to another seller).
void SellerLoop::Shared::heartbeats() {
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

// Runs the chunk on a thread of its own while this one watches for a stop request, the chunk's
// progress and the idle rule. A stop ends the render (the chunk then stops without reporting) and
// waits a few seconds for the chunk to give up; nullopt when it was abandoned.
std::optional<ChunkOutcome> SellerLoop::Shared::run_chunk(const LoopSettings& s, const AssignmentAnswer& a) {
    struct Result {
        std::mutex mutex;
        std::optional<ChunkOutcome> outcome;
        std::atomic<bool> done{false};
    };
    auto result = std::make_shared<Result>();
    const std::uint64_t group = platform::new_child_group();
    const ChunkRetries retries = retries_for(self.lock());
    // Copies: an abandoned chunk's thread outlives this call.
    std::thread worker = platform::start_thread([result, retries, s, a, group] {
        platform::ChildGroupScope scope(group);
        auto outcome = process_chunk(s.api, s.token, a.chunk, s.work, a.sceneName, retries, *s.renderer);
        std::lock_guard lock(result->mutex);
        result->outcome = std::move(outcome);
        result->done = true;
    });
    const std::string out_dir = chunk_folder(s.work, a.chunk.jobId, a.chunk.chunkSk) + "/out";
    auto next_progress = Clock::now() + progress_interval;
    auto next_rule = Clock::now() + idle_check_interval;
    std::optional<Clock::time_point> stopping_since;
    while (!result->done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
        if (Clock::now() >= next_rule) {
            // The chunk goes on whatever happens (ending it would waste the buyer's money), but
            // the marketplace hears that no more work is welcome.
            const bool away = !refusal(false).has_value();
            if (paused != !away) {
                paused = !away;
                change([](HostingStatus&) {});
            }
            next_rule = Clock::now() + idle_check_interval;
        }
    }
    worker.join();
    std::lock_guard lock(result->mutex);
    return result->outcome;
}

namespace {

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

}  // namespace

// Sends the "rejected" reports still owed, once each; those the marketplace still does not answer
// wait for the next turn of the loop.
void SellerLoop::Shared::report_given_up(const LoopSettings& s) {
    std::erase_if(unreported, [&](const matching::ChunkAssignment& c) {
        return stop || send_chunk_report(s.api, s.token, c, "rejected", ChunkRetries{});
    });
}

int SellerLoop::Shared::run() {
    const LoopSettings first = current();
    change([](HostingStatus& st) {
        st = HostingStatus{};
        st.state = "registering";
    });
    // Strangers' scenes render in a sandbox or not at all: no renderer, no registration, no chunk.
    if (!first.renderer) {
        auto chosen = choose_renderer();
        if (!chosen) {
            err("seller: " + chosen.error());
            change([&](HostingStatus& st) {
                st.state = "error";
                st.reason = "no-sandbox";
                st.message = chosen.error();
            });
            return 1;
        }
        std::lock_guard lock(mutex);
        settings.renderer = *chosen;
    }
    const Renderer renderer = *current().renderer;
    out("rendering with " + renderer.describe());
    // A seller stopped mid-chunk left its folders behind; the marketplace has handed those chunks
    // out again, so nothing in them is of use.
    if (int stale = remove_stale_chunk_folders(first.work); stale > 0)
        out("removed " + std::to_string(stale) + " chunk folder(s) left by an earlier run");

    // Registering is how the marketplace learns that this machine started afresh and holds no
    // chunk, so a passing fault is waited out; a refusal is not.
    auto registration = register_seller(first.api, first.token);
    auto passing = [](const RegistrationOutcome& r) {
        const std::string text = r.error.value_or("");
        return r.gpu.has_value() && (!text.starts_with("register failed: ") || text.starts_with("register failed: 5") ||
                                     text.starts_with("register failed: 429"));
    };
    for (int attempt = 1; !registration.ok && passing(registration) && attempt < register_attempts && !stop;
         ++attempt) {
        back_off(attempt);
        registration = register_seller(first.api, first.token);
    }
    if (registration.ok) {
        out("registered " + machine_id() + " as seller " + printable(registration.sellerId.value_or("-")) + " with " +
            printable(registration.gpu.value_or("-")));
    } else {
        // The marketplace may know this machine from before; keep asking for work.
        err("seller: " + printable(registration.error.value_or("registration failed")));
    }

    std::thread beats = platform::start_thread([this] { heartbeats(); });
    struct JoinBeats {
        std::thread& t;
        ~JoinBeats() { t.join(); }
    };
    int code = 0;
    {
        JoinBeats join_beats{beats};
        int failures = 0;  // in a row: polls that failed or chunks that did not complete
        std::optional<std::string> told_refusal;
        std::optional<std::string> told_gone;
        while (!stop) {
            if (!unreported.empty()) report_given_up(current());
            if (auto refusal_now = this->refusal()) {
                paused = true;
                if (told_refusal != refusal_now->text) {
                    err("seller: paused: " + refusal_now->text);
                    told_refusal = refusal_now->text;
                }
                change([&](HostingStatus& st) {
                    st.state = "paused";
                    st.reason = refusal_now->reason;
                    st.message = refusal_now->text;
                    st.removed = false;
                    st.chunk.reset();
                });
                if (current().once) break;
                wait(idle_check_interval);
                continue;
            }
            // Checked before asking for work: a renderer that went (Docker stopped) pauses hosting
            // until it is back; another one is never taken in its place.
            if (auto gone = renderer_missing(renderer)) {
                paused = true;
                const std::string text = "Hosting is paused: " + *gone + ". It goes on once " + renderer.word() +
                                         " is back; this machine never renders with anything else.";
                if (told_gone != text) {
                    err("seller: " + text);
                    told_gone = text;
                }
                change([&](HostingStatus& st) {
                    st.state = "paused";
                    st.reason = "renderer-gone";
                    st.message = text;
                    st.removed = false;
                    st.chunk.reset();
                });
                if (current().once) break;
                wait(idle_check_interval);
                continue;
            }
            told_refusal.reset();
            told_gone.reset();
            paused = false;
            const LoopSettings s = current();
            auto next = next_assignment(s);
            if (!next) {
                err("seller: " + printable(next.error().text));
                change([&](HostingStatus& st) {
                    st.state = "error";
                    st.reason.reset();
                    st.removed = next.error().refused;
                    st.message = next.error().refused
                                     ? "The marketplace removed this machine from work: " + printable(next.error().text)
                                     : printable(next.error().text);
                    st.chunk.reset();
                });
                if (s.once) {
                    code = 1;
                    break;
                }
                back_off(++failures);
                continue;
            }
            if (!*next) {
                change([](HostingStatus& st) {
                    st.state = "waiting";
                    st.reason.reset();
                    st.message.reset();
                    st.removed = false;
                    st.chunk.reset();
                });
                if (s.once) break;
                failures = 0;
                wait(idle_poll_interval);
                continue;
            }
            const AssignmentAnswer& assignment = **next;
            const auto& c = assignment.chunk;
            change([&](HostingStatus& st) {
                st.state = "rendering";
                st.reason.reset();
                st.message.reset();
                st.removed = false;
                const std::uint64_t total = c.unitEnd >= c.unitStart ? std::uint64_t{c.unitEnd} - c.unitStart + 1 : 0;
                st.chunk = CurrentChunk{printable(c.jobId), printable(c.chunkSk), c.unitStart, c.unitEnd, 0, total};
            });
            auto outcome = run_chunk(s, assignment);
            ChunkRecord record{printable(c.jobId), printable(c.chunkSk), c.unitStart, c.unitEnd, "abandoned", 0, 0,
                               unix_now(),         std::nullopt};
            // A chunk that failed because the stop ended its render was abandoned, not failed.
            if (outcome && !(stop && !outcome->ok)) {
                record.outcome = outcome->ok ? "ok" : "failed";
                record.frames = outcome->framesUploaded;
                record.seconds = outcome->seconds;
                if (outcome->error)
                    record.error = printable(*outcome->error);
                else if (!outcome->ok)
                    record.error = std::to_string(outcome->framesUploaded) + " of " +
                                   std::to_string(outcome->framesRendered) + " frames uploaded";
            }
            {
                std::lock_guard lock(mutex);
                history.add(record);
                history.prune(unix_now());
            }
            if (hooks.chunk_done) hooks.chunk_done(record);
            change([](HostingStatus& st) { st.chunk.reset(); });
            if (!outcome) {
                out("chunk " + printable(c.jobId) + "/" + printable(c.chunkSk) + " abandoned");
                break;
            }
            std::string line = "chunk " + printable(c.jobId) + "/" + printable(c.chunkSk) + " frames " +
                               std::to_string(c.unitStart) + "-" + std::to_string(c.unitEnd) + ": " +
                               (outcome->ok ? "ok" : "failed") + ", " + std::to_string(outcome->framesRendered) +
                               " rendered, " + std::to_string(outcome->framesUploaded) + " uploaded, " +
                               one_decimal(outcome->seconds) + " s";
            if (outcome->error) line += ": " + printable(*outcome->error);
            out(line);
            if (stop) break;
            if (outcome->error && valid_chunk_key(c.jobId) && valid_chunk_key(c.chunkSk)) {
                // The chunk stopped early and this seller has given up on it: say so, or its beats
                // would keep the chunk from every other seller.
                if (!send_chunk_report(s.api, s.token, c, "rejected", retries_for(self.lock())))
                    unreported.push_back(c);
            }
            if (outcome->ok)
                failures = 0;
            else
                back_off(++failures);
        }
        stop = true;  // ends the heartbeat thread
    }
    if (current().pausedBeatAtStop) {
        const auto s = current();
        paused = true;
        seller_heartbeat(s.api, s.token, true);
    }
    out("seller stopped");
    return code;
}

SellerLoop::SellerLoop(LoopSettings settings, std::shared_ptr<IdleSource> idle, std::shared_ptr<GpuLoad> gpu,
                       LoopHooks hooks, ChunkHistory history)
    : shared_(std::make_shared<Shared>()) {
    shared_->self = shared_;
    shared_->idle_source = std::move(idle);
    shared_->gpu = std::move(gpu);
    shared_->hooks = std::move(hooks);
    shared_->settings = std::move(settings);
    shared_->history = std::move(history);
    shared_->history.prune(unix_now());
    const auto now = unix_now();
    shared_->status.recent = shared_->history.recent();
    shared_->status.today = shared_->history.today(now);
    shared_->status.month = shared_->history.month(now);
}

SellerLoop::~SellerLoop() {
    request_stop();
    if (!shared_->thread.joinable()) return;
    if (shared_->done)
        shared_->thread.join();
    else
        shared_->thread.detach();  // it holds its own reference to what it uses
}

void SellerLoop::start() {
    if (shared_->started) return;
    shared_->started = true;
    auto shared = shared_;
    shared_->thread = platform::start_thread([shared] {
        shared->exit_code = shared->run();
        shared->change([](HostingStatus& st) {
            st.state = "off";
            st.reason.reset();
            st.message.reset();
            st.removed = false;
            st.chunk.reset();
        });
        shared->done = true;
    });
}

void SellerLoop::request_stop() {
    if (shared_->stop.exchange(true) || !shared_->started || shared_->done) return;
    shared_->change([](HostingStatus& st) { st.state = "stopping"; });
}

bool SellerLoop::stop(std::chrono::milliseconds limit) {
    request_stop();
    const auto until = Clock::now() + limit;
    while (shared_->started && !shared_->done && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (shared_->done && shared_->thread.joinable()) shared_->thread.join();
    return !shared_->started || shared_->done;
}

bool SellerLoop::finished() const { return shared_->done; }
int SellerLoop::exit_code() const { return shared_->exit_code; }

void SellerLoop::update(std::string token, IdleRule idle) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->settings.token = std::move(token);
        shared_->settings.idle = idle;
    }
    // A loop paused by the old rule looks again at once (within its next check).
}

HostingStatus SellerLoop::status() const {
    std::lock_guard lock(shared_->mutex);
    HostingStatus copy = shared_->status;
    copy.pausedHeartbeat = shared_->paused;
    return copy;
}

}  // namespace velotrix::seller
