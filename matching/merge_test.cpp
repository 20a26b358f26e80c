/*
 * Checks merge_frames on small worked examples, on both ways of grouping reports and on a large
 * shuffle-free list in reverse order. The examples compare the whole JSON text, so member order
 * and the empty lists are covered along with the values.
 */
#include "matching/merge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velotrix::matching {
namespace {

// The third member is a fixed filler, since merging uses only the frame and the path.
std::vector<RenderedFrame> reports(const std::vector<std::pair<std::uint32_t, std::string>>& list) {
    std::vector<RenderedFrame> out;
    for (const auto& [frame, path] : list) out.push_back({frame, path, "c"});
    return out;
}

TEST(Merge, WorkedExamples) {
    struct Case {
        const char* label;
        std::uint32_t start, end;
        std::vector<std::pair<std::uint32_t, std::string>> frames;
        std::string expected;
    };
    // Spans here are at most three frames, so the rows that get as far as grouping use the tables.
    // Received counts only reports inside the range, doubles included: four for the doubled frame
    // 2, none for frames 0 and 4 around 1 to 3. The reversed row expects one frame yet receives
    // none and is still complete.
    const std::vector<Case> cases = {
        {"out of order, complete",
         1,
         3,
         {{3, "c"}, {1, "a"}, {2, "b"}},
         R"({"complete":true,"orderedPaths":["a","b","c"],"missing":[],"duplicates":[],"expected":3,"received":3})"},
        {"a double",
         1,
         3,
         {{1, "a"}, {2, "b"}, {2, "b2"}, {3, "c"}},
         R"({"complete":false,"orderedPaths":[],"missing":[],"duplicates":[2],"expected":3,"received":4})"},
        {"a gap",
         1,
         3,
         {{1, "a"}, {3, "c"}},
         R"({"complete":false,"orderedPaths":[],"missing":[2],"duplicates":[],"expected":3,"received":2})"},
        {"only outside the range",
         1,
         3,
         {{0, "z"}, {4, "d"}},
         R"({"complete":false,"orderedPaths":[],"missing":[1,2,3],"duplicates":[],"expected":3,"received":0})"},
        {"single frame",
         5,
         5,
         {{5, "e"}},
         R"({"complete":true,"orderedPaths":["e"],"missing":[],"duplicates":[],"expected":1,"received":1})"},
        {"reversed range",
         10,
         5,
         {{5, "e"}, {10, "j"}},
         R"({"complete":true,"orderedPaths":[],"missing":[],"duplicates":[],"expected":1,"received":0})"},
        {"no reports",
         7,
         9,
         {},
         R"({"complete":false,"orderedPaths":[],"missing":[7,8,9],"duplicates":[],"expected":3,"received":0})"},
        {"range ends at the last frame",
         4294967293u,
         4294967295u,
         {{4294967295u, "last"}, {0, "zero"}},
         R"({"complete":false,"orderedPaths":[],"missing":[4294967293,4294967294],"duplicates":[],"expected":3,"received":1})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merge_frames(c.start, c.end, reports(c.frames)).to_json().dump(), c.expected) << c.label;
}

TEST(Merge, FirstReportOfAFrameWinsInBothGroupings) {
    // A dense range is grouped by direct addressing, a sparse one by sorting: both keep the first report.
    auto dense = merge_frames(1, 2, reports({{2, "b-first"}, {1, "a"}, {2, "b-second"}}));
    EXPECT_EQ(dense.duplicates, (std::vector<std::uint32_t>{2}));
    // The span of 5001 exceeds 4 * 4 + 1024 = 1040, so these four reports are sorted. Frame 9000
    // is outside and not counted, which leaves received at 3, and only frames 1 and 4000 are
    // present, hence 5001 - 2 missing.
    auto sparse = merge_frames(0, 5000, reports({{4000, "late-first"}, {1, "a"}, {4000, "late-second"}, {9000, "x"}}));
    EXPECT_EQ(sparse.received, 3u);
    EXPECT_EQ(sparse.expected, 5001u);
    EXPECT_EQ(sparse.duplicates, (std::vector<std::uint32_t>{4000}));
    EXPECT_EQ(sparse.missing.size(), 5001u - 2);
    EXPECT_EQ(sparse.missing.front(), 0u);
    EXPECT_EQ(sparse.missing.back(), 5000u);

    // Two reports cover the last two 32-bit frames, given in reverse; the paths must come out by
    // frame number.
    auto complete_sparse = merge_frames(4294967294u, 4294967295u, reports({{4294967295u, "y"}, {4294967294u, "x"}}));
    EXPECT_TRUE(complete_sparse.complete);
    EXPECT_EQ(complete_sparse.orderedPaths, (std::vector<std::string>{"x", "y"}));
}

TEST(Merge, ManyReportsComplete) {
    std::vector<RenderedFrame> frames;
    // Counting down hands the reports over in fully reversed order, and the loop ends when f
    // reaches 0, before the unsigned value could wrap.
    for (std::uint32_t f = 100000; f >= 1; --f) frames.push_back({f, frame_file_name(f), "c"});
    auto report = merge_frames(1, 100000, frames);
    ASSERT_TRUE(report.complete);
    ASSERT_EQ(report.orderedPaths.size(), 100000u);
    EXPECT_EQ(report.orderedPaths.front(), "frame_0001.png");
    // The number is padded to at least four digits and grows beyond that. As text this name would
    // sort before "frame_9999.png", so its place at the end shows that frames are ordered by
    // number.
    EXPECT_EQ(report.orderedPaths.back(), "frame_100000.png");
}

}  // namespace
}  // namespace velotrix::matching
