#pragma once
// Headless seller mode: `velotrix seller --api URL --work DIR [--token -] [--heartbeat-seconds N] [--once]`, with the access
// token from VELOTRIX_TOKEN or (--token -) the first line of standard input. `--token TOKEN` is kept
// for older scripts; it puts the token where every local user can read it (ps).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "matching/render.hpp"

namespace velotrix::seller {

// One answer of GET /sellers/assignments/next with status 200: {"assignment": {...}, "sceneName"}.
struct AssignmentAnswer {
    matching::ChunkAssignment chunk;
    std::string sceneName;
};
// Decodes that answer; the error names what is missing or malformed.
std::expected<AssignmentAnswer, std::string> decode_assignment(std::string_view body);

// The wait before repeating after the attempt-th failure in a row (from 1): `first`, doubling with
// every failure up to `cap`, of which half is fixed and half scaled by `unit` (in [0, 1), drawn at
// random by the caller) so that many sellers failing together do not come back together.
std::chrono::milliseconds retry_delay(int attempt, double unit, std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap);

// "<jobId>.<chunkSk>" with both parts plain names: a folder chunk processing makes in the work folder.
bool is_chunk_folder_name(std::string_view name);
// Removes the chunk folders in work_dir (not links, not other names); answers how many went.
int remove_stale_chunk_folders(const std::string& work_dir);

// Registers this machine, beats every 30 seconds (--heartbeat-seconds) on a thread of its own and
// renders the marketplace's assignments one at a time, one output line per chunk, until SIGINT or
// SIGTERM (or, with --once, the first poll that finds no work). Failed polls and failed chunks are
// followed by retry_delay waits. A stop during a chunk abandons it: the render is ended, nothing
// more is reported, and within five seconds the loop returns (the marketplace's lease gives the
// chunk to another seller). argv[0] is the sub-command word. Exit status: 0 done (or --help), 1 the
// marketplace could not be asked for work (--once), 2 bad usage or no token.
int run_seller_loop(int argc, char** argv);

}  // namespace velotrix::seller
