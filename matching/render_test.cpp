/*
 * Pins down the JSON contract of the render records and the arithmetic derived from them. Decoding
 * tests start from a valid document, damage it and compare the complete error text, so a change of
 * wording in the shared reader fails here too. Encoding tests compare member order or dumped text.
 * The rest check tier limits, frame counts, file names and the step from JobInput to RenderJob at
 * their boundary values.
 */
#include "matching/render.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velotrix::matching {
namespace {

// A valid job with just the required members; complexity, shots, apiBase and token are left out on
// purpose so that the defaults can be tested. Tests that need a broken job alter a copy.
Json job_json() {
    return Json::parse(R"({"engine":"blender","frameStart":1,"frameEnd":120,"samples":64,"resolutionPx":2073600,
        "minVramMb":8000,"minTier":2,"deadlineSecsFromNow":3600,"budgetTotal":25.5})");
}

// Returns the keys in the order the object iterates them, which is what lets the wire order be
// compared.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

TEST(JobInputDecode, OptionalMembersTakeTheirDefaults) {
    auto in = JobInput::from_json(job_json());
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ(in->complexity, 0.35);
    EXPECT_TRUE(in->shots.empty());
    EXPECT_EQ(in->apiBase, "");
    EXPECT_EQ(in->token, "");
    EXPECT_EQ(in->budgetTotal, 25.5);
    EXPECT_EQ(in->minTier, 2);
}

struct DecodeFailure {
    const char* label;
    const char* key;
    Json value;  // null Json = remove the key
    // Decides between erasing the key and overwriting it. A null value cannot serve as that
    // signal, because a member explicitly set to null is a case of its own, as with complexity and
    // token.
    bool remove;
    std::string error;
};

TEST(JobInputDecode, RejectsBadMembersWithTheReaderText) {
    // Both sides of a numeric failure are covered: a whole number outside the target range is an
    // "invalid value", while a fraction, text or null is an "invalid type".
    const std::vector<DecodeFailure> cases = {
        {"missing budget", "budgetTotal", nullptr, true, "missing field `budgetTotal`"},
        {"missing engine", "engine", nullptr, true, "missing field `engine`"},
        {"tier not a u8", "minTier", 300, false, "invalid value: integer `300`, expected u8"},
        {"negative frame", "frameStart", -1, false, "invalid value: integer `-1`, expected u32"},
        {"fractional frame", "frameEnd", 1.5, false, "invalid type: floating point `1.5`, expected u32"},
        {"frame beyond u32", "frameEnd", 4294967296ULL, false, "invalid value: integer `4294967296`, expected u32"},
        {"negative deadline", "deadlineSecsFromNow", -5, false, "invalid value: integer `-5`, expected u64"},
        {"null default member", "complexity", nullptr, false, "invalid type: null, expected f64"},
        {"null token", "token", nullptr, false, "invalid type: null, expected a string"},
        {"budget as text", "budgetTotal", "8", false, "invalid type: string \"8\", expected f64"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that an earlier fault cannot hide the one under test.
        Json j = job_json();
        if (c.remove)
            j.erase(c.key);
        else
            j[c.key] = c.value;
        auto in = JobInput::from_json(j);
        ASSERT_FALSE(in) << c.label;
        EXPECT_EQ(in.error(), c.error) << c.label;
    }
}

TEST(JobInputDecode, BadValueIsReportedBeforeAMissingMemberAndInObjectOrder) {
    // Three things are wrong here: samples is text, frameStart is negative, and several required
    // members are missing. In wire order frameStart would be met before samples, so getting the
    // samples error shows that the object's own order decides.
    Json j = Json::parse(R"({"samples":"x","engine":"blender","frameStart":-1})");
    auto in = JobInput::from_json(j);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error(), "invalid type: string \"x\", expected u32");

    auto not_object = JobInput::from_json(Json("text"));
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error(), "invalid type: string \"text\", expected struct JobInput");
}

TEST(RenderJobDerive, CapsTierAndOnlyLowerCaseUnrealSplitsByShots) {
    struct Case {
        const char* engine;
        std::uint8_t minTier;
        std::uint8_t tier;
        bool byShots;
    };
    // The tiers cover a value above the cap, one exactly on it and two below, and the engines
    // differ in letter case.
    const Case cases[] = {
        {"unreal", 9, 4, true}, {"Unreal", 4, 4, false}, {"blender", 3, 3, false}, {"UNREAL", 0, 0, false}};
    for (const auto& c : cases) {
        auto in = JobInput::from_json(job_json());
        ASSERT_TRUE(in);
        // Changed after decoding, so that each case varies only the engine and the tier while id
        // and deadline stay constant. The expected deadline is 1700000000 plus the 3600 seconds
        // from job_json.
        in->engine = c.engine;
        in->minTier = c.minTier;
        RenderJob job = RenderJob::from_input(*in, 1700000000);
        EXPECT_EQ(job.minTier, c.tier) << c.engine;
        EXPECT_EQ(job.byShots, c.byShots) << c.engine;
        EXPECT_EQ(job.id, "job-1700000000");
        EXPECT_EQ(job.deadline, 1700003600u);
    }
}

TEST(RenderJobDerive, FarDeadlineSaturatesInsteadOfWrappingIntoThePast) {
    auto in = JobInput::from_json(job_json());
    ASSERT_TRUE(in);
    // Plain addition would wrap this to 1699999999, one second before `now`.
    in->deadlineSecsFromNow = UINT64_MAX;
    EXPECT_EQ(RenderJob::from_input(*in, 1700000000).deadline, UINT64_MAX);
}

TEST(SellerTier, BoundariesOfEachTier) {
    // Holds the lowest and highest benchmark around every threshold, plus a value beyond the
    // signed 32-bit range, which a signed comparison would take for negative.
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {{0, 0},  {24, 0}, {25, 1}, {44, 1}, {45, 2},
                                                            {64, 2}, {65, 3}, {84, 3}, {85, 4}, {4000000000u, 4}};
    for (auto [benchmark, tier] : cases) EXPECT_EQ(seller_tier(benchmark), tier) << benchmark;
}

TEST(FrameCount, ThirtyTwoBitRule) {
    struct Case {
        std::uint32_t start, end, count;
    };
    // Starting at 0, the full range has 4294967296 frames, one more than 32 bits can hold, hence
    // 0. Starting at 1 it just fits.
    const Case cases[] = {{1, 120, 120}, {5, 5, 1}, {10, 5, 1}, {0, 4294967295u, 0}, {1, 4294967295u, 4294967295u}};
    for (const auto& c : cases) EXPECT_EQ(frame_count(c.start, c.end), c.count) << c.start << "-" << c.end;
}

// 9999 is the last number that fills the padding width exactly; 12345 must come through
// untruncated.
TEST(FrameFileName, PadsToFourDigitsAndKeepsLongerNumbers) {
    EXPECT_EQ(frame_file_name(0), "frame_0000.png");
    EXPECT_EQ(frame_file_name(41), "frame_0041.png");
    EXPECT_EQ(frame_file_name(9999), "frame_9999.png");
    EXPECT_EQ(frame_file_name(12345), "frame_12345.png");
}

TEST(PlanChunkDecode, NullAndAbsentSellerBothMeanNone) {
    Json j = Json::parse(
        R"({"chunkId":"job-1-c0","unitStart":1,"unitEnd":40,"buyerCost":1.5,"sellerEarnings":1,"estSeconds":9})");
    auto absent = PlanChunk::from_json(j);
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->sellerId);
    j["sellerId"] = nullptr;
    auto null = PlanChunk::from_json(j);
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->sellerId);
    // The sellerId member stays in the output as null. The costs and times given as whole numbers
    // come back as 1.0 and 9.0, because the record holds them as doubles.
    EXPECT_EQ(
        null->to_json().dump(),
        R"({"chunkId":"job-1-c0","unitStart":1,"unitEnd":40,"sellerId":null,"buyerCost":1.5,"sellerEarnings":1.0,"estSeconds":9.0})");
    // Being nullable does not loosen the type: a number is still refused, and the error asks for a
    // string.
    j["sellerId"] = 7;
    auto bad = PlanChunk::from_json(j);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid type: integer `7`, expected a string");
}

TEST(RecordShapes, MembersAreWrittenInWireOrder) {
    SceneInfo scene;
    scene.engine = "blender";
    scene.shots = {{"intro", 1, 10}};
    EXPECT_EQ(
        keys_of(scene.to_json()),
        (std::vector<std::string>{"engine", "frameStart", "frameEnd", "samples", "resolutionPx", "width", "height",
                                  "complexity", "minVramMb", "minTier", "shots", "fileName", "source", "parsed"}));
    // The nested list follows its own record's order too.
    EXPECT_EQ(scene.to_json()["shots"].dump(), R"([{"name":"intro","frameStart":1,"frameEnd":10}])");

    // The members are shuffled and one is unknown. The output below must be back in wire order
    // with the unknown one gone.
    Json assignment = Json::parse(
        R"({"dispatchToken":"dt","unitEnd":80,"unitStart":41,"chunkId":"job-1-c1","chunkSk":"0001","jobId":"job-1","extra":true})");
    auto a = ChunkAssignment::from_json(assignment);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(
        a->to_json().dump(),
        R"({"jobId":"job-1","chunkSk":"0001","chunkId":"job-1-c1","unitStart":41,"unitEnd":80,"dispatchToken":"dt"})");
    assignment.erase("dispatchToken");
    EXPECT_EQ(ChunkAssignment::from_json(assignment).error(), "missing field `dispatchToken`");
}

TEST(RecordDecode, SubmitInputAndSellerListRoundTrip) {
    Json submit = Json::parse(R"({"apiBase":"http://x","token":"t","scenePath":"/tmp/a.blend","engine":"blender",
        "frameStart":1,"frameEnd":2,"chunks":[{"chunkId":"c","unitStart":1,"unitEnd":2,"sellerId":"s","buyerCost":0.5,
        "sellerEarnings":0.25,"estSeconds":3}],"quoteTotal":0.5})");
    auto in = SubmitInput::from_json(submit);
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ(in->chunks.at(0).sellerId, "s");
    // Compared with its own encoding rather than with `submit`, since the input has no outDir
    // while the encoder writes it as null.
    EXPECT_EQ(SubmitInput::from_json(in->to_json())->to_json(), in->to_json());
    submit.erase("quoteTotal");
    EXPECT_EQ(SubmitInput::from_json(submit).error(), "missing field `quoteTotal`");

    Json sellers = Json::parse(R"({"sellers":[{"id":"s1","gpuName":"NVIDIA GeForce RTX 4090","vendor":"nvidia",
        "benchmark":100,"vramMb":24576,"reputation":0.9,"freeSlots":0}]})");
    auto list = AvailableResponse::from_json(sellers);
    ASSERT_TRUE(list) << list.error();
    // Every member is present in this document, so the output can be compared with the input
    // directly.
    EXPECT_EQ(list->to_json(), sellers);
    // A fault inside a list element surfaces with the same text as a top-level one, without an
    // index or path.
    sellers["sellers"][0]["benchmark"] = -3;
    EXPECT_EQ(AvailableResponse::from_json(sellers).error(), "invalid value: integer `-3`, expected u32");
    EXPECT_EQ(AvailableResponse::from_json(Json::object()).error(), "missing field `sellers`");
}

TEST(RecordDecode, RenderedFrameNeedsAllThreeMembers) {
    // The largest 32-bit frame number must still decode.
    EXPECT_TRUE(RenderedFrame::from_json(Json::parse(R"({"frame":4294967295,"path":"p","chunkId":"c"})")));
    EXPECT_EQ(RenderedFrame::from_json(Json::parse(R"({"frame":1,"path":"p"})")).error(), "missing field `chunkId`");
    // A whole value written as 1.0 is a floating point number to the reader and is refused for an
    // integer member.
    EXPECT_EQ(RenderedFrame::from_json(Json::parse(R"({"frame":1.0,"path":"p","chunkId":"c"})")).error(),
              "invalid type: floating point `1.0`, expected u32");
}

}  // namespace
}  // namespace velotrix::matching
