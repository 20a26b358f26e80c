// Arbitrary bytes as a marketplace answer, decoded where the program decodes it. Built once per
// answer (MARKET_ANSWER selects it): the job record of polling, the seller list of planning, and
// the assignment a seller is handed (with every check it passes before a folder or request is made).
// A crash, a hang, or a decoded value that breaks what the caller relies on is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "matching/render.hpp"
#include "render_live/jobs.hpp"
#include "seller/chunk.hpp"
#include "seller/render.hpp"
#include "seller/seller_loop.hpp"

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

void job_record(std::string_view text) {
    auto record = velotrix::json::parse(text);
    if (!record) return;
    auto p = velotrix::render_live::progress_of(*record);
    if (p.uploaded + p.rendering + p.failed > p.totalChunks) finding("more chunks counted than there are");
    if (velotrix::json::compact(p.to_json()).empty()) finding("empty encoding");
}

void seller_list(std::string_view text) {
    auto answer = velotrix::json::parse(text);
    if (!answer) return;
    auto list = velotrix::matching::AvailableResponse::from_json(*answer);
    if (!list) return;
    if (velotrix::json::compact(list->to_json()).empty()) finding("empty encoding");
}

void assignment(std::string_view text) {
    auto a = velotrix::seller::decode_assignment(text);
    if (!a) return;
    // What the seller does with it before touching anything: the keys become one folder name.
    const auto& c = a->chunk;
    if (!velotrix::seller::valid_chunk_key(c.jobId) || !velotrix::seller::valid_chunk_key(c.chunkSk)) return;
    if (velotrix::seller::oversized_frame_range(c.unitStart, c.unitEnd)) return;
    auto folder = velotrix::seller::chunk_folder("/work", c.jobId, c.chunkSk);
    std::string_view name = std::string_view(folder).substr(6);
    if (!folder.starts_with("/work/") || name.find('/') != std::string_view::npos || name.starts_with("."))
        finding("a chunk folder outside the work folder");
    if (static_cast<std::uint64_t>(c.unitEnd) >= c.unitStart &&
        static_cast<std::uint64_t>(c.unitEnd) - c.unitStart >= velotrix::seller::max_render_frames)
        finding("an oversized range passed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
#if MARKET_ANSWER == 1
    job_record(text);
#elif MARKET_ANSWER == 2
    seller_list(text);
#else
    assignment(text);
#endif
    return 0;
}
