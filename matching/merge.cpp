/*
 * Puts rendered-frame reports in frame order and lists the frames that are missing or reported
 * more than once. merge_frames groups the reports by frame, through tables for narrow ranges or
 * sorting for wide ones, and both ways feed the same RangeWalk. The walk notes gaps and doubles
 * and remembers the first report of each frame; only a complete result turns those indexes into
 * paths.
 */
#include "matching/merge.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace velotrix::matching {

namespace {

// The walk over the range, fed with the reports grouped by frame in ascending order. Frames are
// carried in 64 bits so a range ending at 4294967295 stops there instead of wrapping to 0.
class RangeWalk {
public:
    RangeWalk(MergeReport& report, std::uint32_t start) : report_(report), next_(start) {}

    // Needs each frame once, ascending and inside the range. A lower frame given later would pull
    // next_ back, and frames already passed would be listed as missing.
    void group(std::uint32_t frame, std::uint32_t first_report, std::uint32_t count) {
        for (; next_ < frame; ++next_) report_.missing.push_back(static_cast<std::uint32_t>(next_));
        if (count >= 2) report_.duplicates.push_back(frame);
        firsts_.push_back(first_report);
        received_ += count;
        next_ = std::uint64_t{frame} + 1;
    }

    // Must follow the last group: it adds the missing tail and stores received, which counts
    // doubles too.
    void finish(std::uint32_t end) {
        for (; next_ <= end; ++next_) report_.missing.push_back(static_cast<std::uint32_t>(next_));
        report_.received = static_cast<std::uint32_t>(received_);
    }

    void reserve(std::size_t groups) { firsts_.reserve(groups); }
    const std::vector<std::uint32_t>& firsts() const { return firsts_; }

private:
    MergeReport& report_;
    std::uint64_t next_;
    std::uint64_t received_ = 0;
    std::vector<std::uint32_t> firsts_;  // index of the first report of each frame, in frame order
};

// A range not much wider than the report list: direct addressing, linear time.
void walk_dense(RangeWalk& walk, std::uint32_t start, std::uint32_t end, const std::vector<RenderedFrame>& frames) {
    // Widened to 64 bits because the full range holds 4294967296 frames, one more than 32 bits can
    // express.
    const std::uint64_t span = std::uint64_t{end} - start + 1;
    std::vector<std::uint32_t> first(span);
    std::vector<std::uint32_t> count(span, 0);
    std::size_t distinct = 0;
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
        std::uint32_t f = frames[i].frame;
        if (f < start || f > end) continue;
        std::uint64_t at = f - start;
        if (count[at]++ == 0) {
            first[at] = i;
            ++distinct;
        }
    }
    walk.reserve(distinct);
    for (std::uint64_t at = 0; at < span; ++at) {
        if (count[at] > 0) walk.group(static_cast<std::uint32_t>(start + at), first[at], count[at]);
    }
}

// A sparse range: sort the reports in the range by (frame, position given).
void walk_sparse(RangeWalk& walk, std::uint32_t start, std::uint32_t end, const std::vector<RenderedFrame>& frames) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
        std::uint32_t f = frames[i].frame;
        if (f >= start && f <= end) keyed.emplace_back(f, i);
    }
    // Pairs compare by frame, then by position, so each group begins with its earliest report
    // although std::sort is not stable.
    std::sort(keyed.begin(), keyed.end());
    walk.reserve(keyed.size());
    for (std::size_t i = 0; i < keyed.size();) {
        std::size_t j = i + 1;
        while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
        walk.group(keyed[i].first, keyed[i].second, static_cast<std::uint32_t>(j - i));
        i = j;
    }
}

}  // namespace

MergeReport merge_frames(std::uint32_t frameStart, std::uint32_t frameEnd, std::vector<RenderedFrame> frames) {
    MergeReport report;
    report.expected = frame_count(frameStart, frameEnd);
    // A reversed range is complete with no paths, whatever was reported. It must return here
    // because the span below would wrap to a huge number.
    if (frameEnd < frameStart) {
        report.complete = true;
        return report;
    }

    RangeWalk walk(report, frameStart);
    const std::uint64_t span = std::uint64_t{frameEnd} - frameStart + 1;
    // Keeps the tables in proportion to the reports: a million of them allow a span up to 4001024,
    // and wider ranges are sorted instead.
    if (span <= 4 * std::uint64_t{frames.size()} + 1024)
        walk_dense(walk, frameStart, frameEnd, frames);
    else
        walk_sparse(walk, frameStart, frameEnd, frames);
    walk.finish(frameEnd);

    report.complete = report.missing.empty() && report.duplicates.empty();
    if (report.complete) {
        report.orderedPaths.reserve(walk.firsts().size());
        // Each frame has exactly one report here, so no path is moved out twice. The indexes hold
        // because neither walk reorders frames.
        for (std::uint32_t i : walk.firsts()) report.orderedPaths.push_back(std::move(frames[i].path));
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
