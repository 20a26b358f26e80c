#pragma once
// The state machines of the stand-in, kept free of storage and HTTP so they can be tested alone:
// rented sessions (provisioning -> ready -> paused/ended/failed, with per-second billing) and render
// jobs (chunk states reported by sellers, the job state derived from its chunks).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velotrix::devmarket::lifecycle {

template <class T>
using Result = std::expected<T, std::string>;

// ---- Sessions ----

enum class Outcome { Boots, FailsToBoot };

struct Session {
    std::string status = "provisioning";  // provisioning, ready, paused, ended, failed
    std::string mode = "remote";
    Outcome outcome = Outcome::Boots;
    std::int64_t readyAt = 0;      // when provisioning ends
    std::int64_t billedUntil = 0;  // charges are settled up to this time
    double ratePerHrUsd = 0;
    double storagePerHrUsd = 0;
    double spentUsd = 0;
    std::string endReason;  // "ended", "credits-exhausted", "failed"
    std::string error;
};

inline constexpr std::string_view boot_failure_text = "The host failed to boot the runtime.";

// Moves a provisioning session on once its boot delay has passed.
void advance(Session& s, std::int64_t now);
bool is_active(const Session& s);
// Percentage of the boot delay that has passed, for the progress bars.
int provision_percent(const Session& s, std::int64_t now, std::int64_t boot_seconds);

// What is owed for the time since `billedUntil`: the compute rate while ready, the storage rate
// while paused, nothing while provisioning. Settles `billedUntil` to `now`.
double accrue(Session& s, std::int64_t now);

// Settles the charge against `balance`; when the balance cannot cover it the session ends with the
// reason "credits-exhausted" and only what was left is charged. Answers the amount charged.
double bill(Session& s, double& balance, std::int64_t now);

Result<void> pause(Session& s, std::int64_t now);
Result<void> resume(Session& s, std::int64_t now, std::int64_t boot_seconds);
// Ending an ended session is a no-op, so a retried release is confirmed again.
void end(Session& s, std::int64_t now, std::string_view reason);

// ---- Render jobs ----

// Chunk states: "pending" (waiting for a seller), "assigned", "rendering", "uploaded", "verified",
// "rejected". Sellers report "rendering", "uploaded" or "rejected".
bool is_seller_state(std::string_view state);
// The state a chunk moves to when its seller reports `reported`; an error when the report does not
// fit the chunk's current state.
Result<std::string> report_chunk(std::string_view current, std::string_view reported);
bool is_done(std::string_view chunk_state);

// "created" before the plan, then "queued", "rendering" once a chunk is out, "complete" when every
// chunk delivered, "failed" when a chunk was rejected for good.
std::string job_state(bool plan_saved, const std::vector<std::string>& chunk_states);

// After an "uploaded" report whose frames are not all in storage, the chunk goes back to the queue
// until it has been tried `max_attempts` times.
std::string after_incomplete_upload(int attempts, int max_attempts);

}  // namespace velotrix::devmarket::lifecycle
