// The render road with a Windows user's paths: the backslashed paths every Windows dialog gives, in
// folders named in Cyrillic and Chinese. A narrow std::filesystem::path reads the ANSI code page
// there, so each of these steps once lost the file or wrote the frames somewhere else.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/sysinfo.hpp"
#include "render_live/jobs.hpp"
#include "render_live/loopback_market.hpp"
#include "render_live/scene.hpp"
#include "render_planning/commands.hpp"
#include "seller/chunk.hpp"

namespace velotrix::render_live {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class WindowsRenderRoad : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / (L"velotrix-road-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(root_);
        scenes_ = root_ / L"Projects" / L"сцена-场景";
        fs::create_directories(scenes_);
        blender_ = root_ / L"blender.exe";
        fs::copy_file(VELOTRIX_FAKE_TOOL, blender_);
        _wputenv_s(L"VELOTRIX_BLENDER", blender_.wstring().c_str());
    }
    void TearDown() override {
        _wputenv_s(L"VELOTRIX_BLENDER", L"");
        _wputenv_s(L"VELOTRIX_FAKE_TOUCH", L"");
        _wputenv_s(L"VELOTRIX_DEV_UNSANDBOXED_RENDER", L"");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_;
    fs::path scenes_;
    fs::path blender_;
};

TEST_F(WindowsRenderRoad, ReadPlanSubmitFinalizeAndRenderWithBackslashPathsInUnicodeFolders) {
    const fs::path scene = scenes_ / L"tiny.blend";
    const std::string scene_bytes = "BLENDER-v300 scene bytes";
    write(scene, scene_bytes);
    const std::string scene_text = platform::path_text(scene);
    ASSERT_NE(scene_text.find("\\Projects\\сцена-场景\\tiny.blend"), std::string::npos) << scene_text;

    // Read: Blender gets the path as the user gave it, and the name is cut at the backslash.
    write(fs::path(blender_).replace_extension(L".args"),
          "-b " + scene_text + " --python-expr " + std::string(probe_script));
    write(fs::path(blender_).replace_extension(L".out"),
          "VELOTRIX_META\t1\t4\t64\t48\t16\tCYCLES\t1\t0.010000\t1\t6\t0\n");
    auto info = read_scene(scene_text);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->fileName, "tiny.blend");
    EXPECT_EQ(info->frameEnd, 4u);
    fs::remove(fs::path(blender_).replace_extension(L".args"));

    // Plan, against a marketplace offering no seller: the chunks are priced all the same.
    testing::LoopbackMarket market;
    matching::JobInput job;
    job.engine = "blender";
    job.frameStart = 1;
    job.frameEnd = 4;
    job.samples = info->samples;
    job.resolutionPx = info->resolutionPx;
    job.minVramMb = info->minVramMb;
    job.minTier = info->minTier;
    job.deadlineSecsFromNow = 3600;
    job.apiBase = market.base();
    job.token = "t";
    auto plan = render_planning::plan_job_command(job);
    ASSERT_FALSE(plan.chunks.empty());

    // Submit: the scene travels from its Unicode folder under the name the user sees.
    matching::SubmitInput input;
    input.apiBase = market.base();
    input.token = "t";
    input.scenePath = scene_text;
    input.engine = "blender";
    input.frameStart = 1;
    input.frameEnd = 4;
    for (const auto& c : plan.chunks)
        input.chunks.push_back(
            {c.chunkId, c.frameStart, c.frameEnd, c.sellerId, c.buyerCost, c.sellerEarnings, c.estSeconds});
    auto submitted = submit_render_job_cmd(input);
    ASSERT_TRUE(submitted.ok) << submitted.error.value_or("");
    EXPECT_EQ(market.object("job-1/tiny.blend"), scene_bytes);
    for (const auto& request : market.requests()) {
        if (request.method == "POST" && request.target == "/jobs") {
            EXPECT_EQ(Json::parse(request.body)["sceneName"], "tiny.blend");
        }
    }

    // A seller whose work folder lies in a Unicode folder renders a chunk of it (Blender stands in
    // for itself: it leaves one frame behind) and uploads the frame.
    const fs::path work = root_ / L"работа-工作";
    const fs::path frame_out = work / L"job-1.0000" / L"out" / L"frame_0001.png";
    _wputenv_s(L"VELOTRIX_FAKE_TOUCH", frame_out.wstring().c_str());
    // No Docker engine under Wine, and hosting is refused without a sandbox: the developer setting
    // lets the stand-in Blender render here, which is all this test needs of the renderer.
    _wputenv_s(L"VELOTRIX_DEV_UNSANDBOXED_RENDER", L"1");
    matching::ChunkAssignment assignment{"job-1", "0000", "c0", 1, 1, "dispatch"};
    auto chunk =
        seller::process_chunk_cmd(market.base(), "t", assignment, platform::path_text(work) + "\\", "tiny.blend");
    EXPECT_TRUE(chunk.ok) << chunk.error.value_or("");
    EXPECT_EQ(market.object("job-1/frame_0001.png"), "done");
    EXPECT_FALSE(fs::exists(work / L"job-1.0000"));

    // Finalize: into a new folder and into one the picker chose, both named in Cyrillic and Chinese.
    const std::string frame(400, 'p');
    for (int f = 1; f <= 4; ++f) market.put_object("job-1/frame_000" + std::to_string(f) + ".png", frame);
    const fs::path renders = root_ / L"Renders";
    for (const fs::path& out : {renders / L"кадры-帧", renders / L"выбрано-选择"}) {
        if (out.filename() == L"выбрано-选择") fs::create_directories(out);
        auto report = finalize_render_job_cmd(market.base(), "t", "job-1", 1, 4, platform::path_text(out));
        EXPECT_TRUE(report.ok);
        EXPECT_EQ(report.framesDownloaded, 4u);
        EXPECT_EQ(report.outDir, platform::path_text(out));
        for (int f = 1; f <= 4; ++f) EXPECT_EQ(read(out / (L"frame_000" + std::to_wstring(f) + L".png")), frame) << f;
    }
    // Nothing landed beside them under a name of mangled characters.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(renders)) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(WindowsPathNames, CutAtEitherSeparator) {
    EXPECT_EQ(platform::last_path_component("D:\\Projects\\shot\\tiny.blend"), "tiny.blend");
    EXPECT_EQ(platform::last_path_component("D:/Projects\\shot/tiny.blend"), "tiny.blend");
    EXPECT_EQ(platform::last_path_component("D:\\Projects\\shot\\"), "shot");
    EXPECT_EQ(platform::last_path_component("D:\\"), "");
    EXPECT_EQ(platform::last_path_component("D:"), "");
    auto level = read_scene("D:\\Unreal\\сцена\\Level.UMAP");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->fileName, "Level.UMAP");
}

}  // namespace
}  // namespace velotrix::render_live
