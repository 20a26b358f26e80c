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

// A chunk key becomes a folder name under the work folder, so only ASCII letters, digits, "-"
// and "_" are accepted and never an empty key.
bool valid_chunk_key(std::string_view chunk_sk);

// The `process_chunk_cmd` command.
ChunkOutcome process_chunk_cmd(std::string apiBase, std::string token, matching::ChunkAssignment assignment,
                               std::string workDir, std::string sceneName);

}  // namespace velotrix::seller
