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

// Whether submit sends a packed copy of a Blender scene (render_live/packing.hpp) or the file as is.
enum class ScenePacking : std::uint8_t { AsIs, Pack };

// Time limits of the marketplace exchanges; tests shorten them.
struct JobClientOptions {
    // Where a submit records its job as soon as the marketplace names it, and finds an unfinished
    // submit of the same render again to resume it (none: every submit creates a job).
    KeptJobs* kept = nullptr;
    ScenePacking packing = ScenePacking::AsIs;
    // Called when packing starts (false) and ends (true), before the job exists.
    std::function<void(bool)> on_packing;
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
    // passing fault (a 5xx, 408 or 429 answer, a reset, a cut-off body, a time limit), waiting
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
    // Whether a packed copy went up; when it did not, why (no Blender, a file it cannot open, or
    // packing was not asked for).
    bool packed = false;
    std::optional<std::string> packError;

    Json to_json() const;  // the members above, packed and packError last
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

// A frame brought home into the job's folder, with the size it was stored at.
struct FrameHome {
    std::uint32_t frame = 0;
    std::uint64_t bytes = 0;

    static json::Result<FrameHome> from_json(const Json& v);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
    Json to_json() const;
};

// One chunk as the job record states it, for the job's detail: what a record leaves out is absent.
struct ChunkDetail {
    std::string chunkSk;  // "SK" without its "CHUNK#"
    std::uint32_t unitStart = 0;
    std::uint32_t unitEnd = 0;
    std::string state;  // "" when the record gives none
    std::optional<std::string> sellerId;
    std::optional<std::uint64_t> attempts;    // deliveries the marketplace turned down
    std::optional<std::uint64_t> leasesLost;  // times a seller went quiet and the chunk was handed out again
    std::optional<std::string> error;         // what the record says went wrong ("error" or "reason")

    Json to_json() const;
};

// The chunks of a job record, in record order.
std::vector<ChunkDetail> chunk_details(const Json& record);

// What one look at a rendering job brought home.
struct ReadyFrames {
    JobProgress progress;  // the job as poll_render_job_cmd condenses it
    std::vector<ChunkDetail> chunks;
    std::vector<FrameHome> home;       // every frame of the range now home, ascending
    std::uint64_t fetched = 0;         // of them, fetched by this call
    bool allHome = false;              // every frame of the range is home
    std::optional<std::string> error;  // the folder's disk is full

    Json to_json() const;  // {"progress", "chunks", "home", "fetched", "allHome", "error"}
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

// Brings home, while the job renders, the frames of its chunks the record shows delivered
// ("uploaded", "verified") that are not home yet, under finalize's rules (the same requests, tries
// and kept frames; only a finished download replaces a file). `home` is what earlier calls answered:
// a frame in it is not asked for again while the folder holds it at the size it was stored at. At
// most 4096 frames are fetched a call. Fails, like the poll, only when the job cannot be read.
std::expected<ReadyFrames, std::string> fetch_ready_frames(const std::string& apiBase, const std::string& token,
                                                           const std::string& jobId, std::uint32_t frameStart,
                                                           std::uint32_t frameEnd, const std::string& outDir,
                                                           const std::vector<FrameHome>& home,
                                                           const JobClientOptions& options);

// Commands, with the production time limits.
SubmitOutcome submit_render_job_cmd(matching::SubmitInput input);
std::expected<Json, std::string> poll_render_job_cmd(std::string apiBase, std::string token, std::string jobId);
FinalizeReport finalize_render_job_cmd(std::string apiBase, std::string token, std::string jobId,
                                       std::uint32_t frameStart, std::uint32_t frameEnd, std::string outDir);
std::expected<Json, std::string> fetch_ready_frames_cmd(std::string apiBase, std::string token, std::string jobId,
                                                        std::uint32_t frameStart, std::uint32_t frameEnd,
                                                        std::string outDir, std::vector<FrameHome> home);

}  // namespace velotrix::render_live
