#pragma once
// The buyer's side of a render job at the marketplace: submit it with its scene and plan, follow
// its chunks, and bring the rendered frames home.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "matching/render.hpp"
#include "transfer/transfer.hpp"

namespace velotrix::render_live {

using Json = json::Json;

class KeptJobs;

// Time limits of the marketplace exchanges; tests shorten them.
struct JobClientOptions {
    // Where a submit records its job as soon as the marketplace names it, and finds an unfinished
    // submit of the same render again to resume it (none: every submit creates a job).
    KeptJobs* kept = nullptr;
    std::chrono::milliseconds request_timeout{30000};
    transfer::TransferOptions transfer;
    // Frames finalize fetches at once; 1 is the one-after-another form.
    unsigned parallel_frames = 4;
    // Off, every request opens its own connection (for comparison only).
    bool reuse_connections = true;
    // Called after each frame finalize settles, from whichever thread fetched it but never two
    // at a time: (frames settled, frames of the range, bytes of the frames stored so far).
    // The counts only grow, and the last call has settled every frame.
    std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)> on_frames;
    // Called as the scene file travels to storage: (job id, bytes sent, bytes of the file).
    std::function<void(const std::string&, std::uint64_t, std::uint64_t)> on_scene_bytes;
    // Tries of finalize's job record read, and of each frame, when the request or download meets a
    // passing fault (a 5xx or 429 answer, a reset, a cut-off body, a time limit), waiting
    // first_retry_wait after the first failure and twice as long after each next one, at most
    // retry_wait_cap.
    // Puts the frames finalize wrote, then their folder, on the disk (platform::flush_to_disk).
    std::function<std::expected<void, std::string>(const std::vector<std::filesystem::path>&,
                                                   const std::filesystem::path&)>
        flush = platform::flush_to_disk;
    int attempts = 4;
    std::chrono::milliseconds first_retry_wait{500};
    std::chrono::milliseconds retry_wait_cap{4000};
};

// The event the commands send while they work, for the page's progress bar and the terminal:
// {"jobId", "phase": "upload" | "download", "done", "total", "bytes"}; an upload counts bytes,
// a download frames (with the bytes of the frames stored so far).
inline constexpr const char* progress_event = "render-progress";

struct SubmitOutcome {
    bool ok = false;
    std::optional<std::string> jobId;
    std::uint64_t chunks = 0;
    std::uint64_t dispatched = 0;
    std::optional<std::string> error;

    Json to_json() const;
};

struct JobProgress {
    // One chunk as the render screen draws it: its frames and "waiting", "rendering", "uploaded" or
    // "failed".
    struct Chunk {
        std::uint32_t unitStart = 0;
        std::uint32_t unitEnd = 0;
        std::string state;
    };
    std::string state;
    std::uint64_t totalChunks = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t rendering = 0;
    std::uint64_t failed = 0;
    bool complete = false;
    std::vector<Chunk> chunks;  // those whose frames the record names

    Json to_json() const;
};

struct FinalizeReport {
    bool ok = false;
    std::string outDir;
    std::uint64_t framesDownloaded = 0;
    std::uint64_t expected = 0;  // 0 for a reversed range
    std::vector<std::uint32_t> missing;
    std::optional<std::string> error;

    Json to_json() const;
};

// Condenses a marketplace job record into counts.
JobProgress progress_of(const Json& record);

// With kept jobs (JobClientOptions::kept), the job is recorded the moment the marketplace names it
// and an unfinished submit of the same render is resumed instead of created again (kept_jobs.hpp).
SubmitOutcome submit_render_job(const matching::SubmitInput& input, const JobClientOptions& options);
std::expected<JobProgress, std::string> poll_render_job(const std::string& apiBase, const std::string& token,
                                                        const std::string& jobId, const JobClientOptions& options);
// Downloads every frame of the range into outDir, several at once over kept-alive connections;
// the report is the same as fetching them one after another. A frame whose request or download
// meets a passing fault is tried again (JobClientOptions::attempts); a refusal is not. A
// frame that cannot be fetched is reported missing but a file an earlier run saved for it stays;
// only a download that arrives too small to be an image is removed again. When the folder's disk
// fills, the report's error is the frame's name and the system's "No space left on device" text,
// and the frames not yet fetched are left missing. A frame already in the folder that counts as
// home (frame_check.hpp) is kept and not fetched again, so a second run over the same folder brings
// home only what is still missing. The frames a run wrote, and then their folder, are on the disk
// before the report counts them; the temporary files of an earlier, killed run are removed.
FinalizeReport finalize_render_job(const std::string& apiBase, const std::string& token, const std::string& jobId,
                                   std::uint32_t frameStart, std::uint32_t frameEnd, const std::string& outDir,
                                   const JobClientOptions& options);

// Commands, with the production time limits.
SubmitOutcome submit_render_job_cmd(matching::SubmitInput input);
std::expected<Json, std::string> poll_render_job_cmd(std::string apiBase, std::string token, std::string jobId);
FinalizeReport finalize_render_job_cmd(std::string apiBase, std::string token, std::string jobId,
                                       std::uint32_t frameStart, std::uint32_t frameEnd, std::string outDir);

}  // namespace velotrix::render_live
