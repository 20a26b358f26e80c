#include "matching/render.hpp"

#include <limits>

#include "common/json_fields.hpp"

namespace velotrix::matching {

using json::FieldReader;

namespace {

Json shots_json(const std::vector<Shot>& shots) {
    Json out = Json::array();
    for (const auto& s : shots) out.push_back(s.to_json());
    return out;
}

}  // namespace

Result<Shot> Shot::from_json(const Json& v) {
    FieldReader r(v, "struct Shot");
    Shot s;
    r.required("name", s.name);
    r.required("frameStart", s.frameStart);
    r.required("frameEnd", s.frameEnd);
    if (auto e = r.error()) return std::unexpected(*e);
    return s;
}

Json Shot::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["frameStart"] = frameStart;
    j["frameEnd"] = frameEnd;
    return j;
}

Result<SceneInfo> SceneInfo::from_json(const Json& v) {
    FieldReader r(v, "struct SceneInfo");
    SceneInfo s;
    r.required("engine", s.engine);
    r.required("frameStart", s.frameStart);
    r.required("frameEnd", s.frameEnd);
    r.required("samples", s.samples);
    r.required("resolutionPx", s.resolutionPx);
    r.required("width", s.width);
    r.required("height", s.height);
    r.required("complexity", s.complexity);
    r.required("minVramMb", s.minVramMb);
    r.required("minTier", s.minTier);
    r.required("shots", s.shots);
    r.required("fileName", s.fileName);
    r.required("source", s.source);
    r.required("parsed", s.parsed);
    if (auto e = r.error()) return std::unexpected(*e);
    return s;
}

Json SceneInfo::to_json() const {
    Json j = Json::object();
    j["engine"] = engine;
    j["frameStart"] = frameStart;
    j["frameEnd"] = frameEnd;
    j["samples"] = samples;
    j["resolutionPx"] = resolutionPx;
    j["width"] = width;
    j["height"] = height;
    j["complexity"] = json::finite_or_null(complexity);
    j["minVramMb"] = minVramMb;
    j["minTier"] = minTier;
    j["shots"] = shots_json(shots);
    j["fileName"] = fileName;
    j["source"] = source;
    j["parsed"] = parsed;
    return j;
}

Result<JobInput> JobInput::from_json(const Json& v) {
    FieldReader r(v, "struct JobInput");
    JobInput in;
    r.required("engine", in.engine);
    r.required("frameStart", in.frameStart);
    r.required("frameEnd", in.frameEnd);
    r.required("samples", in.samples);
    r.required("resolutionPx", in.resolutionPx);
    r.or_default("complexity", in.complexity);
    r.required("minVramMb", in.minVramMb);
    r.required("minTier", in.minTier);
    r.or_default("shots", in.shots);
    r.required("deadlineSecsFromNow", in.deadlineSecsFromNow);
    r.required("budgetTotal", in.budgetTotal);
    r.or_default("apiBase", in.apiBase);
    r.or_default("token", in.token);
    if (auto e = r.error()) return std::unexpected(*e);
    return in;
}

Json JobInput::to_json() const {
    Json j = Json::object();
    j["engine"] = engine;
    j["frameStart"] = frameStart;
    j["frameEnd"] = frameEnd;
    j["samples"] = samples;
    j["resolutionPx"] = resolutionPx;
    j["complexity"] = json::finite_or_null(complexity);
    j["minVramMb"] = minVramMb;
    j["minTier"] = minTier;
    j["shots"] = shots_json(shots);
    j["deadlineSecsFromNow"] = deadlineSecsFromNow;
    j["budgetTotal"] = json::finite_or_null(budgetTotal);
    j["apiBase"] = apiBase;
    j["token"] = token;
    return j;
}

RenderJob RenderJob::from_input(const JobInput& input, std::uint64_t now) {
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    RenderJob job;
    job.id = "job-" + std::to_string(now);
    job.deadline = input.deadlineSecsFromNow > max64 - now ? max64 : now + input.deadlineSecsFromNow;
    job.budget = input.budgetTotal;
    job.minVramMb = input.minVramMb;
    job.minTier = input.minTier > 4 ? std::uint8_t{4} : input.minTier;
    job.resolutionPx = input.resolutionPx;
    job.complexity = input.complexity;
    job.frameStart = input.frameStart;
    job.frameEnd = input.frameEnd;
    job.samples = input.samples;
    job.byShots = input.engine == "unreal";
    return job;
}

Result<AvailableSeller> AvailableSeller::from_json(const Json& v) {
    FieldReader r(v, "struct AvailableSeller");
    AvailableSeller s;
    r.required("id", s.id);
    r.required("gpuName", s.gpuName);
    r.required("vendor", s.vendor);
    r.required("benchmark", s.benchmark);
    r.required("vramMb", s.vramMb);
    r.required("reputation", s.reputation);
    r.required("freeSlots", s.freeSlots);
    if (auto e = r.error()) return std::unexpected(*e);
    return s;
}

Json AvailableSeller::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["gpuName"] = gpuName;
    j["vendor"] = vendor;
    j["benchmark"] = benchmark;
    j["vramMb"] = vramMb;
    j["reputation"] = json::finite_or_null(reputation);
    j["freeSlots"] = freeSlots;
    return j;
}

Result<AvailableResponse> AvailableResponse::from_json(const Json& v) {
    FieldReader r(v, "struct AvailableResponse");
    AvailableResponse a;
    r.required("sellers", a.sellers);
    if (auto e = r.error()) return std::unexpected(*e);
    return a;
}

Json AvailableResponse::to_json() const {
    Json list = Json::array();
    for (const auto& s : sellers) list.push_back(s.to_json());
    Json j = Json::object();
    j["sellers"] = std::move(list);
    return j;
}

Result<PlanChunk> PlanChunk::from_json(const Json& v) {
    FieldReader r(v, "struct PlanChunk");
    PlanChunk c;
    r.required("chunkId", c.chunkId);
    r.required("unitStart", c.unitStart);
    r.required("unitEnd", c.unitEnd);
    r.nullable("sellerId", c.sellerId);
    r.required("buyerCost", c.buyerCost);
    r.required("sellerEarnings", c.sellerEarnings);
    r.required("estSeconds", c.estSeconds);
    if (auto e = r.error()) return std::unexpected(*e);
    return c;
}

Json PlanChunk::to_json() const {
    Json j = Json::object();
    j["chunkId"] = chunkId;
    j["unitStart"] = unitStart;
    j["unitEnd"] = unitEnd;
    j["sellerId"] = json::string_or_null(sellerId);
    j["buyerCost"] = json::finite_or_null(buyerCost);
    j["sellerEarnings"] = json::finite_or_null(sellerEarnings);
    j["estSeconds"] = json::finite_or_null(estSeconds);
    return j;
}

Result<SubmitInput> SubmitInput::from_json(const Json& v) {
    FieldReader r(v, "struct SubmitInput");
    SubmitInput in;
    r.required("apiBase", in.apiBase);
    r.required("token", in.token);
    r.required("scenePath", in.scenePath);
    r.required("engine", in.engine);
    r.required("frameStart", in.frameStart);
    r.required("frameEnd", in.frameEnd);
    r.required("chunks", in.chunks);
    r.required("quoteTotal", in.quoteTotal);
    if (auto e = r.error()) return std::unexpected(*e);
    return in;
}

Json SubmitInput::to_json() const {
    Json list = Json::array();
    for (const auto& c : chunks) list.push_back(c.to_json());
    Json j = Json::object();
    j["apiBase"] = apiBase;
    j["token"] = token;
    j["scenePath"] = scenePath;
    j["engine"] = engine;
    j["frameStart"] = frameStart;
    j["frameEnd"] = frameEnd;
    j["chunks"] = std::move(list);
    j["quoteTotal"] = json::finite_or_null(quoteTotal);
    return j;
}

Result<ChunkAssignment> ChunkAssignment::from_json(const Json& v) {
    FieldReader r(v, "struct ChunkAssignment");
    ChunkAssignment a;
    r.required("jobId", a.jobId);
    r.required("chunkSk", a.chunkSk);
    r.required("chunkId", a.chunkId);
    r.required("unitStart", a.unitStart);
    r.required("unitEnd", a.unitEnd);
    r.required("dispatchToken", a.dispatchToken);
    if (auto e = r.error()) return std::unexpected(*e);
    return a;
}

Json ChunkAssignment::to_json() const {
    Json j = Json::object();
    j["jobId"] = jobId;
    j["chunkSk"] = chunkSk;
    j["chunkId"] = chunkId;
    j["unitStart"] = unitStart;
    j["unitEnd"] = unitEnd;
    j["dispatchToken"] = dispatchToken;
    return j;
}

Result<RenderedFrame> RenderedFrame::from_json(const Json& v) {
    FieldReader r(v, "struct RenderedFrame");
    RenderedFrame f;
    r.required("frame", f.frame);
    r.required("path", f.path);
    r.required("chunkId", f.chunkId);
    if (auto e = r.error()) return std::unexpected(*e);
    return f;
}

Json RenderedFrame::to_json() const {
    Json j = Json::object();
    j["frame"] = frame;
    j["path"] = path;
    j["chunkId"] = chunkId;
    return j;
}

std::uint8_t seller_tier(std::uint32_t benchmark) {
    if (benchmark >= 85) return 4;
    if (benchmark >= 65) return 3;
    if (benchmark >= 45) return 2;
    if (benchmark >= 25) return 1;
    return 0;
}

std::uint32_t frame_count(std::uint32_t frameStart, std::uint32_t frameEnd) {
    if (frameEnd < frameStart) return 1;
    return frameEnd - frameStart + 1u;  // wraps to 0 for the whole 32-bit range
}

std::string four_digits(std::uint64_t n) {
    std::string digits = std::to_string(n);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return digits;
}

std::string frame_file_name(std::uint64_t frame) { return "frame_" + four_digits(frame) + ".png"; }

std::optional<std::uint32_t> frame_number_of(std::string_view name) {
    constexpr std::string_view prefix = "frame_", suffix = ".png";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() < 4 || digits.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto frame = static_cast<std::uint32_t>(n);
    if (frame_file_name(frame) != name) return std::nullopt;
    return frame;
}

}  // namespace velotrix::matching
