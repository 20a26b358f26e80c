#pragma once
// Orders the rendered frames of a job and finds the missing and doubled ones. Reads no files.

#include <cstdint>
#include <string>
#include <vector>

#include "matching/render.hpp"

namespace velotrix::matching {

struct MergeReport {
    bool complete = false;
    std::vector<std::string> orderedPaths;  // empty unless complete
    std::vector<std::uint32_t> missing;
    std::vector<std::uint32_t> duplicates;
    std::uint32_t expected = 0;
    std::uint32_t received = 0;

    Json to_json() const;
};

// Reports outside frameStart..frameEnd are ignored; for each frame in the range the first report
// given wins. A reversed range has no frames to walk. The reports are taken by value so that the
// winning paths move into the report instead of being copied (a million paths add up).
MergeReport merge_frames(std::uint32_t frameStart, std::uint32_t frameEnd, std::vector<RenderedFrame> frames);

inline MergeReport merge_output(const JobInput& input, std::vector<RenderedFrame> frames) {
    return merge_frames(input.frameStart, input.frameEnd, std::move(frames));
}

}  // namespace velotrix::matching
