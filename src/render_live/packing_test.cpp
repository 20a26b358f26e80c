// A scene's external files with the real Blender: listed without touching the user's file, packed
// into the copy that is submitted, and rendered by a seller that has none of them.
#include "render_live/packing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/process.hpp"
#include "render_live/jobs.hpp"
#include "render_live/loopback_market.hpp"
#include "seller/chunk.hpp"
#include "seller/render.hpp"

namespace velotrix::render_live {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are on disk before Blender
// or another reader opens the file.
void write_file(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 24 × 16 Cycles frame of a plane showing a red and blue texture through an emission shader, so a
// texture that is not found (Blender's pink) changes every pixel.
constexpr const char* make_scene = R"PY(import bpy, sys
scene_path, tex_path, lib_path, missing_path = sys.argv[sys.argv.index('--') + 1:]
bpy.ops.wm.read_factory_settings(use_empty=True)
img = bpy.data.images.new('painted', 4, 4)
img.pixels = [v for y in range(4) for x in range(4) for v in ((1, 0, 0, 1) if x < 2 else (0, 0.2, 1, 1))]
img.filepath_raw = tex_path
img.file_format = 'PNG'
img.save()
bpy.data.images.remove(img)
s = bpy.context.scene
s.render.engine = 'CYCLES'
s.cycles.samples = 1
s.cycles.device = 'CPU'
s.cycles.use_denoising = False
s.render.resolution_x = 24
s.render.resolution_y = 16
s.render.resolution_percentage = 100
s.view_settings.view_transform = 'Standard'
s.frame_start = 1
s.frame_end = 1
mesh = bpy.data.meshes.new('plane')
mesh.from_pydata([(-2, -2, 0), (2, -2, 0), (2, 2, 0), (-2, 2, 0)], [], [(0, 1, 2, 3)])
uv = mesh.uv_layers.new()
for i, co in enumerate([(0, 0), (1, 0), (1, 1), (0, 1)]):
    uv.data[i].uv = co
plane = bpy.data.objects.new('plane', mesh)
s.collection.objects.link(plane)
mat = bpy.data.materials.new('m')
mat.use_nodes = True
nt = mat.node_tree
nt.nodes.clear()
tex = nt.nodes.new('ShaderNodeTexImage')
tex.image = bpy.data.images.load(tex_path)
tex.interpolation = 'Closest'
em = nt.nodes.new('ShaderNodeEmission')
out = nt.nodes.new('ShaderNodeOutputMaterial')
nt.links.new(tex.outputs['Color'], em.inputs['Color'])
nt.links.new(em.outputs[0], out.inputs['Surface'])
mesh.materials.append(mat)
cam = bpy.data.objects.new('cam', bpy.data.cameras.new('cam'))
cam.data.type = 'ORTHO'
cam.data.ortho_scale = 2
cam.location = (0, 0, 5)
s.collection.objects.link(cam)
s.camera = cam
if lib_path != '-':
    prop = bpy.data.meshes.new('prop')
    bpy.data.libraries.write(lib_path, {prop})
    bpy.data.meshes.remove(prop)
    with bpy.data.libraries.load(lib_path, link=True) as (src, dst):
        dst.meshes = ['prop']
    s.collection.objects.link(bpy.data.objects.new('prop', dst.meshes[0]))
if missing_path != '-':
    gone = bpy.data.images.new('gone', 1, 1)
    gone.source = 'FILE'
    gone.filepath = missing_path
    gone.use_fake_user = True
bpy.ops.wm.save_as_mainfile(filepath=scene_path)
)PY";

// Sizes are compared first because zip stops at the shorter list. The tolerance only absorbs float
// noise: one level of an 8-bit channel is about 0.0039, far above 1e-6, so a single changed level
// counts as different.
constexpr const char* same_pixels = R"PY(import bpy, sys
a, b = [bpy.data.images.load(p) for p in sys.argv[sys.argv.index('--') + 1:]]
pa, pb = list(a.pixels), list(b.pixels)
same = tuple(a.size) == tuple(b.size) and all(abs(x - y) < 1e-6 for x, y in zip(pa, pb))
print('VELOTRIX_SAME' if same else 'VELOTRIX_DIFFERENT')
)PY";

// Gives each test a fresh folder with the scene under "shot" and what it points at under "assets".
// Keeping them apart lets a test take the assets away by renaming one folder, and lets it check
// that nothing new appeared beside the scene.
class PackingWithBlender : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns before dir_ is set. TearDown still runs, and removing an empty path does
        // nothing.
        if (!platform::find_on_path("blender")) GTEST_SKIP() << "Blender is not installed";
        ::unsetenv("VELOTRIX_BLENDER");
        // The test's name and the process id keep tests that run at the same time out of each
        // other's folders.
        dir_ = fs::path(::testing::TempDir()) /
               ("packing_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid()));
        // Process ids are reused, so an earlier run that was cut short may have left a folder of
        // this name.
        fs::remove_all(dir_);
        // The scene in a folder of its own; its texture and library elsewhere, by absolute path.
        fs::create_directories(dir_ / "shot");
        fs::create_directories(dir_ / "assets");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Builds the scene with real Blender and returns its path. Passing "-" for library or missing
    // leaves that part out; otherwise library is a path the script writes a .blend to and links
    // from, and missing is a path an image points at without the file being created.
    fs::path make(const std::string& library, const std::string& missing) {
        fs::path scene = dir_ / "shot" / "shot.blend";
        // The script unpacks exactly four values after "--", so their number and order must match
        // its second line.
        blender({"--factory-startup", "--python-expr", make_scene, "--", scene.string(),
                 (dir_ / "assets" / "painted.png").string(), library, missing});
        EXPECT_TRUE(fs::exists(scene));
        return scene;
    }
    // Runs Blender and returns its standard output. A failure is recorded with EXPECT, since
    // ASSERT cannot be used in a function that returns a value, so callers go on with whatever
    // output there is, or an empty string if Blender did not start.
    std::string blender(std::vector<std::string> args) {
        platform::ProcessOptions options;
        options.argv = {"blender", "-b"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        auto done = platform::run(options);
        EXPECT_TRUE(done && done->status.success()) << (done ? done->out + done->err : done.error());
        return done ? done->out : "";
    }
    bool same_frames(const fs::path& a, const fs::path& b) {
        auto out = blender({"--factory-startup", "--python-expr", same_pixels, "--", a.string(), b.string()});
        const bool same = out.find("VELOTRIX_SAME") != std::string::npos;
        // One of the two markers must be there. Otherwise a comparison script that broke would
        // return false and pass for "different", which is the very answer the as-is case expects.
        EXPECT_TRUE(same || out.find("VELOTRIX_DIFFERENT") != std::string::npos) << out;
        return same;
    }

    fs::path dir_;
};

TEST_F(PackingWithBlender, ListsWhatTheSceneNeedsWithoutChangingIt) {
    // One texture that exists, one linked library and one image whose file was never written, so
    // the list covers both present and absent files.
    fs::path scene = make((dir_ / "assets" / "props.blend").string(), (dir_ / "assets" / "gone.png").string());
    const std::string before = read_file(scene);
    const auto listed_at = fs::last_write_time(scene);

    auto files = list_scene_files(scene.string());
    ASSERT_TRUE(files.ok) << files.error.value_or("");
    // The pointer leads into files.files, which must not change while the results are in use.
    auto find = [&](const std::string& name) -> const ExternalFile* {
        for (const auto& f : files.files)
            if (f.name == name) return &f;
        return nullptr;
    };
    // Blender names a loaded image or library after its file, extension included, whereas "gone"
    // keeps the name the script gave it.
    const ExternalFile* texture = find("painted.png");
    ASSERT_NE(texture, nullptr) << files.to_json().dump();
    EXPECT_EQ(texture->kind, "texture");
    EXPECT_EQ(fs::path(texture->path), dir_ / "assets" / "painted.png");
    EXPECT_TRUE(texture->exists && texture->packable);
    const ExternalFile* library = find("props.blend");
    ASSERT_NE(library, nullptr) << files.to_json().dump();
    EXPECT_EQ(library->kind, "library");
    EXPECT_TRUE(library->exists && library->packable);
    const ExternalFile* gone = find("gone");
    ASSERT_NE(gone, nullptr) << files.to_json().dump();
    EXPECT_EQ(gone->kind, "texture");
    // The script reports an ordinary image file as packable only if it exists, so both flags are
    // false here.
    EXPECT_FALSE(gone->exists || gone->packable);
    // The three found above and nothing more: the image used to paint the texture was removed from
    // the scene before it was saved.
    EXPECT_EQ(files.files.size(), 3u) << files.to_json().dump();

    EXPECT_EQ(read_file(scene), before);
    EXPECT_EQ(fs::last_write_time(scene), listed_at);
    // Only shot.blend itself may be in the folder, so no backup or temporary file was left beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "shot"), fs::directory_iterator()), 1);
}

// Listing and packing give the same reason because both depend on the marker check in run_blender.
TEST_F(PackingWithBlender, AFileBlenderCannotOpenIsNeitherListedNorPacked) {
    write_file(dir_ / "shot" / "broken.blend", "not a blend file");
    auto files = list_scene_files((dir_ / "shot" / "broken.blend").string());
    EXPECT_FALSE(files.ok);
    EXPECT_EQ(files.error, "Blender could not open the scene");
    auto packed = pack_scene(dir_ / "shot" / "broken.blend");
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error(), "Blender could not open the scene");
}

// The seller's road as it runs: the scene fetched from storage into a folder of its own and rendered
// with Blender there, after the texture has gone from where the scene points (as it is on every
// seller's machine). The packed copy renders the frame this machine renders from the original; the
// file as it is renders the texture missing.
TEST_F(PackingWithBlender, ASellerWithoutTheTextureRendersWhatTheUserSees) {
    // The linked mesh has no geometry, so losing the library cannot change a pixel; only the
    // texture decides whether the frames match.
    fs::path scene = make((dir_ / "assets" / "props.blend").string(), "-");
    const std::string before = read_file(scene);
    // Rendered while the assets are still in place, so this is the reference frame for both
    // passes.
    auto original = seller::render_local(scene.string(), (dir_ / "original").string(), 1, 1);
    ASSERT_TRUE(original.ok) << original.log;

    struct Run {
        ScenePacking packing;
        bool same;
    };
    // The as-is pass is the control: it must come out different, which shows that the comparison
    // notices a missing texture and that the packed pass did not match by chance.
    for (auto [packing, same] : {Run{ScenePacking::Pack, true}, Run{ScenePacking::AsIs, false}}) {
        SCOPED_TRACE(packing == ScenePacking::Pack ? "packed" : "as is");
        // A new market for each pass, since both jobs are stored under "job-1" and the second must
        // not find the first one's frame.
        testing::LoopbackMarket market;
        matching::SubmitInput input;
        input.apiBase = market.base();
        input.token = "t";
        input.scenePath = scene.string();
        input.engine = "blender";
        input.frameStart = 1;
        input.frameEnd = 1;
        // One chunk covering frame 1 alone, for seller "s1": cost 1 to the buyer, 0.8 to the
        // seller, 10 seconds estimated.
        input.chunks = {matching::PlanChunk{"c0", 1, 1, "s1", 1, 0.8, 10}};
        JobClientOptions options;
        options.packing = packing;
        int packing_calls = 0;
        options.on_packing = [&](bool) { ++packing_calls; };
        auto outcome = submit_render_job(input, options);
        ASSERT_TRUE(outcome.ok) << outcome.error.value_or("");
        EXPECT_EQ(outcome.packed, packing == ScenePacking::Pack) << outcome.packError.value_or("");
        // The callback is expected twice when packing and not at all when the file goes as it is.
        EXPECT_EQ(packing_calls, packing == ScenePacking::Pack ? 2 : 0);
        EXPECT_EQ(read_file(scene), before);  // the user's file is only read
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "shot"), fs::directory_iterator()), 1);

        // The scene points at the texture by absolute path, so renaming the folder is enough to
        // hide it from Blender on this same machine.
        fs::rename(dir_ / "assets", dir_ / "elsewhere");
        matching::ChunkAssignment chunk{"job-1", "0000", "c0", 1, 1, "d"};
        // The scene is fetched as "shot.blend" in both passes, because pack_scene names its copy
        // after the original.
        auto rendered = seller::process_chunk_cmd(market.base(), "t", chunk, (dir_ / "seller").string(), "shot.blend");
        // Put back before the first ASSERT that could leave the test, and before the next pass,
        // whose own rename needs "assets" to exist.
        fs::rename(dir_ / "elsewhere", dir_ / "assets");
        ASSERT_EQ(rendered.framesUploaded, 1u) << rendered.error.value_or("");
        auto frame = market.object("job-1/frame_0001.png");
        ASSERT_TRUE(frame);
        // Blender compares files, so the uploaded frame is written to disk first; the second pass
        // overwrites the first one's.
        write_file(dir_ / "seller-frame.png", *frame);
        EXPECT_EQ(same_frames(original.frames.at(0).path, dir_ / "seller-frame.png"), same);
    }
}

// A failed packing does not stop the submission: the original bytes are uploaded, and the reason
// travels in packError while error stays empty.
TEST_F(PackingWithBlender, TheOutcomeSaysWhyAFileWentUpAsItIs) {
    write_file(dir_ / "shot" / "broken.blend", "not a blend file");
    testing::LoopbackMarket market;
    matching::SubmitInput input;
    input.apiBase = market.base();
    input.token = "t";
    input.scenePath = (dir_ / "shot" / "broken.blend").string();
    input.engine = "blender";
    JobClientOptions options;
    options.packing = ScenePacking::Pack;
    auto outcome = submit_render_job(input, options);
    ASSERT_TRUE(outcome.ok) << outcome.error.value_or("");
    EXPECT_FALSE(outcome.packed);
    EXPECT_EQ(outcome.packError, "Blender could not open the scene");
    EXPECT_EQ(market.object("job-1/broken.blend"), "not a blend file");
    auto j = outcome.to_json();
    // Compared as whole text, which fixes the key names and their order as well as the values. No
    // chunks were given, so both counts are 0.
    EXPECT_EQ(j.dump(), R"({"ok":true,"jobId":"job-1","chunks":0,"dispatched":0,"error":null,"packed":false,)"
                        R"("packError":"Blender could not open the scene"})");
}

}  // namespace
}  // namespace velotrix::render_live
