#include "matching/merge.hpp"

#include <algorithm>
#include <limits>

namespace velotrix::matching {

namespace {

// Reports in the range, grouped by frame: for every distinct frame, ascending, the index of its
// first report and how many reports it has.
struct FrameGroup {
    std::uint32_t frame;
    std::uint32_t first;
    std::uint32_t count;
};

std::vector<FrameGroup> group_by_frame(std::uint32_t start, std::uint32_t end, const std::vector<RenderedFrame>& frames) {
    std::vector<FrameGroup> groups;
    const std::uint64_t span = std::uint64_t{end} - start + 1;
    // A range not much wider than the report list is grouped by direct addressing (linear time);
    // a sparse one by sorting the reports.
    if (span <= 4 * std::uint64_t{frames.size()} + 1024) {
        constexpr auto none = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> first(span, none);
        std::vector<std::uint32_t> count(span, 0);
        for (std::uint32_t i = 0; i < frames.size(); ++i) {
            std::uint32_t f = frames[i].frame;
            if (f < start || f > end) continue;
            std::uint64_t at = f - start;
            if (count[at]++ == 0) first[at] = i;
        }
        for (std::uint64_t at = 0; at < span; ++at) {
            if (count[at] > 0) groups.push_back({static_cast<std::uint32_t>(start + at), first[at], count[at]});
        }
        return groups;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;  // (frame, report index)
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
        std::uint32_t f = frames[i].frame;
        if (f >= start && f <= end) keyed.emplace_back(f, i);
    }
    std::sort(keyed.begin(), keyed.end());
    for (const auto& [frame, index] : keyed) {
        if (!groups.empty() && groups.back().frame == frame) {
            ++groups.back().count;
            continue;
        }
        groups.push_back({frame, index, 1});
    }
    return groups;
}

}  // namespace

MergeReport merge_frames(std::uint32_t frameStart, std::uint32_t frameEnd, const std::vector<RenderedFrame>& frames) {
    MergeReport report;
    report.expected = frame_count(frameStart, frameEnd);
    if (frameEnd < frameStart) {
        report.complete = true;
        return report;
    }

    std::vector<FrameGroup> groups = group_by_frame(frameStart, frameEnd, frames);
    std::vector<std::uint32_t> firsts;
    firsts.reserve(groups.size());
    std::uint64_t received = 0;
    // 64-bit walk: the range may end at 4294967295 without the counter wrapping to 0.
    std::uint64_t next = frameStart;
    for (const auto& g : groups) {
        for (; next < g.frame; ++next) report.missing.push_back(static_cast<std::uint32_t>(next));
        if (g.count >= 2) report.duplicates.push_back(g.frame);
        firsts.push_back(g.first);
        received += g.count;
        next = std::uint64_t{g.frame} + 1;
    }
    for (; next <= frameEnd; ++next) report.missing.push_back(static_cast<std::uint32_t>(next));

    report.received = static_cast<std::uint32_t>(received);
    report.complete = report.missing.empty() && report.duplicates.empty();
    if (report.complete) {
        report.orderedPaths.reserve(firsts.size());
        for (std::uint32_t i : firsts) report.orderedPaths.push_back(frames[i].path);
    }
    return report;
}

Json MergeReport::to_json() const {
    Json j = Json::object();
    j["complete"] = complete;
    j["orderedPaths"] = orderedPaths;
    j["missing"] = missing;
    j["duplicates"] = duplicates;
    j["expected"] = expected;
    j["received"] = received;
    return j;
}

}  // namespace velotrix::matching
