/*
 * Moves the render-job records between C++ and JSON, and derives the values planning and merging
 * need from them. Decoding and encoding both run through a record's `fields` list, so the two
 * directions cannot drift apart. A decoded JobInput then becomes a RenderJob through from_input,
 * which fixes the relative deadline against the caller's clock. The remaining functions are
 * stateless rules: tiers from benchmarks, frame counts, and frame file names that can be turned
 * back into frame numbers.
 */
#include "matching/render.hpp"

#include <limits>

#include "common/json_fields.hpp"

namespace velotrix::matching {

// Self is a template parameter so that one list serves a mutable record being filled and the const
// record that to_json passes on. The `fields` templates are defined here rather than in the
// header, so other source files have to go through from_json and to_json.
template <class Fields, class Self>
void Shot::fields(Fields& f, Self& self) {
    f.required("name", self.name);
    f.required("frameStart", self.frameStart);
    f.required("frameEnd", self.frameEnd);
}

Result<Shot> Shot::from_json(const Json& v) { return json::read_fields<Shot>(v, "struct Shot"); }

Json Shot::to_json() const { return json::write_fields(*this); }

template <class Fields, class Self>
void SceneInfo::fields(Fields& f, Self& self) {
    f.required("engine", self.engine);
    f.required("frameStart", self.frameStart);
    f.required("frameEnd", self.frameEnd);
    f.required("samples", self.samples);
    f.required("resolutionPx", self.resolutionPx);
    f.required("width", self.width);
    f.required("height", self.height);
    f.required("complexity", self.complexity);
    f.required("minVramMb", self.minVramMb);
    f.required("minTier", self.minTier);
    // Nested records: each shot becomes an object of its own inside the array, written by Shot's
    // list.
    f.required("shots", self.shots);
    f.required("fileName", self.fileName);
    f.required("source", self.source);
    f.required("parsed", self.parsed);
}

Result<SceneInfo> SceneInfo::from_json(const Json& v) { return json::read_fields<SceneInfo>(v, "struct SceneInfo"); }

Json SceneInfo::to_json() const { return json::write_fields(*this); }

// The or_default members may be left out and then keep the value from the struct definition.
// Leaving out is not the same as null: a null complexity or token is refused as a wrong type.
template <class Fields, class Self>
void JobInput::fields(Fields& f, Self& self) {
    f.required("engine", self.engine);
    f.required("frameStart", self.frameStart);
    f.required("frameEnd", self.frameEnd);
    f.required("samples", self.samples);
    f.required("resolutionPx", self.resolutionPx);
    f.or_default("complexity", self.complexity);
    f.required("minVramMb", self.minVramMb);
    f.required("minTier", self.minTier);
    f.or_default("shots", self.shots);
    f.required("deadlineSecsFromNow", self.deadlineSecsFromNow);
    f.required("budgetTotal", self.budgetTotal);
    f.or_default("apiBase", self.apiBase);
    f.or_default("token", self.token);
}

// The second argument is the name used in the error when the value is not an object, as in
// "expected struct JobInput".
Result<JobInput> JobInput::from_json(const Json& v) { return json::read_fields<JobInput>(v, "struct JobInput"); }

Json JobInput::to_json() const { return json::write_fields(*this); }

// Depends on its arguments alone, since the caller supplies the time. The connection members and
// the shot list stay behind in the input; of the shots, the job keeps only the byShots flag.
RenderJob RenderJob::from_input(const JobInput& input, std::uint64_t now) {
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    RenderJob job;
    job.id = "job-" + std::to_string(now);
    // The room left above `now` is compared first, because the subtraction cannot underflow while
    // the addition could wrap. With now 1700000000, 3600 seconds give 1700003600.
    job.deadline = input.deadlineSecsFromNow > max64 - now ? max64 : now + input.deadlineSecsFromNow;
    job.budget = input.budgetTotal;
    job.minVramMb = input.minVramMb;
    // seller_tier never returns more than 4, so a request for tier 9 is lowered to 4; left alone
    // it would exceed what any benchmark can reach.
    job.minTier = input.minTier > 4 ? std::uint8_t{4} : input.minTier;
    job.resolutionPx = input.resolutionPx;
    job.complexity = input.complexity;
    job.frameStart = input.frameStart;
    job.frameEnd = input.frameEnd;
    job.samples = input.samples;
    // An exact, case-sensitive match: "Unreal" gives false.
    job.byShots = input.engine == "unreal";
    return job;
}

template <class Fields, class Self>
void AvailableSeller::fields(Fields& f, Self& self) {
    f.required("id", self.id);
    f.required("gpuName", self.gpuName);
    f.required("vendor", self.vendor);
    f.required("benchmark", self.benchmark);
    f.required("vramMb", self.vramMb);
    f.required("reputation", self.reputation);
    f.required("freeSlots", self.freeSlots);
}

Result<AvailableSeller> AvailableSeller::from_json(const Json& v) {
    return json::read_fields<AvailableSeller>(v, "struct AvailableSeller");
}

Json AvailableSeller::to_json() const { return json::write_fields(*this); }

// An object without `sellers` is an error, not an empty list.
template <class Fields, class Self>
void AvailableResponse::fields(Fields& f, Self& self) {
    f.required("sellers", self.sellers);
}

Result<AvailableResponse> AvailableResponse::from_json(const Json& v) {
    return json::read_fields<AvailableResponse>(v, "struct AvailableResponse");
}

Json AvailableResponse::to_json() const { return json::write_fields(*this); }

template <class Fields, class Self>
void PlanChunk::fields(Fields& f, Self& self) {
    f.required("chunkId", self.chunkId);
    f.required("unitStart", self.unitStart);
    f.required("unitEnd", self.unitEnd);
    // Missing and null both decode to no seller, while encoding keeps the member and writes null.
    f.nullable("sellerId", self.sellerId);
    f.required("buyerCost", self.buyerCost);
    f.required("sellerEarnings", self.sellerEarnings);
    f.required("estSeconds", self.estSeconds);
}

Result<PlanChunk> PlanChunk::from_json(const Json& v) { return json::read_fields<PlanChunk>(v, "struct PlanChunk"); }

Json PlanChunk::to_json() const { return json::write_fields(*this); }

// Submission insists on apiBase and token, which JobInput lets the sender omit. Only outDir may be
// missing or null.
template <class Fields, class Self>
void SubmitInput::fields(Fields& f, Self& self) {
    f.required("apiBase", self.apiBase);
    f.required("token", self.token);
    f.required("scenePath", self.scenePath);
    f.required("engine", self.engine);
    f.required("frameStart", self.frameStart);
    f.required("frameEnd", self.frameEnd);
    f.required("chunks", self.chunks);
    f.required("quoteTotal", self.quoteTotal);
    f.nullable("outDir", self.outDir);
}

Result<SubmitInput> SubmitInput::from_json(const Json& v) {
    return json::read_fields<SubmitInput>(v, "struct SubmitInput");
}

Json SubmitInput::to_json() const { return json::write_fields(*this); }

// Members outside this list are ignored on reading and so are not written back. The encoded form
// includes dispatchToken in plain text, so the rule against logging it covers the JSON as well.
template <class Fields, class Self>
void ChunkAssignment::fields(Fields& f, Self& self) {
    f.required("jobId", self.jobId);
    f.required("chunkSk", self.chunkSk);
    f.required("chunkId", self.chunkId);
    f.required("unitStart", self.unitStart);
    f.required("unitEnd", self.unitEnd);
    f.required("dispatchToken", self.dispatchToken);
}

Result<ChunkAssignment> ChunkAssignment::from_json(const Json& v) {
    return json::read_fields<ChunkAssignment>(v, "struct ChunkAssignment");
}

Json ChunkAssignment::to_json() const { return json::write_fields(*this); }

template <class Fields, class Self>
void RenderedFrame::fields(Fields& f, Self& self) {
    f.required("frame", self.frame);
    f.required("path", self.path);
    f.required("chunkId", self.chunkId);
}

Result<RenderedFrame> RenderedFrame::from_json(const Json& v) {
    return json::read_fields<RenderedFrame>(v, "struct RenderedFrame");
}

Json RenderedFrame::to_json() const { return json::write_fields(*this); }

// Thresholds are tested from the highest down, so the first match is the right tier: 70 fails 85,
// passes 65 and gives 3. Reordering the lines would change results.
std::uint8_t seller_tier(std::uint32_t benchmark) {
    if (benchmark >= 85) return 4;
    if (benchmark >= 65) return 3;
    if (benchmark >= 45) return 2;
    if (benchmark >= 25) return 1;
    return 0;
}

std::uint32_t frame_count(std::uint32_t frameStart, std::uint32_t frameEnd) {
    // Has to come before the subtraction: 10 to 5 would otherwise wrap to 4294967292 frames.
    if (frameEnd < frameStart) return 1;
    return frameEnd - frameStart + 1u;  // wraps to 0 for the whole 32-bit range
}

std::string four_digits(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // The length test also guards the unsigned 4 - size, which would wrap for longer numbers. 41
    // becomes "0041" and 12345 stays as it is.
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return digits;
}

std::string frame_file_name(std::uint64_t frame) { return "frame_" + four_digits(frame) + ".png"; }

std::optional<std::uint32_t> frame_number_of(std::string_view name) {
    constexpr std::string_view prefix = "frame_", suffix = ".png";
    // Prefix and suffix cannot overlap, as the prefix holds no dot. A name passing both tests
    // therefore has at least ten characters, and the length computed below cannot go negative.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // The largest 32-bit number has ten digits, so this limit also keeps n far from overflowing 64
    // bits.
    if (digits.size() < 4 || digits.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still be too many: 4294967296 would be cut to frame 0 by the cast.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto frame = static_cast<std::uint32_t>(n);
    // Rebuilding the name rejects surplus padding: "frame_00041.png" parses as 41, whose own name
    // is "frame_0041.png".
    if (frame_file_name(frame) != name) return std::nullopt;
    return frame;
}

}  // namespace velotrix::matching
