#include "render_live/kept_jobs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace velotrix::render_live {
namespace {

namespace fs = std::filesystem;
using json::Json;

struct KeptJobsTest : ::testing::Test {
    fs::path dir =
        fs::temp_directory_path() /
        ("velotrix_kept_jobs_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
         std::to_string(::getpid()));
    fs::path file = dir / "render-jobs.json";
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static matching::SubmitInput render(std::string scene) {
        matching::SubmitInput in;
        in.apiBase = "http://127.0.0.1:1/";
        in.token = "tok-secret";
        in.scenePath = std::move(scene);
        in.engine = "CYCLES";
        in.frameStart = 1;
        in.frameEnd = 8;
        in.outDir = "/frames";
        return in;
    }
    Json on_disk() const {
        std::ifstream in(file);
        return Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    static std::vector<std::string> ids(const Json& list) {
        std::vector<std::string> out;
        for (const auto& j : list) out.push_back(j["jobId"].get<std::string>());
        return out;
    }
};

// The pages write their list whole and may not have heard of a job a submit just recorded: their
// write must not drop it. Once they list it, what they write counts, removal included.
TEST_F(KeptJobsTest, ThePagesWritesKeepAJobTheyHaveNotListedYet) {
    KeptJobs kept(file);
    ASSERT_TRUE(kept.write(R"([{"jobId":"old","state":"done"}])"));
    ASSERT_TRUE(kept.record(render("/scenes/a.blend"), "new", "a.blend"));
    ASSERT_TRUE(kept.write(R"([{"jobId":"old","state":"done"}])"));
    EXPECT_EQ(ids(on_disk()), (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(on_disk()[1]["state"], "submitting");

    ASSERT_TRUE(kept.write(R"([{"jobId":"new","state":"rendering"},{"jobId":"old","state":"done"}])"));
    ASSERT_TRUE(kept.write(R"([{"jobId":"old","state":"done"}])"));
    EXPECT_EQ(ids(on_disk()), (std::vector<std::string>{"old"}));
    EXPECT_FALSE(kept.write("{not a list"));
}

// A submit claims the unfinished job of the same render only, and only once at a time.
TEST_F(KeptJobsTest, AnUnfinishedSubmitIsFoundByItsRender) {
    {
        KeptJobs kept(file);
        ASSERT_TRUE(kept.record(render("/scenes/a.blend"), "job-a", "a.blend"));
        kept.finish("job-a", "scene upload: cut");
    }
    KeptJobs kept(file);  // as the next run of the program
    // The pages showed the cut-short submit as failed; the record still names the job to resume.
    auto listed = on_disk();
    listed[0]["state"] = "failed";
    ASSERT_TRUE(kept.write(listed.dump()));
    auto other = render("/scenes/b.blend");
    EXPECT_EQ(*kept.claim_unfinished(other), std::nullopt);
    auto frames = render("/scenes/a.blend");
    frames.frameEnd = 9;
    EXPECT_EQ(*kept.claim_unfinished(frames), std::nullopt);
    auto same = render("/scenes/a.blend");
    same.apiBase = "http://127.0.0.1:1";
    same.chunks.push_back({});  // planned again: the same render still
    EXPECT_EQ(*kept.claim_unfinished(same), "job-a");
    EXPECT_FALSE(kept.claim_unfinished(same)) << "two submits of one job at once";
    kept.finish("job-a", std::nullopt);
    EXPECT_EQ(*kept.claim_unfinished(same), std::nullopt);
    EXPECT_EQ(on_disk()[0]["state"], "rendering");
    EXPECT_EQ(on_disk()[0].contains("submit"), false);
}

// A list cut short (a power failure before the data reached the disk) or not a list is kept
// aside and reported once, never silently replaced by the next write.
TEST_F(KeptJobsTest, AnUnreadableListIsKeptAsideAndReported) {
    for (const char* text : {"", "[{\"jobId\":\"a\"", "{\"jobId\":\"a\"}"}) {
        SCOPED_TRACE(text);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(file) << text;
        KeptJobs kept(file);
        auto read = kept.read();
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find("it was kept as " + file.string() + ".unreadable-"), std::string::npos)
            << read.error();
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(dir)) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        std::ifstream in(aside[0]);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "the unreadable text was lost";
        auto again = kept.read();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, std::nullopt);
    }
}

}  // namespace
}  // namespace velotrix::render_live
