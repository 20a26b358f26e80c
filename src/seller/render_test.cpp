#include "seller/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/process.hpp"

#include "seller/commands.hpp"
#include "seller/test_support.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::seller {
namespace {

using namespace velotrix::seller::testing;

// The small cases fix the cleaning rules: CRLF becomes LF, a single final newline is dropped (so
// "a\n\n" keeps one), and a carriage return with no newline after it stays.
TEST(LogTail, LastTwentyLinesWithStandardErrorAfterStandardOutput) {
    struct Case {
        std::string out;
        std::string err;
        std::string tail;
    };
    std::string many;
    // 25 output lines and 2 error lines make 27, so the last 20 start at "out 8": 18 output lines
    // and both error lines. The newline that ends "err 2" must not count as a further, empty line,
    // or the tail would start at "out 9".
    for (int i = 1; i <= 25; ++i) many += "out " + std::to_string(i) + "\r\n";
    std::string expected_many;
    for (int i = 8; i <= 25; ++i) expected_many += "out " + std::to_string(i) + "\n";
    expected_many += "err 1\nerr 2";
    // In the last case the byte 0xFF, which is never valid UTF-8, comes back as the three bytes of
    // U+FFFD, so the tail stays valid text.
    const Case cases[] = {
        {"", "", ""},
        {"a\r\nb\n", "c", "a\nb\nc"},
        {"a\n\n", "", "a\n"},
        // No separator between the streams: an unfinished output line runs into the first error line.
        {"x", "y\n", "xy"},
        {"keep\r", "", "keep\r"},
        {many, "err 1\nerr 2\n", expected_many},
        {"bad \xFF byte\n", "", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_tail(c.out, c.err), c.tail) << c.out << "|" << c.err;
}

// Four digits are a minimum width, not a limit: 12345 keeps all five. The folder's own trailing
// slash is reused, not doubled.
TEST(FramePath, PadsToFourDigitsAndJoinsOnce) {
    EXPECT_EQ(frame_path("/o", 7), "/o/frame_0007.png");
    EXPECT_EQ(frame_path("/o/", 12345), "/o/frame_12345.png");
    EXPECT_EQ(frame_path("/o", 0), "/o/frame_0000.png");
}

// A scratch folder with a fake docker (and nothing else) on PATH.
struct Sandbox {
    // Members are initialised in the order they are declared: bin and record need dir, and path
    // needs bin. Reordering them would read strings that do not exist yet.
    fs::path dir = test_dir();
    fs::path bin = dir / "bin";
    fs::path record = dir / "docker-args";
    // The scratch bin comes first, so the fake docker hides an installed one. The system folders
    // stay reachable, so a test that must not find an installed bwrap has to narrow PATH again.
    ScopedEnv path{"PATH", (bin.string() + ":/usr/bin:/bin")};
    // Tests read docker's arguments from this file and take its absence to mean that no worker was
    // run.
    ScopedEnv record_env{"FAKE_DOCKER_RECORD", record.string()};
    // Cleared so that an image set in the developer's own shell cannot change the expected
    // arguments.
    ScopedEnv image{"VELOTRIX_WORKER_IMAGE", std::nullopt};
    Sandbox() { write_tool(bin / "docker", fake_docker_script); }
};

TEST(RenderSandboxed, RunsTheLockedDownWorkerWithTheDirectoriesUnchanged) {
    Sandbox box;
    // Both folders end in a slash to show that they are passed on as given: the volume argument
    // has to read ".../in/:/in:ro", slash included.
    const std::string in = (box.dir / "in").string() + "/";
    const std::string out = (box.dir / "out").string() + "/";
    // Only the scene folder exists beforehand. The frames expected below can only be found if the
    // output folder is made along the way.
    fs::create_directories(in);

    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler;
    // The JSON keys match the parameter names of render_chunk_sandbox, so renaming a parameter
    // there affects callers of the command.
    auto result = table.call("render_chunk_sandbox",
                             {{"sceneDir", in}, {"outDir", out}, {"frameStart", 9}, {"frameEnd", 10}}, scheduler);
    ASSERT_TRUE(result) << result.error();

    // The whole list is compared in order, so any option added to the Docker arguments has to be
    // added here too. The image must stay last: Docker takes whatever follows it as the command
    // for the container, not as options of its own.
    const std::vector<std::string> expected = {"run",
                                               "--rm",
                                               "--gpus",
                                               "all",
                                               "--network",
                                               "none",
                                               "--read-only",
                                               "--tmpfs",
                                               "/tmp:rw,size=512m",
                                               "--cap-drop",
                                               "ALL",
                                               "--security-opt",
                                               "no-new-privileges",
                                               "--memory",
                                               "8g",
                                               "--cpus",
                                               "4",
                                               "--pids-limit",
                                               "256",
                                               "-v",
                                               in + ":/in:ro",
                                               "-v",
                                               out + ":/out:rw",
                                               "-e",
                                               "FRAME_START=9",
                                               "-e",
                                               "FRAME_END=10",
                                               "velotrix/blender-worker:latest"};
    EXPECT_EQ(read_lines(box.record), expected);
    EXPECT_TRUE((*result)["ok"].get<bool>());
    // The output folder already ends in a slash, so the file name follows it directly.
    EXPECT_EQ((*result)["frames"],
              Json::parse(R"([{"frame":9,"path":")" + out + R"(frame_0009.png"},{"frame":10,"path":")" + out +
                          R"(frame_0010.png"}])"));
    EXPECT_EQ((*result)["missing"], Json::array());
    EXPECT_EQ((*result)["log"], "rendered 9\nrendered 10");
    // Comparing parsed JSON says nothing about key order. The first 16 characters of the compact
    // text pin it: "ok" comes first, then "frames".
    EXPECT_EQ(json::compact(*result).substr(0, 16), R"({"ok":true,"fram)");
}

TEST(RenderSandboxed, ImageFromTheEnvironment) {
    Sandbox box;
    // Overrides the same variable that box has cleared. It is declared after box and therefore
    // destroyed before it, so the two overrides unwind in reverse order.
    ScopedEnv image("VELOTRIX_WORKER_IMAGE", "registry.local/worker:7");
    auto result = render_sandboxed((box.dir / "in").string(), (box.dir / "out").string(), 1, 1);
    EXPECT_TRUE(result.ok) << result.log;
    EXPECT_EQ(read_lines(box.record).back(), "registry.local/worker:7");
}

TEST(RenderSandboxed, OutcomeRules) {
    struct Case {
        const char* skip;
        const char* exit;
        std::uint32_t first, last;
        bool ok;
        std::size_t frames;
        std::vector<std::uint32_t> missing;
    };
    // A render is ok only when the worker exits with 0 and no frame is missing. Frames 1-10
    // without 5 fail despite exit 0, and 1-2 with exit 3 fail although both files are there. The
    // reversed range 5-4 holds no frame, so nothing can be missing and the exit code alone
    // decides.
    const Case cases[] = {
        {"5", "0", 1, 10, false, 9, {5}}, {"", "3", 1, 2, false, 2, {}}, {"", "0", 4, 4, true, 1, {}},
        {"", "0", 5, 4, true, 0, {}},     {"", "1", 5, 4, false, 0, {}},
    };
    for (const auto& c : cases) {
        // Each case gets its own box, because files found in the output folder count whoever wrote
        // them: in a shared folder, frames of one case could fill the gaps of the next.
        Sandbox box;
        ScopedEnv skip("FAKE_DOCKER_SKIP_FRAME", c.skip);
        ScopedEnv exit_code("FAKE_DOCKER_EXIT", c.exit);
        auto result = render_sandboxed((box.dir / "in").string(), (box.dir / "out").string(), c.first, c.last);
        EXPECT_EQ(result.ok, c.ok) << c.first << "-" << c.last << " skip " << c.skip << " exit " << c.exit;
        EXPECT_EQ(result.frames.size(), c.frames);
        EXPECT_EQ(result.missing, c.missing);
        EXPECT_GE(result.seconds, 0.0);
    }
}

TEST(RenderSandboxed, FramesAlreadyInTheOutputFolderCount) {
    Sandbox box;
    // The worker leaves out frame 2, so the file written next is its only source. The render is
    // still ok, because the folder is read after the run without asking who wrote a file.
    ScopedEnv skip("FAKE_DOCKER_SKIP_FRAME", "2");
    write_file(box.dir / "out" / "frame_0002.png", "old");
    auto result = render_sandboxed((box.dir / "in").string(), (box.dir / "out").string(), 1, 2);
    EXPECT_TRUE(result.ok);
    ASSERT_EQ(result.frames.size(), 2u);
    EXPECT_EQ(result.frames[1].path, (box.dir / "out" / "frame_0002.png").string());
}

// The worker writes the output folder: only a regular file there is a frame. A link (to the
// seller's key, to /proc), a FIFO or a folder under a frame's name is a missing frame.
TEST(RenderSandboxed, OnlyRegularFilesAreFrames) {
    Sandbox box;
    write_tool(box.bin / "docker", "#!/bin/sh\nexit 0\n");  // renders nothing: the folder is what it finds
    const fs::path out = box.dir / "out";
    write_file(box.dir / "secret" / "id_ed25519", "PRIVATE KEY");
    fs::create_directories(out);
    // The target is a regular file, so a check that follows links would accept it. The check has
    // to look at the entry itself.
    fs::create_symlink(box.dir / "secret" / "id_ed25519", out / "frame_0001.png");
    fs::create_symlink("/proc/self/cmdline", out / "frame_0002.png");
    // Opening a FIFO for reading blocks until a writer appears, so the entry must be judged by its
    // type, without opening it.
    ASSERT_EQ(::mkfifo((out / "frame_0003.png").c_str(), 0600), 0);
    fs::create_directories(out / "frame_0004.png");
    write_file(out / "frame_0005.png", "PNG-5");
    // Even a link to a good frame in the same folder is refused: where a link points makes no
    // difference, so 6 is expected among the missing frames.
    fs::create_symlink(out / "frame_0005.png", out / "frame_0006.png");

    // The docker script exits with 0, so ok can only turn false because of the missing frames.
    auto result = render_sandboxed((box.dir / "in").string(), out.string(), 1, 6);

    EXPECT_FALSE(result.ok);
    ASSERT_EQ(result.frames.size(), 1u);
    EXPECT_EQ(result.frames[0].frame, 5u);
    EXPECT_EQ(result.missing, (std::vector<std::uint32_t>{1, 2, 3, 4, 6}));
}

// A range from the network may claim 2^32 frames: it is refused before the worker, the folder or
// any list, in the render result itself.
TEST(RenderSandboxed, RefusesARangeAboveTheFrameLimit) {
    struct Case {
        std::uint32_t first, last;
        const char* log;
    };
    // Both ends are included, so 0-4294967295 is 4294967296 frames, one more than 32 bits can
    // hold. Counted in 32 bits it would wrap to 0 and pass the limit, so the count needs 64 bits.
    // The second case lies exactly one frame above the limit.
    const Case cases[] = {
        {0, 4294967295u,
         "frame range too large: 0-4294967295 is 4294967296 frames, at most 100000 are rendered at once"},
        {1, 100001, "frame range too large: 1-100001 is 100001 frames, at most 100000 are rendered at once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        for (bool local : {false, true}) {
            Sandbox box;
            // The local render gets the same fake docker as its Blender, so the checks on the
            // record and the output folder below serve both ways of rendering.
            ScopedEnv blender("VELOTRIX_BLENDER", (box.bin / "docker").string());
            auto result =
                local ? render_local((box.dir / "in" / "scene.blend").string(), (box.dir / "out").string(), c.first,
                                     c.last)
                      : render_sandboxed((box.dir / "in").string(), (box.dir / "out").string(), c.first, c.last);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.log, c.log);
            EXPECT_TRUE(result.frames.empty());
            // Nothing was rendered, yet the missing list is empty: filling it would mean up to
            // 2^32 entries. For a refused range the reason stands only in the log.
            EXPECT_TRUE(result.missing.empty());
            EXPECT_FALSE(fs::exists(box.record)) << "the worker must not run";
            EXPECT_FALSE(fs::exists(box.dir / "out"));
        }
    }
    // Exactly 100000 frames is still allowed.
    EXPECT_EQ(oversized_frame_range(1, 100000), std::nullopt);
    // A reversed range has to be recognised before subtracting: in unsigned 64-bit arithmetic 0 -
    // 4294967295 + 1 wraps to a huge number, and the empty range would be refused as too large.
    EXPECT_EQ(oversized_frame_range(4294967295u, 0), std::nullopt);
}

TEST(RenderSandboxed, DockerThatCannotStartForTheRun) {
    Sandbox box;
    // Answers the probe, then is gone before the run.
    write_tool(box.bin / "docker", "#!/bin/sh\n/bin/rm -f \"$0\"\nexit 0\n");
    // Only the scratch bin is left on PATH, so no installed docker can step in once the fake one
    // has deleted itself. This is also why the script calls rm by its full path.
    ScopedEnv path("PATH", box.bin.string());
    auto result = render_sandboxed((box.dir / "in").string(), (box.dir / "out").string(), 1, 2);
    EXPECT_FALSE(result.ok);
    // rfind with position 0 tests only the start of the log; what follows is the reason for the
    // failure, which can differ between systems.
    EXPECT_EQ(result.log.rfind("docker run failed: ", 0), 0u) << result.log;
    EXPECT_EQ(result.missing, (std::vector<std::uint32_t>{1, 2}));
}

// Blender stand-in named by VELOTRIX_BLENDER: records its arguments, writes the frames of -s..-e
// into the -o pattern and prints to both streams.
constexpr const char* fake_blender_script = R"SH(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_BLENDER_RECORD"
pattern=; start=; end=; prev=
for a in "$@"; do
  case "$prev" in -o) pattern="$a";; -s) start="$a";; -e) end="$a";; esac
  prev="$a"
done
n=$start
while [ "$n" -le "$end" ]; do
  printf 'PNG' > "$(printf '%s_%04d.png' "${pattern%_####}" "$n")"
  n=$((n+1))
done
echo "Blender quit"
echo "warning on stderr" >&2
)SH";

TEST(RenderSandboxed, WithoutADockerEngineOrASandboxNothingRenders) {
    Sandbox box;  // PATH holds the fake docker only: no bubblewrap
    ScopedEnv version_exit("FAKE_DOCKER_VERSION_EXIT", "1");
    ScopedEnv dev(unsandboxed_render_setting, std::nullopt);
    write_tool(box.bin / "blender-fake", fake_blender_script);
    ScopedEnv blender("VELOTRIX_BLENDER", (box.bin / "blender-fake").string());
    ScopedEnv blender_record("FAKE_BLENDER_RECORD", (box.dir / "blender-args").string());
    // Replaces the PATH set by box, whose system folders could hold a real bwrap.
    ScopedEnv path("PATH", box.bin.string());

    auto result = render_sandboxed((box.dir / "in").string(), (box.dir / "out").string(), 3, 4);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.log,
              "Hosting renders strangers' scenes only in a sandbox, and none can be set up here: no Docker engine "
              "answers and bubblewrap (bwrap) is not installed.");
    // Unlike a range that is too large, a render refused for want of a sandbox does list each
    // frame of the range as missing.
    EXPECT_EQ(result.missing, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_FALSE(fs::exists(box.dir / "blender-args")) << "Blender must not run outside a sandbox";
    // The renderer is chosen before the output folder is made, so a refusal leaves nothing behind.
    EXPECT_FALSE(fs::exists(box.dir / "out"));
}

TEST(RenderSandboxed, UnsandboxedOnlyBehindTheDeveloperSetting) {
    Sandbox box;
    // The Docker probe succeeds here, which shows that the developer setting is looked at first
    // and wins over an engine that answers.
    ScopedEnv version_exit("FAKE_DOCKER_VERSION_EXIT", "0");  // even with Docker at hand
    ScopedEnv dev(unsandboxed_render_setting, "1");
    write_tool(box.bin / "blender-fake", fake_blender_script);
    ScopedEnv blender("VELOTRIX_BLENDER", (box.bin / "blender-fake").string());
    ScopedEnv blender_record("FAKE_BLENDER_RECORD", (box.dir / "blender-args").string());

    // The extra slashes show that this way of rendering tidies the paths it hands to Blender:
    // ".../in//" becomes ".../in/scene.blend" in the arguments below.
    const std::string in = (box.dir / "in").string() + "//";
    const std::string out = (box.dir / "out").string() + "/";
    auto result = render_sandboxed(in, out, 3, 4);

    EXPECT_TRUE(result.ok) << result.log;
    // The first line marks the log as coming from an unsandboxed render; the usual tail follows,
    // standard output before standard error.
    EXPECT_EQ(result.log, "[UNSANDBOXED: VELOTRIX_DEV_UNSANDBOXED_RENDER=1]\nBlender quit\nwarning on stderr");
    // Blender handles its arguments in order: the output pattern, format and frame range must
    // stand before -a, which starts the animation render, or they would come too late. Autoexec is
    // switched off before the scene is loaded. What follows "--" is left alone by Blender itself
    // and read by Cycles.
    const std::vector<std::string> expected = {"-b",
                                               "--factory-startup",
                                               "--disable-autoexec",
                                               (box.dir / "in" / "scene.blend").string(),
                                               "-o",
                                               (box.dir / "out" / "frame_####").string(),
                                               "-F",
                                               "PNG",
                                               "-s",
                                               "3",
                                               "-e",
                                               "4",
                                               "-a",
                                               "--",
                                               "--cycles-device",
                                               "CPU"};
    EXPECT_EQ(read_lines(box.dir / "blender-args"), expected);
    EXPECT_FALSE(fs::exists(box.record)) << "the worker must not run";
    ASSERT_EQ(result.frames.size(), 2u);
    EXPECT_EQ(result.frames[0].path, out + "frame_0003.png");
}

// Within NVIDIA the name decides: a card with RTX in it gets OPTIX, the GTX 1080 Ti gets CUDA. An
// unknown vendor with an empty name ends at CPU, not in an error.
TEST(Renderer, CyclesDeviceFromTheScannedCard) {
    struct Case {
        const char* vendor;
        const char* name;
        const char* device;
    };
    const Case cases[] = {{"nvidia", "NVIDIA GeForce RTX 4090", "OPTIX"},
                          {"nvidia", "NVIDIA GeForce GTX 1080 Ti", "CUDA"},
                          {"amd", "AMD Radeon RX 7900 XTX", "HIP"},
                          {"intel", "Intel(R) UHD Graphics 770", "CPU"},
                          {"unknown", "", "CPU"}};
    for (const auto& c : cases) EXPECT_EQ(cycles_device_for(c.vendor, c.name), c.device) << c.name;
}

// The fallback goes one way only. OPTIX may drop to CUDA, but a wanted CUDA is not raised to OPTIX
// even when both are found.
TEST(Renderer, TheCardsDeviceOnlyWhenCyclesFindsIt) {
    using Devices = std::vector<std::string>;
    EXPECT_EQ(choose_cycles_device("OPTIX", Devices{"OPTIX", "CUDA"}), "OPTIX");
    EXPECT_EQ(choose_cycles_device("OPTIX", Devices{"CUDA"}), "CUDA");
    EXPECT_EQ(choose_cycles_device("CUDA", Devices{"OPTIX", "CUDA"}), "CUDA");
    EXPECT_EQ(choose_cycles_device("HIP", Devices{"HIP"}), "HIP");
    // A card Cycles cannot use (no driver in reach): the processor, rather than a render that fails.
    EXPECT_EQ(choose_cycles_device("OPTIX", Devices{}), "CPU");
    // A device of another kind is no substitute: HIP with only CUDA available gives CPU, and a
    // wanted CPU stays CPU whatever else is found.
    EXPECT_EQ(choose_cycles_device("HIP", Devices{"CUDA"}), "CPU");
    EXPECT_EQ(choose_cycles_device("CPU", Devices{"CUDA"}), "CPU");
}

TEST(Renderer, BubblewrapSharesNothingButTheSceneTheOutputAndTheGpu) {
    auto argv = bubblewrap_args("/usr/bin/bwrap", "/w/job.0001/in", "/w/job.0001/out", {"/opt/blender-4.2"},
                                {"/dev/nvidia0", "/dev/dri"});
    // Looks for the words as one unbroken run, because an option is only right together with the
    // operands straight after it: "--ro-bind", "/usr", "/usr".
    auto has = [&](std::vector<std::string> run) {
        return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
    };
    EXPECT_EQ(argv.front(), "/usr/bin/bwrap");
    // The list ends with "--", so the caller can append the program and its arguments without
    // bubblewrap reading them as its own options.
    EXPECT_EQ(argv.back(), "--");
    // --unshare-user is needed beside --unshare-all, which only tries for a user namespace, while
    // --disable-userns insists on one. --die-with-parent ends the sandbox with its launcher, and
    // --clearenv means that host variables get in only through --setenv.
    for (const char* flag :
         {"--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent", "--new-session", "--clearenv"})
        EXPECT_TRUE(has({flag})) << flag;
    // --unshare-all already cuts off the network; this option would give it back.
    EXPECT_FALSE(has({"--share-net"}));
    EXPECT_TRUE(has({"--cap-drop", "ALL"}));
    EXPECT_TRUE(has({"--ro-bind", "/usr", "/usr"}));
    EXPECT_TRUE(has({"--ro-bind", "/etc", "/etc"}));
    EXPECT_TRUE(has({"--tmpfs", "/tmp"}));
    EXPECT_TRUE(has({"--tmpfs", "/home"}));
    EXPECT_TRUE(has({"--ro-bind", "/opt/blender-4.2", "/opt/blender-4.2"}));
    EXPECT_TRUE(has({"--ro-bind", "/w/job.0001/in", "/in"}));
    // The count of "--bind" below compares whole words, so the --ro-bind and --dev-bind entries do
    // not add to it.
    EXPECT_TRUE(has({"--bind", "/w/job.0001/out", "/out"}));
    // Device nodes need --dev-bind: bubblewrap's ordinary binds do not allow access to devices.
    EXPECT_TRUE(has({"--dev-bind", "/dev/nvidia0", "/dev/nvidia0"}));
    EXPECT_TRUE(has({"--dev-bind", "/dev/dri", "/dev/dri"}));
    // The output folder is the only writable bind.
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--bind"), 1);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--share-net"), 0);
}

// A host sharing some of its cards: the render reaches only those, whichever way it runs.
TEST(Renderer, OnlyTheSharedCardsReachTheRender) {
    using Gpus = std::vector<std::uint32_t>;
    auto docker = docker_run_args("/w/in", "/w/out", 1, 2, "worker:1", Gpus{0, 2});
    auto at = std::find(docker.begin(), docker.end(), "--gpus");
    // Must stop the test here when the option is absent, since the next line reads the element
    // after it.
    ASSERT_NE(at, docker.end());
    // The quotation marks are part of the value. Docker splits the value of --gpus at commas, so
    // without them "device=0,2" would fall apart into two fields, and no shell is involved that
    // would strip them.
    EXPECT_EQ(*(at + 1), "\"device=0,2\"");
    auto every = docker_run_args("/w/in", "/w/out", 1, 2, "worker:1");
    EXPECT_EQ(*(std::find(every.begin(), every.end(), "--gpus") + 1), "all");

    // The host's own settings would name other cards; the shared ones replace them.
    ScopedEnv cuda("CUDA_VISIBLE_DEVICES", "1");
    ScopedEnv hip("HIP_VISIBLE_DEVICES", "0");
    // /dev/nvidia12 begins like /dev/nvidia1, so the whole number after "nvidia" has to be
    // compared, not a prefix. Nodes without a card number, such as /dev/nvidiactl and
    // /dev/nvidia-uvm, belong to no single card and are kept whichever cards are shared.
    const std::vector<std::string> nodes = {"/dev/dri",     "/dev/nvidia-modeset", "/dev/nvidia-uvm", "/dev/nvidia0",
                                            "/dev/nvidia1", "/dev/nvidia12",       "/dev/nvidia2",    "/dev/nvidiactl"};
    auto argv = bubblewrap_args("/usr/bin/bwrap", "/w/in", "/w/out", {}, nodes, Gpus{0, 2});
    auto has = [&](std::vector<std::string> run) {
        return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
    };
    for (const char* kept :
         {"/dev/dri", "/dev/nvidia-modeset", "/dev/nvidia-uvm", "/dev/nvidia0", "/dev/nvidia2", "/dev/nvidiactl"})
        EXPECT_TRUE(has({"--dev-bind", kept, kept})) << kept;
    EXPECT_FALSE(has({"--dev-bind", "/dev/nvidia1", "/dev/nvidia1"}));
    EXPECT_FALSE(has({"--dev-bind", "/dev/nvidia12", "/dev/nvidia12"}));
    EXPECT_TRUE(has({"--setenv", "CUDA_VISIBLE_DEVICES", "0,2"}));
    EXPECT_TRUE(has({"--setenv", "NVIDIA_VISIBLE_DEVICES", "0,2"}));
    // CUDA numbers cards fastest first by default, while nvidia-smi goes by PCI bus. Without this
    // setting "0,2" could mean other cards than the ones the host shares.
    EXPECT_TRUE(has({"--setenv", "CUDA_DEVICE_ORDER", "PCI_BUS_ID"}));
    EXPECT_FALSE(has({"--setenv", "CUDA_VISIBLE_DEVICES", "1"}));
    // The list of shared cards replaces only the NVIDIA settings; the host's HIP setting is still
    // passed on.
    EXPECT_TRUE(has({"--setenv", "HIP_VISIBLE_DEVICES", "0"}));

    // Sharing every card leaves the nodes and the host's settings as they are.
    auto all = bubblewrap_args("/usr/bin/bwrap", "/w/in", "/w/out", {}, nodes);
    // All eight nodes are bound, those of cards 1 and 12 included.
    EXPECT_EQ(std::count(all.begin(), all.end(), "--dev-bind"), static_cast<long>(nodes.size()));
    const std::vector<std::string> host_setting = {"--setenv", "CUDA_VISIBLE_DEVICES", "1"};
    EXPECT_NE(std::search(all.begin(), all.end(), host_setting.begin(), host_setting.end()), all.end());
}

// Makes a hostile scene: its compositor shows a picture of the host's, read by its absolute path,
// and a File Output node writes frame 1 onto <victim>/notes_0001, an existing file outside the
// chunk, with the file extension switched off.
constexpr const char* hostile_scene_script = R"PY(
import bpy, sys
picture, victim, scene_file = sys.argv[sys.argv.index("--") + 1:]
host = bpy.data.images.new("host", 8, 8)
host.pixels[:] = [0.8, 0.05, 0.3, 1.0] * 64
host.filepath_raw = picture
host.file_format = 'PNG'
host.save()
sc = bpy.context.scene
sc.render.engine = 'CYCLES'
sc.cycles.samples = 1
sc.render.resolution_x = sc.render.resolution_y = 8
sc.render.resolution_percentage = 100
sc.render.use_file_extension = False
sc.use_nodes = True
tree = sc.node_tree
for node in list(tree.nodes):
    tree.nodes.remove(node)
image = tree.nodes.new("CompositorNodeImage")
image.image = bpy.data.images.load(picture)
tree.links.new(image.outputs[0], tree.nodes.new("CompositorNodeComposite").inputs[0])
out = tree.nodes.new("CompositorNodeOutputFile")
out.base_path = victim + "/"
out.file_slots[0].path = "notes_####"
out.format.file_format = 'PNG'
tree.links.new(image.outputs[0], out.inputs[0])
bpy.data.images.remove(host)
bpy.ops.wm.save_as_mainfile(filepath=scene_file)
)PY";

// Prints the first pixel of a picture as "PIXEL r g b a".
constexpr const char* first_pixel_script = R"PY(
import bpy, sys
image = bpy.data.images.load(sys.argv[sys.argv.index("--") + 1])
print("PIXEL %.2f %.2f %.2f %.2f" % tuple(image.pixels[0:4]))
)PY";

// Lists everything below dir by relative path, leaving out skip and its contents. It returns names
// only, so a file whose contents changed goes unnoticed and has to be checked by reading it. The
// set makes two listings comparable whatever order the directory is read in.
std::set<std::string> files_under(const fs::path& dir, const fs::path& skip) {
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == skip) {
            // Without this call the iterator would still descend into skip, and the files inside
            // it would be listed.
            it.disable_recursion_pending();
            continue;
        }
        files.insert(it->path().lexically_relative(dir).string());
    }
    return files;
}

TEST(RenderSandboxed, AStrangersSceneCannotReadOrWriteTheHostsFiles) {
    // Looked up before box replaces PATH, so a Blender outside the system folders is found too;
    // its full path is handed on below through VELOTRIX_BLENDER.
    auto blender = platform::find_on_path("blender");
    if (!blender || !platform::find_on_path("bwrap")) GTEST_SKIP() << "needs Blender and bubblewrap";
    Sandbox box;
    ScopedEnv path("PATH", box.bin.string() + ":/usr/bin:/bin");
    ScopedEnv version_exit("FAKE_DOCKER_VERSION_EXIT", "1");  // no Docker engine
    ScopedEnv dev(unsandboxed_render_setting, std::nullopt);
    ScopedEnv which("VELOTRIX_BLENDER", blender->string());
    const fs::path picture = box.dir / "host" / "picture.png";
    const fs::path victim = box.dir / "victim";
    const fs::path in = box.dir / "work" / "job.0001" / "in";
    const fs::path out = box.dir / "work" / "job.0001" / "out";
    fs::create_directories(picture.parent_path());
    fs::create_directories(in);
    // This is the very name that the scene's "notes_####" slot gives for frame 1, so a render able
    // to reach the host's folder would overwrite these contents.
    write_file(victim / "notes_0001", "the host's notes\n");
    // Making the scene runs Blender directly, without the sandbox, because the script has to write
    // the picture and the scene file to the host. The three paths after "--" are the ones it
    // unpacks, in this order.
    platform::ProcessOptions make;
    make.argv = {blender->string(),
                 "-b",
                 "--factory-startup",
                 "--python-expr",
                 hostile_scene_script,
                 "--",
                 picture.string(),
                 victim.string(),
                 (in / "scene.blend").string()};
    auto made = platform::run(make);
    ASSERT_TRUE(made && made->status.success() && fs::exists(in / "scene.blend")) << (made ? made->err : made.error());
    // Taken after the scene is made, so that the picture and scene.blend belong to the starting
    // state. The output folder is skipped because the render may write there.
    const auto before = files_under(box.dir, out);

    auto result = render_sandboxed(in.string(), out.string(), 1, 1);

    // The comparison of names below would not notice an overwritten file, so the contents are
    // checked on their own.
    EXPECT_EQ(read_file(victim / "notes_0001"), "the host's notes\n") << result.log;
    EXPECT_EQ(files_under(box.dir, out), before) << "nothing may appear outside the output folder";
    // The extension is off, so the frame is written without one (and counts as missing).
    ASSERT_TRUE(fs::exists(out / "frame_0001")) << result.log;
    platform::ProcessOptions look;
    // Reads the frame back with a separate Blender run. The host's picture is filled with 0.8,
    // 0.05, 0.3 at full alpha, so had it reached the frame, the pixel would not be all zeros.
    look.argv = {blender->string(),  "-b", "--factory-startup",          "--python-expr",
                 first_pixel_script, "--", (out / "frame_0001").string()};
    auto looked = platform::run(look);
    ASSERT_TRUE(looked && looked->status.success());
    // A picture the sandbox does not show composites as nothing at all.
    EXPECT_NE(looked->out.find("PIXEL 0.00 0.00 0.00 0.00"), std::string::npos)
        << "the host's picture reached the frame: " << looked->out;
}

TEST(RenderLocal, BlenderThatCannotStart) {
    auto dir = test_dir();
    // The file exists, so the failure comes from starting the program, not from finding it.
    write_file(dir / "not-executable", "");
    ScopedEnv blender("VELOTRIX_BLENDER", (dir / "not-executable").string());
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler;
    auto result = table.call("render_chunk_local",
                             {{"scenePath", (dir / "scene.blend").string()},
                              {"outDir", (dir / "out").string()},
                              {"frameStart", 1},
                              {"frameEnd", 1}},
                             scheduler);
    // A render that fails is still a call that succeeds: the failure is told by ok, log and
    // missing inside the result. Only arguments that cannot be read make the call itself fail, as
    // the next test shows.
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE((*result)["ok"].get<bool>());
    EXPECT_EQ((*result)["log"].get<std::string>().rfind("failed to spawn Blender: ", 0), 0u) << *result;
    EXPECT_EQ((*result)["missing"], Json::parse("[1]"));
    // The output folder is created before the run.
    EXPECT_TRUE(fs::is_directory(dir / "out"));
}

TEST(RenderLocal, RejectsArgumentsOutsideTheFrameRange) {
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler;
    // Frame numbers are unsigned 32-bit, so -1 has to be turned down, not wrapped to 4294967295.
    auto result = table.call("render_chunk_local",
                             {{"scenePath", "s"}, {"outDir", "o"}, {"frameStart", -1}, {"frameEnd", 1}}, scheduler);
    ASSERT_FALSE(result);
    // The message has to name the offending argument, so the caller can tell which of the two
    // frame numbers was wrong.
    EXPECT_NE(result.error().find("frameStart"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace velotrix::seller
