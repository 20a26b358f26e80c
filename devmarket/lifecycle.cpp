/*
 * Moves rented sessions and render chunks between named states, working only on the values passed
 * in; the caller supplies the clock. accrue, pause, resume and end first run advance, so a boot
 * that has come due is settled before they decide anything. accrue prices the whole open interval
 * at the rate of the status it then finds, so a caller bills before changing that status. For
 * jobs, report_chunk judges one seller report and job_state derives the job from all its chunks.
 */
#include "lifecycle.hpp"

#include <algorithm>

namespace velotrix::devmarket::lifecycle {

void advance(Session& s, std::int64_t now) {
    if (s.status != "provisioning" || now < s.readyAt) return;
    if (s.outcome == Outcome::FailsToBoot) {
        s.status = "failed";
        s.error = std::string(boot_failure_text);
        return;
    }
    s.status = "ready";
    // Billing starts when the machine is usable, not when it was asked for.
    s.billedUntil = std::max(s.billedUntil, s.readyAt);
}

bool is_active(const Session& s) { return s.status != "ended" && s.status != "failed"; }

// boot_seconds must be the length that set readyAt, since the start is worked back from it:
// readyAt 1010 with 10 seconds gives 1000, so at 1005 the answer is 50. A waiting session stops at
// 99; 100 means it has left provisioning, even by failing.
int provision_percent(const Session& s, std::int64_t now, std::int64_t boot_seconds) {
    if (s.status != "provisioning") return 100;
    if (boot_seconds <= 0) return 99;
    std::int64_t started = s.readyAt - boot_seconds;
    auto pct = (now - started) * 100 / boot_seconds;
    return static_cast<int>(std::clamp<std::int64_t>(pct, 0, 99));
}

double accrue(Session& s, std::int64_t now) {
    advance(s, now);
    // A clock that stands still or steps back owes nothing and leaves billedUntil alone, so no
    // second is charged twice.
    if (now <= s.billedUntil) return 0;
    double hours = static_cast<double>(now - s.billedUntil) / 3600.0;
    double owed = 0;
    if (s.status == "ready")
        owed = hours * s.ratePerHrUsd;
    else if (s.status == "paused")
        owed = hours * s.storagePerHrUsd;
    s.billedUntil = now;
    return owed;
}

double bill(Session& s, double& balance, std::int64_t now) {
    if (!is_active(s)) return 0;
    double owed = accrue(s, now);
    double charged = std::min(owed, std::max(balance, 0.0));
    balance -= charged;
    s.spentUsd += charged;
    // The second test ends a session whose balance was used up exactly. It spares a provisioning
    // session, which owes nothing yet.
    if (owed > charged || (balance <= 0 && (s.status == "ready" || s.status == "paused"))) {
        s.status = "ended";
        s.endReason = "credits-exhausted";
    }
    return charged;
}

Result<void> pause(Session& s, std::int64_t now) {
    advance(s, now);
    if (s.mode != "remote") return std::unexpected("only remote sessions can be paused");
    if (s.status != "ready") return std::unexpected("the session is " + s.status + ", not ready");
    s.status = "paused";
    return {};
}

Result<void> resume(Session& s, std::int64_t now, std::int64_t boot_seconds) {
    advance(s, now);
    if (s.status != "paused") return std::unexpected("the session is " + s.status + ", not paused");
    s.status = "provisioning";
    s.readyAt = now + boot_seconds;
    s.billedUntil = std::max(s.billedUntil, now);
    return {};
}

void end(Session& s, std::int64_t now, std::string_view reason) {
    advance(s, now);
    if (s.status == "ended") return;
    s.status = "ended";
    s.endReason = std::string(reason);
}

bool is_seller_state(std::string_view state) {
    return state == "rendering" || state == "uploaded" || state == "rejected";
}

Result<std::string> report_chunk(std::string_view current, std::string_view reported) {
    if (!is_seller_state(reported)) return std::unexpected("unknown chunk state \"" + std::string(reported) + "\"");
    // A chunk still being worked on may take any of the three seller states, so rendering can be
    // skipped.
    if (current == "assigned" || current == "rendering") return std::string(reported);
    // A repeated report is harmless (the seller's request may have been retried).
    if (current == reported) return std::string(current);
    if ((current == "uploaded" || current == "verified") && reported == "uploaded") return std::string(current);
    return std::unexpected("chunk is " + std::string(current) + "; cannot become " + std::string(reported));
}

bool is_done(std::string_view chunk_state) { return chunk_state == "uploaded" || chunk_state == "verified"; }

std::string job_state(bool plan_saved, const std::vector<std::string>& chunk_states) {
    if (!plan_saved) return "created";
    // A plan without chunks has nothing left to wait for.
    if (chunk_states.empty()) return "complete";
    // One rejected chunk fails the job even when the others are delivered, so this test comes
    // first.
    if (std::any_of(chunk_states.begin(), chunk_states.end(), [](const auto& s) { return s == "rejected"; }))
        return "failed";
    if (!chunk_states.empty() &&
        std::all_of(chunk_states.begin(), chunk_states.end(), [](const auto& s) { return is_done(s); }))
        return "complete";
    if (std::any_of(chunk_states.begin(), chunk_states.end(), [](const auto& s) { return s != "pending"; }))
        return "rendering";
    return "queued";
}

// attempts already counts the failure being handled: with a limit of 3, 1 and 2 give pending and 3
// gives rejected.
std::string after_incomplete_upload(int attempts, int max_attempts) {
    return attempts >= max_attempts ? "rejected" : "pending";
}

}  // namespace velotrix::devmarket::lifecycle
