/*
 * Checks scene reading at three depths. The parser is fed hand-built marker lines, read_scene is
 * run against a shell script that plays Blender, and then against scenes made by an installed
 * Blender, where one exists. The script fixture lets a test choose the output and exit status and
 * look at the arguments that were passed. Both fixtures work through the VELOTRIX_BLENDER variable
 * of the whole process: one sets it and restores it afterwards, the other clears it.
 */
#include "render_live/scene.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>

#include "platform/process.hpp"
#include "render_live/commands.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::render_live {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so it must outlive the object; a string literal does.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // An unset variable and one set to an empty string are different states, so the optional
    // decides between putting the old value back and removing the variable.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Builds one line as the probe prints it: the marker, a tab before each field and a closing
// newline. Five fields therefore give six parts when the parser splits the line.
std::string meta(std::initializer_list<std::string_view> fields) {
    std::string line = "VELOTRIX_META";
    for (auto f : fields) line += "\t" + std::string(f);
    return line + "\n";
}

TEST(ProbeScript, IsTheThirteenLineProbe) {
    // The exact size makes any edit to the script fail here, a reminder to compare its field order
    // with the parser.
    EXPECT_EQ(probe_script.size(), 744u);
    EXPECT_EQ(std::count(probe_script.begin(), probe_script.end(), '\n'), 13);
    EXPECT_TRUE(probe_script.ends_with("len(meshes),polys,vol))\n"));
    // The doubled backslashes match a backslash followed by "t" in the script; a real tab
    // character there would not be found.
    EXPECT_NE(probe_script.find("print('VELOTRIX_META\\t%d\\t%d"), std::string_view::npos);
}

// Puts the carriage return before the last character, so the line must not be empty and should end
// in a newline, as the result of meta does.
std::string crlf(std::string line) { return line.insert(line.size() - 1, "\r"); }

// "VELOTRIX_METAX..." also begins with the marker, so it is the line that gets read.
TEST(ParseProbeOutput, FirstLineBeginningWithTheMarkerIsTheOneRead) {
    // The first line splits into a single part, fewer than the seven required, so parsing fails
    // although a good line follows.
    EXPECT_FALSE(parse_probe_output("VELOTRIX_METAX\n" + meta({"1", "2", "3", "4", "5", "CYCLES"})).has_value());
}

// One marker output and the values expected from it; pixels is compared with resolutionPx.
struct ParseCase {
    const char* name;
    std::string output;
    std::uint32_t frameStart, frameEnd, samples;
    std::uint64_t pixels;
    double complexity;
    std::uint32_t minVramMb;
    std::uint8_t minTier;
};

TEST(ParseProbeOutput, ReadsFieldsWithDefaultsAndRequirements) {
    // The base for 1,000,000 polygons, about 0.54; log10 of the count is 6.
    const double million = (6.0 - 4.0) / 3.7;
    // Many cases change one input around a 0.25 base, which a polygon count of 0 or a missing one
    // gives: adaptive off adds 0.2, a volume 0.25, noise 0.001 adds 0.15 and noise 0.1 takes 0.1
    // away. The weight cases sit exactly on the limits: 8294400 pixels are four times 2073600 and
    // 256 samples twice 128, so the weight is 8. With 100,000,000 polygons the base would be about
    // 1.08 and is capped at 0.9.
    const std::vector<ParseCase> cases = {
        {"typical", meta({"1", "250", "1920", "1080", "128", "CYCLES", "1", "0.010000", "3", "1000000", "0"}), 1, 250,
         128, 2073600, million, 8192, 1},
        {"weight 8 exactly", meta({"1", "2", "3840", "2160", "256", "CYCLES", "1", "0.010000", "1", "0", "0"}), 1, 2,
         256, 8294400, 0.25, 16384, 3},
        {"weight 3 exactly", meta({"1", "2", "3840", "2160", "96", "CYCLES", "1", "0.010000", "1", "0", "0"}), 1, 2, 96,
         8294400, 0.25, 12000, 2},
        {"zero samples count as one", meta({"1", "1", "10", "10", "0", "EEVEE"}), 1, 1, 1, 100, 0.25, 8192, 1},
        {"unparsable samples give 128", meta({"1", "1", "10", "10", "lots", "EEVEE"}), 1, 1, 128, 100, 0.25, 8192, 1},
        {"reversed range", meta({"10", "5", "10", "10", "1", "CYCLES"}), 10, 10, 1, 100, 0.25, 8192, 1},
        {"plus signs", meta({"+4", "+8", "+10", "+10", "+2", "CYCLES"}), 4, 8, 2, 100, 0.25, 8192, 1},
        {"adaptive off", meta({"1", "1", "10", "10", "1", "CYCLES", "0", "0.010000", "1", "0", "0"}), 1, 1, 1, 100,
         0.45, 8192, 1},
        {"volume", meta({"1", "1", "10", "10", "1", "CYCLES", "1", "0.010000", "1", "0", "1"}), 1, 1, 1, 100, 0.5, 8192,
         1},
        {"coarse noise", meta({"1", "1", "10", "10", "1", "CYCLES", "1", "0.100000", "1", "0", "0"}), 1, 1, 1, 100,
         0.15, 8192, 1},
        {"fine noise", meta({"1", "1", "10", "10", "1", "CYCLES", "1", "0.001000", "1", "0", "0"}), 1, 1, 1, 100, 0.4,
         8192, 1},
        {"huge mesh caps the base", meta({"1", "1", "10", "10", "1", "CYCLES", "1", "0.010000", "1", "100000000", "0"}),
         1, 1, 1, 100, 0.9, 8192, 1},
        {"everything heavy caps at one",
         meta({"1", "1", "10", "10", "1", "CYCLES", "0", "0.010000", "1", "100000000", "1"}), 1, 1, 1, 100, 1.0, 8192,
         1},
        {"small mesh floors the base", meta({"1", "1", "10", "10", "1", "CYCLES", "1", "0.010000", "1", "6", "0"}), 1,
         1, 1, 100, 0.1, 8192, 1},
        {"unparsable optional fields", meta({"1", "1", "10", "10", "1", "CYCLES", "on", "fine", "x", "-3", "yes"}), 1,
         1, 1, 100, 0.25, 8192, 1},
        {"first marker wins, CRLF, noise around",
         "Blender 3.4\r\nvelotrix_meta\t1\r\n" +
             crlf(meta({"7", "9", "4", "4", "2", "CYCLES", "1", "0.010000", "1", "0", "1"})) +
             meta({"1", "1", "1", "1", "1", "CYCLES"}),
         7, 9, 2, 16, 0.5, 8192, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parse_probe_output(c.output);
        // Must stay an ASSERT, because the lines below dereference info. It ends the whole test,
        // so later cases are not tried after a failure.
        ASSERT_TRUE(info.has_value()) << info.error();
        EXPECT_EQ(info->engine, "blender");
        EXPECT_EQ(info->frameStart, c.frameStart);
        EXPECT_EQ(info->frameEnd, c.frameEnd);
        EXPECT_EQ(info->samples, c.samples);
        EXPECT_EQ(info->resolutionPx, c.pixels);
        // Complexity comes from a logarithm and decimal sums, so it is compared with a tolerance,
        // unlike the integer fields.
        EXPECT_NEAR(info->complexity, c.complexity, 1e-9);
        EXPECT_EQ(info->minVramMb, c.minVramMb);
        EXPECT_EQ(info->minTier, c.minTier);
        // The probe prints no shots, so the list stays empty here; only the Unreal defaults fill
        // it.
        EXPECT_TRUE(info->shots.empty());
        EXPECT_EQ(info->source, "blender-parse");
        EXPECT_TRUE(info->parsed);
    }
}

TEST(ParseProbeOutput, RefusesUnusableMarkerLines) {
    // Each case breaks one of the four mandatory numbers, the part count or the marker itself.
    // 4294967296 is one more than a 32-bit value can hold. The last case shows that a bad first
    // marker line is final, even with a good one after it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no marker", "Blender 3.4\nsaved\n"},
        {"lower-case marker", "velotrix_meta\t1\t1\t1\t1\t1\tCYCLES\n"},
        {"six parts", meta({"1", "2", "3", "4", "5"})},
        {"negative first frame", meta({"-5", "2", "3", "4", "5", "CYCLES"})},
        {"space in a field", meta({"1", "2", " 3", "4", "5", "CYCLES"})},
        {"decimal width", meta({"1", "2", "3.0", "4", "5", "CYCLES"})},
        {"empty height", meta({"1", "2", "3", "", "5", "CYCLES"})},
        {"beyond u32", meta({"1", "4294967296", "3", "4", "5", "CYCLES"})},
        {"only the first marker is tried",
         meta({"a", "2", "3", "4", "5", "CYCLES"}) + meta({"1", "2", "3", "4", "5", "X"})},
    };
    for (const auto& [name, output] : cases) {
        SCOPED_TRACE(name);
        auto info = parse_probe_output(output);
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error(), "blender-parse-failed");
    }
}

// A stand-in Blender: records its arguments (NUL-separated), prints out.txt, exits with rc.txt.
class FakeBlender : public ::testing::Test {
protected:
    // The test name and process id in the path keep tests that run at the same time out of each
    // other's files, and whatever an earlier run left there is removed first.
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("fake_blender_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The script finds its folder from $0, so it works from any current directory. It rewrites
        // args on each run, so the file shows the last call only, and its absence proves that
        // nothing was started.
        write_file(dir_ / "blender",
                   "#!/bin/sh\n"
                   "d=$(dirname \"$0\")\n"
                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args\"\n"
                   "cat \"$d/out.txt\"\n"
                   "exit $(cat \"$d/rc.txt\")\n");
        // Without the execute permission the script could not be started as a program.
        fs::permissions(dir_ / "blender", fs::perms::owner_all);
        // A default answer, so a test that cares only about arguments or names need not supply
        // one.
        answer(meta({"1", "250", "1920", "1080", "128", "CYCLES", "1", "0.010000", "3", "1000000", "0"}));
        env_ = std::make_unique<ScopedEnv>("VELOTRIX_BLENDER", (dir_ / "blender").string());
    }
    void TearDown() override {
        // Restores the variable before the folder goes, so it does not point at a deleted script.
        env_.reset();
        fs::remove_all(dir_);
    }
    // Can be called again within a test: the script reads both files when it runs, so the next
    // read_scene gets the new answer.
    void answer(const std::string& out, int rc = 0) {
        write_file(dir_ / "out.txt", out);
        write_file(dir_ / "rc.txt", std::to_string(rc));
    }
    // Every argument ends in a NUL, so the search finds an end each time and empty arguments are
    // kept. The program name is not included, because "$@" leaves it out. If the script never ran,
    // the list is empty.
    std::vector<std::string> args() const {
        std::vector<std::string> all;
        std::string raw = read_file(dir_ / "args");
        for (std::size_t at = 0; at < raw.size();) {
            auto end = raw.find('\0', at);
            all.push_back(raw.substr(at, end - at));
            at = end + 1;
        }
        return all;
    }

    fs::path dir_;
    // Held by pointer so that the variable can be set in SetUp, once the folder exists, and
    // restored in TearDown.
    std::unique_ptr<ScopedEnv> env_;
};

TEST_F(FakeBlender, StartsBlenderWithTheProbeAndNamesTheFile) {
    // The space checks that the path arrives as one argument, and the upper-case extension that
    // lower-casing is used only to pick the kind, not passed on to Blender or the file name.
    auto info = read_scene("/projects/shot 1/Scene.BLEND");

    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->fileName, "Scene.BLEND");
    EXPECT_EQ(info->frameEnd, 250u);
    EXPECT_EQ(args(), (std::vector<std::string>{"-b", "/projects/shot 1/Scene.BLEND", "--python-expr",
                                                std::string(probe_script)}));
}

TEST_F(FakeBlender, RelativePathThatLooksLikeAnOptionStaysAFileName) {
    auto info = read_scene("-P.blend");

    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->fileName, "-P.blend");
    // Index 0 is "-b", so the scene path is at 1.
    EXPECT_EQ(args().at(1), "./-P.blend");
}

TEST_F(FakeBlender, ExitStatusAndOutputDecide) {
    // The marker line is good here, so the non-zero exit status alone causes the failure.
    answer(meta({"1", "2", "3", "4", "5", "CYCLES"}), 3);
    EXPECT_EQ(read_scene("a.blend").error(), "blender-parse-failed");
    answer("Blender quit\n");
    EXPECT_EQ(read_scene("a.blend").error(), "blender-parse-failed");
    answer(meta({"-5", "2", "3", "4", "5", "CYCLES"}));
    EXPECT_EQ(read_scene("a.blend").error(), "blender-parse-failed");
    // Bytes that are not valid UTF-8 on an earlier line do no harm, as the output is split and
    // searched byte by byte.
    answer("\xff\xfe garbage\n" + meta({"2", "3", "4", "5", "6", "CYCLES"}));
    EXPECT_EQ(read_scene("a.blend").value().frameStart, 2u);
}

TEST_F(FakeBlender, ExtensionDecidesTheKind) {
    // The final path component decides, so the ".blend" of a parent folder does not count.
    // "scene." has an empty extension, and the last name has one that is not valid UTF-8.
    for (const char* unsupported :
         {"scene.blend1", "scene", "scene.", "archive.blend.zip", "folder.blend/..", "scene.\xff\xfe"}) {
        SCOPED_TRACE(unsupported);
        auto info = read_scene(unsupported);
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error(), "unsupported-file");
    }
    // None of these files needs to exist: the figures are fixed and only the name comes from the
    // path.
    for (const char* unreal : {"/nowhere/Level.umap", "Hero.UASSET", "Game.uproject"}) {
        SCOPED_TRACE(unreal);
        auto info = read_scene(unreal);
        ASSERT_TRUE(info.has_value()) << info.error();
        EXPECT_EQ(info->engine, "unreal");
        EXPECT_EQ(info->source, "fallback");
        EXPECT_FALSE(info->parsed);
        EXPECT_EQ(info->fileName, fs::path(unreal).filename().string());
    }
    EXPECT_FALSE(fs::exists(dir_ / "args"));  // Blender never ran for these
}

TEST_F(FakeBlender, CommandAnswersSceneInfoJson) {
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler(1);

    auto unreal = table.call("read_scene", {{"path", "C.umap"}}, scheduler);
    ASSERT_TRUE(unreal.has_value()) << unreal.error();
    // Comparing the text rather than parsed values also pins key names, key order and number
    // formatting.
    EXPECT_EQ(json::compact(*unreal),
              R"({"engine":"unreal","frameStart":1,"frameEnd":120,"samples":128,"resolutionPx":2073600,)"
              R"("width":1920,"height":1080,"complexity":0.35,"minVramMb":8192,"minTier":1,)"
              R"("shots":[{"name":"sequence","frameStart":1,"frameEnd":120}],"fileName":"C.umap",)"
              R"("source":"fallback","parsed":false})");

    auto refused = table.call("read_scene", {{"path", "notes.txt"}}, scheduler);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "unsupported-file");
}

// Scenes built once by the real Blender for the whole suite.
class RealBlender : public ::testing::Test {
protected:
    // Runs once, because starting Blender and building scenes is slow. Without Blender dir_ stays
    // null, which SetUp reads as "skip"; a failed build is stored in setup_error_ so that each
    // test reports it.
    static void SetUpTestSuite() {
        if (!platform::find_on_path("blender")) return;
        dir_ = new fs::path(fs::path(::testing::TempDir()) / ("real_blender_scenes_" + std::to_string(::getpid())));
        fs::remove_all(*dir_);
        fs::create_directories(*dir_);
        // Writes two scenes. The grid has 250 x 400 = 100,000 faces and renders at half of 1000 x
        // 500. The second drops the grid for a cube and an empty volume, and turns adaptive
        // sampling off. The output folder is read from after "--", where Blender stops
        // interpreting arguments.
        write_file(*dir_ / "make.py", R"(import bpy, bmesh, sys
out = sys.argv[sys.argv.index('--') + 1]
s = bpy.context.scene
for o in list(s.objects):
    bpy.data.objects.remove(o, do_unlink=True)
me = bpy.data.meshes.new('grid')
bm = bmesh.new()
bmesh.ops.create_grid(bm, x_segments=250, y_segments=400, size=1.0)
bm.to_mesh(me)
bm.free()
s.collection.objects.link(bpy.data.objects.new('grid', me))
s.render.engine = 'CYCLES'
s.frame_start = 3
s.frame_end = 42
s.render.resolution_x = 1000
s.render.resolution_y = 500
s.render.resolution_percentage = 50
s.cycles.samples = 64
s.cycles.use_adaptive_sampling = True
s.cycles.adaptive_threshold = 0.01
s.cycles.use_denoising = False
bpy.ops.wm.save_as_mainfile(filepath=out + '/grid.blend', compress=True)
for o in list(s.objects):
    bpy.data.objects.remove(o, do_unlink=True)
bpy.ops.mesh.primitive_cube_add()
s.collection.objects.link(bpy.data.objects.new('fog', bpy.data.volumes.new('fog')))
s.frame_start = 1
s.frame_end = 1
s.render.resolution_x = 3840
s.render.resolution_y = 2160
s.render.resolution_percentage = 100
s.cycles.samples = 4096
s.cycles.use_adaptive_sampling = False
bpy.ops.wm.save_as_mainfile(filepath=out + '/fog.blend', compress=True)
)");
        platform::ProcessOptions make;
        // Factory settings keep the user's own preferences and startup file from changing the
        // scenes.
        make.argv = {"blender", "-b",          "--factory-startup", "--python", (*dir_ / "make.py").string(),
                     "--",      dir_->string()};
        auto done = platform::run(make);
        if (!done || !done->status.success()) {
            setup_error_ = new std::string(done ? done->out + done->err : done.error());
            return;
        }
        std::error_code ec;
        // The same scene under an upper-case extension. With an error_code the copy reports
        // failure instead of throwing.
        fs::copy_file(*dir_ / "grid.blend", *dir_ / "Copy.BLEND", ec);
        if (ec) setup_error_ = new std::string(ec.message());
        write_file(*dir_ / "broken.blend", "not a blend file");
    }
    // Nothing to remove if setup stopped before creating the folder. The pointers are nulled so
    // that a repeated run of the suite starts afresh.
    static void TearDownTestSuite() {
        if (!dir_) return;
        fs::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
        delete setup_error_;
        setup_error_ = nullptr;
    }
    // A missing Blender skips the test, but a Blender that could not build the scenes fails it.
    // The variable is cleared so that a configured path cannot replace the Blender that built
    // them.
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "Blender is not installed";
        if (setup_error_) FAIL() << "Blender could not build the test scenes: " << *setup_error_;
        ::unsetenv("VELOTRIX_BLENDER");
    }

    // Static because googletest creates a new fixture object for every test, while the scenes are
    // shared by all of them.
    static fs::path* dir_;
    static std::string* setup_error_;
};

fs::path* RealBlender::dir_ = nullptr;
std::string* RealBlender::setup_error_ = nullptr;

TEST_F(RealBlender, ReadsFramesResolutionSamplesAndPolygons) {
    for (const char* name : {"grid.blend", "Copy.BLEND"}) {
        SCOPED_TRACE(name);
        auto info = read_scene((*dir_ / name).string());
        ASSERT_TRUE(info.has_value()) << info.error();
        EXPECT_EQ(info->engine, "blender");
        EXPECT_EQ(info->frameStart, 3u);
        EXPECT_EQ(info->frameEnd, 42u);
        EXPECT_EQ(info->width, 500u);
        EXPECT_EQ(info->height, 250u);
        // 500 x 250 pixels. With 64 samples the weight is about 0.03, which gives the lowest
        // memory and tier below.
        EXPECT_EQ(info->resolutionPx, 125000u);
        EXPECT_EQ(info->samples, 64u);
        EXPECT_NEAR(info->complexity, (5.0 - 4.0) / 3.7, 1e-9);  // 100,000 polygons, adaptive at 0.01
        EXPECT_EQ(info->minVramMb, 8192u);
        EXPECT_EQ(info->minTier, 1);
        EXPECT_EQ(info->fileName, name);
        EXPECT_TRUE(info->parsed);
    }
}

TEST_F(RealBlender, VolumeWithoutAdaptiveSamplingAtUhd) {
    auto info = read_scene((*dir_ / "fog.blend").string());

    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->frameStart, 1u);
    EXPECT_EQ(info->frameEnd, 1u);
    EXPECT_EQ(info->width, 3840u);
    EXPECT_EQ(info->height, 2160u);
    EXPECT_EQ(info->samples, 4096u);
    EXPECT_NEAR(info->complexity, 0.25 + 0.1 + 0.2, 1e-9);  // volume, six-face cube, adaptive off
    // Four times the pixels of 1920 x 1080 and 32 times 128 samples give a weight of 128, far
    // above the limit of 8.
    EXPECT_EQ(info->minVramMb, 16384u);
    EXPECT_EQ(info->minTier, 3);
}

TEST_F(RealBlender, FileBlenderCannotOpenFailsToParse) {
    // A damaged file and a missing one give the same error, as read_scene does not check for the
    // file itself.
    for (const char* name : {"broken.blend", "absent.blend"}) {
        SCOPED_TRACE(name);
        auto info = read_scene((*dir_ / name).string());
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error(), "blender-parse-failed");
    }
}

}  // namespace
}  // namespace velotrix::render_live
