#pragma once
// Carrying one assigned chunk from scene download through the render to the uploaded frames.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "matching/render.hpp"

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
// attempt and removed after a completed chunk.
std::string chunk_folder(std::string_view workDir, std::string_view jobId, std::string_view chunkSk);

// The `process_chunk_cmd` command. Refuses, before any folder or request, a job id or chunk key that
// is not a plain name and a frame range above max_render_frames (seller/render.hpp).
ChunkOutcome process_chunk_cmd(std::string apiBase, std::string token, matching::ChunkAssignment assignment,
                               std::string workDir, std::string sceneName);

}  // namespace velotrix::seller
