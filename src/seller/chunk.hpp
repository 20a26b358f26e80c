#pragma once
// Carrying one assigned chunk from scene download through the render to the uploaded frames.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "marketplace/marketplace.hpp"
#include "matching/render.hpp"
#include "seller/render.hpp"

namespace velotrix::seller {

using Json = json::Json;

struct ChunkOutcome {
    bool ok = false;
    std::string jobId;
    std::string chunkSk;
    std::uint64_t framesRendered = 0;
    std::uint64_t framesUploaded = 0;
    double seconds = 0;
    std::optional<std::string> error;

    Json to_json() const;
};

// A chunk key (and a job id) becomes part of a folder name under the work folder, so only ASCII
// letters, digits, "-" and "_" are accepted and never an empty key.
bool valid_chunk_key(std::string_view chunk_sk);

// The working folder of one chunk: <workDir>/<jobId>.<chunkSk>. Chunk keys repeat in every job
// ("0000" onwards), so the job id is part of the name; both are checked with valid_chunk_key, whose
// alphabet has no ".", so two jobs can never share a folder. The folder is emptied before each
// attempt and removed when the chunk ends, completed or given up.
std::string chunk_folder(std::string_view workDir, std::string_view jobId, std::string_view chunkSk);

// How often a step of a chunk is tried when the network or the marketplace fails for a moment (no
// answer, a cut-off answer, a 5xx, 408 or 429): a chunk state update, the scene URL and download, and each
// frame's URL and upload. A refusal (any other status) is never repeated. `wait` runs before each
// repeat with the number of the failed try (from 1); `stopping` ends the repeats early.
struct ChunkRetries {
    int attempts = 1;
    std::function<void(int)> wait;
    std::function<bool()> stopping;
};

// A chunk's scene download stops before it would leave less than this free on the work folder's
// disk (and the chunk fails with the reason), so a hostile storage answer cannot fill the host's disk.
inline constexpr std::uint64_t scene_disk_reserve = std::uint64_t{2} << 30;

// The `process_chunk_cmd` command. Refuses, before any folder or request, a job id or chunk key that
// is not a plain name and a frame range above max_render_frames (seller/render.hpp). The renderer is
// chosen for this chunk; without a sandbox the chunk is refused before anything is fetched.
ChunkOutcome process_chunk_cmd(std::string apiBase, std::string token, matching::ChunkAssignment assignment,
                               std::string workDir, std::string sceneName);
// The same with repeats of failed steps and the renderer hosting chose when it started; the command
// itself tries each step once.
ChunkOutcome process_chunk(std::string apiBase, std::string token, matching::ChunkAssignment assignment,
                           std::string workDir, std::string sceneName, const ChunkRetries& retries,
                           const Renderer& renderer);

// Sends a chunk state update for the assignment ("rendering", "uploaded", "rejected"), repeated as
// ChunkRetries says. Answers whether the marketplace answered at all (taken or refused); false
// when every try met a passing fault, so the update never arrived.
bool send_chunk_report(std::string_view apiBase, std::string_view token, const matching::ChunkAssignment& assignment,
                       std::string_view state, const ChunkRetries& retries);

// Whether a failure of a request or transfer is a passing fault (see ChunkRetries).
using marketplace::transient_failure;

}  // namespace velotrix::seller
