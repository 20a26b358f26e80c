// The seller loop's own steps, on its thread: settle the renderer, register, then turn by turn
// either pause (a rule forbids new work, the renderer is gone) or ask for work and render it.

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "marketplace/marketplace.hpp"
#include "marketplace/retry.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
#include "seller/loop.hpp"
#include "seller/registration.hpp"

namespace velotrix::seller {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string one_decimal(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

constexpr auto idle_poll_interval = std::chrono::seconds(2);
constexpr std::chrono::milliseconds poll_timeout{30000};
constexpr int register_attempts = 5;

// ---- Which failures are worth another try ----

// Registering is how the marketplace learns that this machine started afresh and holds no chunk,
// so a passing fault (no answer, a 5xx, a 429) is waited out; a refusal is not.

// A refusal of the poll other than a passing fault: the marketplace will not give this machine work.
bool refused_poll(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

// What the history keeps of a chunk; a chunk that failed because the stop ended its render was
// abandoned, not failed.
ChunkRecord record_of(const matching::ChunkAssignment& c, const std::optional<ChunkOutcome>& outcome, bool stopped) {
    ChunkRecord record{printable(c.jobId), printable(c.chunkSk), c.unitStart, c.unitEnd, "abandoned", 0, 0,
                       unix_now(),         std::nullopt};
    if (!outcome || (stopped && !outcome->ok)) return record;
    record.outcome = outcome->ok ? "ok" : "failed";
    record.frames = outcome->framesUploaded;
    record.seconds = outcome->seconds;
    if (outcome->error)
        record.error = printable(*outcome->error);
    else if (!outcome->ok)
        record.error = std::to_string(outcome->framesUploaded) + " of " + std::to_string(outcome->framesRendered) +
                       " frames uploaded";
    return record;
}

// The headless command's one line per chunk.
std::string chunk_line(const matching::ChunkAssignment& c, const ChunkOutcome& outcome) {
    std::string line = "chunk " + printable(c.jobId) + "/" + printable(c.chunkSk) + " frames " +
                       std::to_string(c.unitStart) + "-" + std::to_string(c.unitEnd) + ": " +
                       (outcome.ok ? "ok" : "failed") + ", " + std::to_string(outcome.framesRendered) + " rendered, " +
                       std::to_string(outcome.framesUploaded) + " uploaded, " + one_decimal(outcome.seconds) + " s";
    if (outcome.error) line += ": " + printable(*outcome.error);
    return line;
}

}  // namespace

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

// ---- Talking to the marketplace ----

std::expected<std::optional<AssignmentAnswer>, PollFailure> SellerLoop::Shared::next_assignment(
    const LoopSettings& s) const {
    const std::string path = "/sellers/assignments/next";
    auto response = marketplace::request("GET", s.api, path, s.token, nullptr, poll_timeout);
    if (!response) return std::unexpected(PollFailure{response.error().text, false});
    if (response->status == 204) return std::optional<AssignmentAnswer>{};
    if (response->status < 200 || response->status > 299)
        return std::unexpected(
            PollFailure{path + " -> " + platform::status_text(response->status), refused_poll(response->status)});
    auto decoded = decode_assignment(response->body);
    if (!decoded) return std::unexpected(PollFailure{path + ": " + decoded.error(), false});
    return std::optional<AssignmentAnswer>{std::move(*decoded)};
}

// ---- The loop ----

int SellerLoop::Shared::run() {
    const LoopSettings first = current();
    change([](HostingStatus& st) {
        st = HostingStatus{};
        st.state = HostingState::Registering;
    });
    auto renderer = settle_renderer(first);
    if (!renderer) return 1;
    out("rendering with " + renderer->describe());
    // A seller stopped mid-chunk left its folders behind; the marketplace has handed those chunks
    // out again, so nothing in them is of use.
    if (int stale = remove_stale_chunk_folders(first.work); stale > 0)
        out("removed " + std::to_string(stale) + " chunk folder(s) left by an earlier run");
    register_machine(first);

    std::thread beats = platform::start_thread([this] { heartbeats(); });
    Turn last = work_until_stopped(*renderer);
    stop = true;  // ends the heartbeat thread
    beats.join();
    if (current().pausedBeatAtStop) {
        const auto s = current();
        paused = true;
        seller_heartbeat(s.api, s.token, true);
    }
    out("seller stopped");
    return last == Turn::EndFailed ? 1 : 0;
}

// Strangers' scenes render in a sandbox or not at all: no renderer, no registration, no chunk.
std::optional<Renderer> SellerLoop::Shared::settle_renderer(const LoopSettings& first) {
    if (first.renderer) return first.renderer;
    auto chosen = choose_renderer();
    if (!chosen) {
        err("seller: " + chosen.error());
        change([&](HostingStatus& st) {
            st.state = HostingState::Error;
            st.reason = "no-sandbox";
            st.message = chosen.error();
        });
        return std::nullopt;
    }
    std::lock_guard lock(mutex);
    settings.renderer = *chosen;
    return *chosen;
}

void SellerLoop::Shared::register_machine(const LoopSettings& first) {
    auto registration = marketplace::with_retries(
        register_attempts,
        [&](int failed) {
            if (stop) return false;
            back_off(failed);
            return !stop.load();
        },
        [&] { return register_seller(first.api, first.token); });
    if (registration.ok) {
        out("registered " + machine_id() + " as seller " + printable(registration.sellerId.value_or("-")) + " with " +
            printable(registration.gpu.value_or("-")));
        return;
    }
    // The marketplace may know this machine from before; keep asking for work.
    err("seller: " + printable(registration.error.value_or("registration failed")));
}

Turn SellerLoop::Shared::work_until_stopped(const Renderer& renderer) {
    LoopMemory memory;
    while (!stop) {
        if (!unreported.empty()) report_given_up(current());
        Turn turn = Turn::Next;
        if (auto refused = refusal()) {
            if (memory.toldRefusal != refused->text) {
                err("seller: paused: " + refused->text);
                memory.toldRefusal = refused->text;
            }
            turn = pause(refused->reason, refused->text);
        } else if (auto gone = renderer_missing(renderer)) {
            // Checked before asking for work: a renderer that went (Docker stopped) pauses hosting
            // until it is back; another one is never taken in its place.
            const std::string text = "Hosting is paused: " + *gone + ". It goes on once " + renderer.word() +
                                     " is back; this machine never renders with anything else.";
            if (memory.toldGone != text) {
                err("seller: " + text);
                memory.toldGone = text;
            }
            turn = pause("renderer-gone", text);
        } else {
            turn = take_next(memory);
        }
        if (turn != Turn::Next) return turn;
    }
    return Turn::End;
}

Turn SellerLoop::Shared::pause(const std::string& reason, const std::string& text) {
    paused = true;
    decided = true;
    change([&](HostingStatus& st) {
        st.state = HostingState::Paused;
        st.reason = reason;
        st.message = text;
        st.removed = false;
        st.chunk.reset();
    });
    if (current().once) return Turn::End;
    wait(idle_check_interval);
    return Turn::Next;
}

Turn SellerLoop::Shared::take_next(LoopMemory& memory) {
    memory.toldRefusal.reset();
    memory.toldGone.reset();
    paused = false;
    decided = true;
    const LoopSettings s = current();
    auto next = next_assignment(s);
    if (!next) return poll_failed(s, next.error(), memory);
    if (!*next) return no_work(s, memory);
    return render_assignment(s, **next, memory);
}

Turn SellerLoop::Shared::poll_failed(const LoopSettings& s, const PollFailure& failure, LoopMemory& memory) {
    err("seller: " + printable(failure.text));
    change([&](HostingStatus& st) {
        st.state = HostingState::Error;
        st.reason.reset();
        st.removed = failure.refused;
        st.message = failure.refused ? "The marketplace removed this machine from work: " + printable(failure.text)
                                     : printable(failure.text);
        st.chunk.reset();
    });
    if (s.once) return Turn::EndFailed;
    back_off(++memory.failures);
    return Turn::Next;
}

Turn SellerLoop::Shared::no_work(const LoopSettings& s, LoopMemory& memory) {
    change([](HostingStatus& st) {
        st.state = HostingState::Waiting;
        st.reason.reset();
        st.message.reset();
        st.removed = false;
        st.chunk.reset();
    });
    if (s.once) return Turn::End;
    memory.failures = 0;
    wait(idle_poll_interval);
    return Turn::Next;
}

Turn SellerLoop::Shared::render_assignment(const LoopSettings& s, const AssignmentAnswer& assignment,
                                           LoopMemory& memory) {
    const auto& c = assignment.chunk;
    change([&](HostingStatus& st) {
        st.state = HostingState::Rendering;
        st.reason.reset();
        st.message.reset();
        st.removed = false;
        const std::uint64_t total = c.unitEnd >= c.unitStart ? std::uint64_t{c.unitEnd} - c.unitStart + 1 : 0;
        st.chunk = CurrentChunk{printable(c.jobId), printable(c.chunkSk), c.unitStart, c.unitEnd, 0, total};
    });
    auto outcome = run_chunk(s, assignment);
    keep_record(record_of(c, outcome, stop));
    if (!outcome) {
        out("chunk " + printable(c.jobId) + "/" + printable(c.chunkSk) + " abandoned");
        return Turn::End;
    }
    out(chunk_line(c, *outcome));
    if (stop) return Turn::End;
    if (outcome->error && valid_chunk_key(c.jobId) && valid_chunk_key(c.chunkSk)) {
        // The chunk stopped early and this seller has given up on it: say so, or its beats would
        // keep the chunk from every other seller.
        if (!send_chunk_report(s.api, s.token, c, "rejected", retries_for(self.lock()))) unreported.push_back(c);
    }
    if (outcome->ok)
        memory.failures = 0;
    else
        back_off(++memory.failures);
    return Turn::Next;
}

void SellerLoop::Shared::keep_record(const ChunkRecord& record) {
    {
        std::lock_guard lock(mutex);
        history.add(record);
        history.prune(unix_now());
    }
    if (hooks.chunk_done) hooks.chunk_done(record);
    change([](HostingStatus& st) { st.chunk.reset(); });
}

}  // namespace velotrix::seller
