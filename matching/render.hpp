#pragma once
// The records that carry a render job from the scene reader through planning, submission and the
// sellers back to the merge, with their JSON wire forms. Field names are the JSON member names;
// each record's `fields` lists its members once, in wire order, for decoding and encoding alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace velotrix::matching {

using Json = json::Json;
template <class T>
using Result = json::Result<T>;

// One camera sequence of a scene.
struct Shot {
    std::string name;
    std::uint32_t frameStart = 0;
    std::uint32_t frameEnd = 0;

    static Result<Shot> from_json(const Json& v);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
    Json to_json() const;
};

// What reading a scene file yields.
struct SceneInfo {
    std::string engine;  // "blender" or "unreal"
    std::uint32_t frameStart = 0;
    std::uint32_t frameEnd = 0;
    std::uint32_t samples = 1;
    std::uint64_t resolutionPx = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double complexity = 0.35;
    std::uint32_t minVramMb = 0;
    std::uint8_t minTier = 0;
    std::vector<Shot> shots;
    std::string fileName;
    std::string source;  // "blender-parse" or "fallback"
    bool parsed = false;

    static Result<SceneInfo> from_json(const Json& v);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
    Json to_json() const;
};

// The job description the render screen sends to planning and merging.
struct JobInput {
    std::string engine;
    std::uint32_t frameStart = 0;
    std::uint32_t frameEnd = 0;
    std::uint32_t samples = 0;
    std::uint64_t resolutionPx = 0;
    double complexity = 0.35;
    std::uint32_t minVramMb = 0;
    std::uint8_t minTier = 0;
    std::vector<Shot> shots;
    std::uint64_t deadlineSecsFromNow = 0;
    double budgetTotal = 0;  // 0 or less: no cap
    std::string apiBase;
    std::string token;

    static Result<JobInput> from_json(const Json& v);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
    Json to_json() const;
};

// The planner's own form of a job, fixed at the moment of planning.
struct RenderJob {
    std::string id;
    std::uint64_t deadline = 0;  // unix seconds
    double budget = 0;
    std::uint32_t minVramMb = 0;
    std::uint8_t minTier = 0;  // at most 4
    std::uint64_t resolutionPx = 0;
    double complexity = 0.35;
    std::uint32_t frameStart = 0;
    std::uint32_t frameEnd = 0;
    std::uint32_t samples = 0;
    bool byShots = false;

    // `now` in unix seconds. A deadline beyond the 64-bit clock saturates rather than wrapping
    // into the past.
    static RenderJob from_input(const JobInput& input, std::uint64_t now);
};

// One seller as the marketplace offers it to the planner.
struct AvailableSeller {
    std::string id;
    std::string gpuName;
    std::string vendor;           // "nvidia", "amd" or "apple"
    std::uint32_t benchmark = 0;  // 100 is the reference GPU
    std::uint32_t vramMb = 0;
    double reputation = 0;
    std::uint32_t freeSlots = 0;

    static Result<AvailableSeller> from_json(const Json& v);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
    Json to_json() const;
};

struct AvailableResponse {
    std::vector<AvailableSeller> sellers;

    static Result<AvailableResponse> from_json(const Json& v);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
    Json to_json() const;
};

// One chunk of an approved plan as the render screen hands it to submission.
struct PlanChunk {
    std::string chunkId;
    std::uint32_t unitStart = 0;
    std::uint32_t unitEnd = 0;
    std::optional<std::string> sellerId;  // absent or null: none
    double buyerCost = 0;
    double sellerEarnings = 0;
    double estSeconds = 0;

    static Result<PlanChunk> from_json(const Json& v);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
    Json to_json() const;  // sellerId null when none; non-finite numbers as null
};

// The argument of job submission.
struct SubmitInput {
    std::string apiBase;
    std::string token;
    std::string scenePath;
    std::string engine;
    std::uint32_t frameStart = 0;
    std::uint32_t frameEnd = 0;
    std::vector<PlanChunk> chunks;
    double quoteTotal = 0;
    // Where the frames will be brought home; kept with the job for resuming, never sent.
    std::optional<std::string> outDir;

    static Result<SubmitInput> from_json(const Json& v);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
    Json to_json() const;
};

// One chunk as the marketplace hands it to a seller.
struct ChunkAssignment {
    std::string jobId;
    std::string chunkSk;  // four-digit key of the chunk within its job
    std::string chunkId;
    std::uint32_t unitStart = 0;
    std::uint32_t unitEnd = 0;
    std::string dispatchToken;  // credential for reporting on the chunk: never log it

    static Result<ChunkAssignment> from_json(const Json& v);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
    Json to_json() const;
};

// One rendered frame reported for merging.
struct RenderedFrame {
    std::uint32_t frame = 0;
    std::string path;
    std::string chunkId;

    static Result<RenderedFrame> from_json(const Json& v);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
    Json to_json() const;
};

// Seller tier from the benchmark alone: 0-24 → 0, 25-44 → 1, 45-64 → 2, 65-84 → 3, 85+ → 4.
std::uint8_t seller_tier(std::uint32_t benchmark);

// Frames in an inclusive range, in 32-bit arithmetic: a reversed range counts as 1, and the
// range spanning the whole 32-bit space counts as 0.
std::uint32_t frame_count(std::uint32_t frameStart, std::uint32_t frameEnd);

// n in decimal, zero-padded to at least four digits: frame file names and chunk keys.
std::string four_digits(std::uint64_t n);
// "frame_" + the frame number zero-padded to at least four digits + ".png". Frames are 32-bit
// numbers; the stand-in marketplace keeps its ranges in 64 bits and names them the same way.
std::string frame_file_name(std::uint64_t frame);
// The frame a file name stands for, when the name is exactly frame_file_name of a 32-bit frame
// ("frame_00001.png" is not frame 1's name); nothing for any other name.
std::optional<std::uint32_t> frame_number_of(std::string_view name);

}  // namespace velotrix::matching
