/*
 * Runs whole chunks through process_chunk_cmd and checks them from three sides: the outcome
 * returned, the requests the loopback Market recorded, and what is left on disk. Market plays both
 * the marketplace and its storage, and its plain fields are set before the chunk starts to choose
 * which step fails. FakeWorker puts a scripted docker first on PATH, so the render step runs
 * without a container or Blender; one suite at the end uses the real Blender instead. The command
 * tries each step once, which is why the tests can expect exact request counts.
 */
#include "seller/chunk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include <unistd.h>

#include "platform/process.hpp"
#include "platform/small_disk_test_support.hpp"
#include "seller/commands.hpp"
#include "seller/test_support.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::seller {
namespace {

using namespace velotrix::seller::testing;

// The marketplace and its storage on one loopback server. Scenes are served from /blobs/scene,
// frames are PUT to /blobs/out/<name>.
struct Market {
    std::string scene = "scene bytes";
    int download_url_status = 200;
    bool download_url_without_url = false;
    // Compared for equality with a count that starts at 1, so a single request fails and later
    // ones succeed again; 0 can never match.
    int failing_upload_url = 0;  // the n-th frame URL request answers 500 (0: none)
    int frame_put_status = 200;
    // Atomic because httplib runs handlers on its own threads, not on the test's.
    std::atomic<int> upload_urls{0};
    // Declared last on purpose: respond reads the fields above, so they must be built before the
    // server and destroyed after it.
    LoopbackServer server{[this](const Recorded& r, httplib::Response& res) { respond(r, res); }};

    void respond(const Recorded& r, httplib::Response& res) {
        if (r.method == "POST" && r.path == "/storage/download-url") {
            res.status = download_url_status;
            // With a status such as 403 the body still carries a usable URL, so a chunk that stops
            // there has gone by the status and not by the body.
            Json answer = download_url_without_url ? Json::object() : Json{{"url", server.base() + "/blobs/scene"}};
            res.set_content(answer.dump(), "application/json");
        } else if (r.method == "GET" && r.path == "/blobs/scene") {
            res.set_content(scene, "application/octet-stream");
        } else if (r.method == "POST" && r.path == "/storage/upload-url") {
            // The count goes up for refused requests too. With failing_upload_url = 3 the first
            // two frames get addresses and the third gets the 500.
            if (++upload_urls == failing_upload_url) {
                res.status = 500;
                res.set_content(R"({"error":"boom"})", "application/json");
                return;
            }
            // The requested name is echoed into the address, so the path of the later PUT shows
            // which frame was sent.
            auto name = Json::parse(r.body)["name"].get<std::string>();
            res.set_content(Json{{"url", server.base() + "/blobs/out/" + name}}.dump(), "application/json");
        } else if (r.method == "PUT" && r.path.rfind("/blobs/out/", 0) == 0) {
            res.status = frame_put_status;
        } else if (r.method == "PUT" && r.path.rfind("/jobs/", 0) == 0) {
            res.set_content("{}", "application/json");
        } else {
            // A path or method the chunk code should not use gets a 404, so a misspelled route
            // shows up as a failed step.
            res.status = 404;
        }
    }

    // Bodies of the chunk state updates as raw text, so tests compare the exact JSON and also see
    // updates that are missing or extra.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests_to("PUT", "/jobs/")) out.push_back(r.body);
        return out;
    }
};

// Fills the assignment by position: job id, chunk key, chunk id, first and last frame, dispatch
// token. The range includes both ends, so 11 and 12 make two frames. The token contains "secret",
// as does "tok-secret", so one search of an error text finds a leak of either.
matching::ChunkAssignment assignment(std::string chunk_sk, std::uint32_t first, std::uint32_t last) {
    return {"job-1", std::move(chunk_sk), "chunk-id", first, last, "dt-secret"};
}

// Matched byte for byte against the request body, so the field order counts: send_chunk_state sets
// the state first and the dispatch token second.
const char* const rendering_state = R"({"state":"rendering","dispatchToken":"dt-secret"})";
const char* const uploaded_state = R"({"state":"uploaded","dispatchToken":"dt-secret"})";

// The worker image replaced by the fake docker, so chunks render without Blender.
struct FakeWorker {
    // The members below are built from this path, so it has to stay first.
    fs::path dir = test_dir();
    // Deliberately not created here: tests of refused input check that it still does not exist,
    // which shows that the chunk was turned down before any folder was made.
    fs::path work = dir / "work";
    fs::path record = dir / "docker-args";
    // The tool folder comes first so that "docker" resolves to the script; the system folders stay
    // for the commands the script itself needs.
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    ScopedEnv record_env{"FAKE_DOCKER_RECORD", record.string()};
    FakeWorker() { write_tool(dir / "bin" / "docker", fake_docker_script); }
};

TEST(ProcessChunk, SandboxedChunkFromAssignmentToUploadedFrames) {
    // Both the API base and the work folder are passed with a trailing slash, so this test also
    // covers the joining of addresses and paths.
    FakeWorker worker;
    Market market;
    auto outcome = process_chunk_cmd(market.server.base() + "/", "tok-secret", assignment("0003", 11, 12),
                                     worker.work.string() + "/", "shot.blend");

    // The comparison ends at "seconds" because the elapsed time differs from run to run; the error
    // that follows it is checked on its own.
    const std::string head =
        R"({"ok":true,"jobId":"job-1","chunkSk":"0003","framesRendered":2,"framesUploaded":2,"seconds":)";
    EXPECT_EQ(json::compact(outcome.to_json()).substr(0, head.size()), head);
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(market.states(), (std::vector<std::string>{rendering_state, uploaded_state}));
    auto scene_requests = market.server.requests_to("POST", "/storage/download-url");
    ASSERT_EQ(scene_requests.size(), 1u);
    EXPECT_EQ(scene_requests[0].body, R"({"jobId":"job-1","kind":"input","name":"shot.blend"})");
    EXPECT_EQ(scene_requests[0].authorization, "Bearer tok-secret");
    auto url_requests = market.server.requests_to("POST", "/storage/upload-url");
    ASSERT_EQ(url_requests.size(), 2u);
    EXPECT_EQ(url_requests[1].body, R"({"jobId":"job-1","kind":"output","name":"frame_0012.png","chunk":"0003"})");
    auto frames = market.server.requests_to("PUT", "/blobs/out/");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].path, "/blobs/out/frame_0011.png");
    EXPECT_EQ(frames[0].body, "PNG-11");
    // Pre-signed URLs carry their own permission.
    EXPECT_EQ(frames[0].authorization, "");

    // The worker got the chunk's folders with single separators despite the trailing "/" of workDir.
    auto args = read_lines(worker.record);
    // The scene folder is mounted read-only and the output folder writable, so the worker can
    // change nothing but its output.
    EXPECT_NE(std::find(args.begin(), args.end(), (worker.work / "job-1.0003" / "in").string() + ":/in:ro"),
              args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), (worker.work / "job-1.0003" / "out").string() + ":/out:rw"),
              args.end());
    // The chunk's own folder is removed after the upload, while the work folder that other chunks
    // share must stay.
    EXPECT_FALSE(fs::exists(worker.work / "job-1.0003"));
    EXPECT_TRUE(fs::exists(worker.work));
}

TEST(ProcessChunk, RefusesJobIdsThatAreNotPlainNames) {
    FakeWorker worker;
    Market market;
    // Covers the empty id, dot names, separators, a space, a line break and bytes outside ASCII.
    // The last one fails because valid_chunk_key tests single bytes against ASCII ranges, and the
    // UTF-8 bytes of an accented letter lie above them.
    for (const char* id : {"", ".", "..", "job 1/../x?y", "a/b", "../../etc", "job\n1", "caf\xC3\xA9"}) {
        auto a = assignment("0001", 1, 1);
        a.jobId = id;
        auto outcome = process_chunk_cmd(market.server.base(), "tok", a, worker.work.string(), "s");
        EXPECT_FALSE(outcome.ok) << id;
        EXPECT_EQ(outcome.error, "invalid job id") << id;
        // The refused id is handed back unchanged, so the caller can tell which assignment failed.
        EXPECT_EQ(outcome.jobId, id);
    }
    EXPECT_TRUE(market.server.requests().empty());
    EXPECT_FALSE(fs::exists(worker.work));
}

// Each case breaks one step and expects the error to start with that step's name, with the counts
// reached by then.
TEST(ProcessChunk, StopsEarly) {
    struct Case {
        const char* name;
        std::function<void(Market&)> setup;
        std::string error_prefix;
        std::uint64_t rendered = 0;
        std::uint64_t uploaded = 0;
    };
    // An answer without "url" is not an error in storage_url, which returns an empty address, so
    // the failure appears one step later as "scene pull: ". In the last case frames 1 to 4 are all
    // rendered, two are sent and the third address is refused, hence 4 and 2.
    const Case cases[] = {
        {"scene URL refused", [](Market& m) { m.download_url_status = 403; },
         "download-url: /storage/download-url -> 403 Forbidden"},
        {"scene URL missing", [](Market& m) { m.download_url_without_url = true; }, "scene pull: "},
        {"frame URL refused on the third frame", [](Market& m) { m.failing_upload_url = 3; },
         "upload-url: /storage/upload-url -> 500 Internal Server Error", 4, 2},
    };
    for (const auto& c : cases) {
        FakeWorker worker;
        Market market;
        c.setup(market);
        auto outcome = process_chunk_cmd(market.server.base(), "tok-secret", assignment("0002", 1, 4),
                                         worker.work.string(), "s.blend");
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(outcome.ok);
        // What was done before the stop counts.
        EXPECT_EQ(outcome.framesRendered, c.rendered);
        EXPECT_EQ(outcome.framesUploaded, c.uploaded);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->rfind(c.error_prefix, 0), 0u) << *outcome.error;
        // Error texts are passed on to others, so neither the bearer token nor the dispatch token
        // may appear in them.
        EXPECT_EQ(outcome.error->find("secret"), std::string::npos);
        // Only "rendering" was reported, and the given-up chunk's folder is gone.
        EXPECT_EQ(market.states(), std::vector<std::string>{rendering_state});
        EXPECT_FALSE(fs::exists(worker.work / "job-1.0002"));
        EXPECT_TRUE(fs::exists(worker.work));
    }
}

TEST(ProcessChunk, RenderFailureCarriesTheLogTail) {
    FakeWorker worker;
    ScopedEnv skip("FAKE_DOCKER_SKIP_FRAME", "2");
    Market market;
    auto outcome = process_chunk_cmd(market.server.base(), "tok", assignment("0001", 1, 3), worker.work.string(), "s");
    EXPECT_FALSE(outcome.ok);
    // The log claims that frame 2 was rendered although its file is missing, so the failure must
    // come from looking at the output folder and not from the worker's words.
    EXPECT_EQ(outcome.error, "render: rendered 1\nrendered 2\nrendered 3");
    EXPECT_TRUE(market.server.requests_to("POST", "/storage/upload-url").empty());
}

// A refused frame does not stop the chunk: the loop goes on, "uploaded" is still reported and no
// error is set. Only the counts, 3 rendered against 0 uploaded, and the false ok show that the
// chunk is short.
TEST(ProcessChunk, EveryFrameUploadRefused) {
    FakeWorker worker;
    Market market;
    market.frame_put_status = 403;
    auto outcome = process_chunk_cmd(market.server.base(), "tok", assignment("0001", 1, 3), worker.work.string(), "s");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.framesRendered, 3u);
    EXPECT_EQ(outcome.framesUploaded, 0u);
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(market.states(), (std::vector<std::string>{rendering_state, uploaded_state}));
    EXPECT_FALSE(fs::exists(worker.work / "job-1.0001"));
}

// A worker that plants links under frame names must not get the seller's files uploaded.
TEST(ProcessChunk, LinksInTheOutputFolderAreNeverUploaded) {
    FakeWorker worker;
    // Lies outside the chunk's folders, and its text is what the check at the end searches the
    // uploaded bodies for.
    write_file(worker.dir / "home" / ".ssh" / "id_ed25519", "SELLER PRIVATE KEY");
    // Renders frame 2 properly and makes frame 1 a link to the key.
    write_tool(worker.dir / "bin" / "docker", std::string(R"SH(#!/bin/sh
[ "$1" = version ] && exit 0
for a in "$@"; do case "$a" in *:/out:rw) out="${a%:/out:rw}";; esac; done
ln -s ")SH") + (worker.dir / "home" / ".ssh" / "id_ed25519").string() +
                                                  R"SH(" "$out/frame_0001.png"
printf 'PNG-2' > "$out/frame_0002.png"
)SH");
    Market market;
    auto outcome = process_chunk_cmd(market.server.base(), "tok", assignment("0001", 1, 2), worker.work.string(), "s");

    // One frame that is a link fails the whole render, even though frame 2 is a proper file.
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.value_or("").rfind("render: ", 0), 0u) << outcome.error.value_or("");
    // Also holds when nothing was sent; it looks at content, so it would catch the key under
    // whatever frame name it arrived.
    for (const auto& put : market.server.requests_to("PUT", "/blobs/out/"))
        EXPECT_EQ(put.body.find("PRIVATE KEY"), std::string::npos) << put.path;
}

// A stopped chunk leaves its folder behind. A later chunk with the same key, of another job or of
// the same one, must render into a fresh folder and never pass the old frames off as its own.
TEST(ProcessChunk, LeftoversOfAStoppedChunkAreNeverUploaded) {
    for (const char* later_job : {"job-2", "job-1"}) {
        SCOPED_TRACE(later_job);
        // One worker serves both runs, so they share a work folder. For "job-1" the second run
        // gets the same chunk folder as the first, for "job-2" a different one.
        FakeWorker worker;
        {
            Market market;
            market.failing_upload_url = 1;  // stops after the render, with both frames on disk
            auto stopped =
                process_chunk_cmd(market.server.base(), "tok", assignment("0001", 1, 2), worker.work.string(), "s");
            ASSERT_EQ(stopped.error.value_or("").rfind("upload-url: ", 0), 0u) << stopped.error.value_or("");
        }
        // Set only after the first run, which needs both frames to render. An old frame_0002.png
        // counted by mistake would hide the gap and let this run pass.
        ScopedEnv skip("FAKE_DOCKER_SKIP_FRAME", "2");  // this time the worker fails to write frame 2
        Market market;
        auto a = assignment("0001", 1, 2);
        a.jobId = later_job;
        auto outcome = process_chunk_cmd(market.server.base(), "tok", a, worker.work.string(), "s");

        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.value_or("").rfind("render: ", 0), 0u) << outcome.error.value_or("");
        // This market is new, so it recorded requests of the second run alone.
        EXPECT_TRUE(market.server.requests_to("PUT", "/blobs/out/").empty());
    }
}

// The marketplace's range is refused before any folder or request when it claims more frames than
// one render takes; the seller loop carries on with its next assignment.
TEST(ProcessChunk, RefusesARangeAboveTheFrameLimit) {
    FakeWorker worker;
    Market market;
    // A backstop: if the range check let the chunk through, it would stop at the scene address
    // instead of starting a huge render.
    market.download_url_status = 403;
    // Both ends count, so 0 to 4294967295 is 4294967296 frames, one more than 32 bits can hold.
    // Counted in 32 bits it would wrap to 0 and slip under the limit.
    auto outcome =
        process_chunk_cmd(market.server.base(), "tok", assignment("0001", 0, 4294967295u), worker.work.string(), "s");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error,
              "frame range too large: 0-4294967295 is 4294967296 frames, at most 100000 are rendered at once");
    EXPECT_EQ(outcome.framesRendered, 0u);
    EXPECT_TRUE(market.server.requests().empty());
    EXPECT_FALSE(fs::exists(worker.work));
}

TEST(ProcessChunk, RefusesChunkKeysThatAreNotPlainNames) {
    FakeWorker worker;
    Market market;
    // The job id is valid here, since it is checked first and would otherwise hide the error about
    // the key.
    for (const char* key : {"", ".", "..", "../escape", "a/b", "a b", "0001\n", "caf\xC3\xA9", "/abs"}) {
        auto outcome = process_chunk_cmd(market.server.base(), "tok", assignment(key, 1, 1), worker.work.string(), "s");
        EXPECT_FALSE(outcome.ok) << key;
        EXPECT_EQ(outcome.error, "invalid chunk key") << key;
        EXPECT_EQ(outcome.chunkSk, key);
    }
    EXPECT_TRUE(market.server.requests().empty());
    EXPECT_FALSE(fs::exists(worker.work));
    // Guards the other side: capitals, digits, "-" and "_" must stay allowed.
    EXPECT_TRUE(valid_chunk_key("Ab-9_z"));
}

TEST(ProcessChunk, AssignmentDecodingThroughTheCommand) {
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler;
    Json args = {
        {"apiBase", "http://127.0.0.1:1"},
        {"token", "t"},
        {"assignment", {{"jobId", "j"}, {"chunkSk", "0001"}, {"unitStart", 1}, {"unitEnd", 2}, {"dispatchToken", "d"}}},
        {"workDir", "w"},
        {"sceneName", "s"}};
    auto result = table.call("process_chunk_cmd", args, scheduler);
    // The assignment lacks chunkId, so the call itself fails and names the field. A chunk that
    // starts and then fails is different: it comes back as a result with ok set to false.
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("missing field `chunkId`"), std::string::npos) << result.error();
}

// One real chunk: Blender renders a tiny three-frame scene (made once for the suite with
// Blender's own Python) after the Docker probe fails, as on a machine without an engine.
class RealBlenderChunk : public ::testing::Test {
protected:
    static inline fs::path suite_dir;
    // Stays empty when Blender is missing or fails, and the test checks that first.
    static inline std::string scene;

    static void SetUpTestSuite() {
        // The process id keeps test runs at the same time out of each other's folder.
        suite_dir = fs::path(::testing::TempDir()) / ("velotrix-seller-blender-" + std::to_string(::getpid()));
        fs::remove_all(suite_dir);
        const fs::path script = suite_dir / "make_scene.py";
        // One sample at 16 by 16 pixels on the CPU keeps the render short and independent of a
        // graphics card. The script takes its target path from the argument after "--", where
        // Blender stops reading options.
        write_file(script, R"PY(import bpy, sys
s = bpy.context.scene
s.render.engine = 'CYCLES'
s.cycles.device = 'CPU'
s.cycles.samples = 1
s.cycles.use_denoising = False
s.render.resolution_x = 16
s.render.resolution_y = 16
s.render.resolution_percentage = 100
s.frame_start = 1
s.frame_end = 3
bpy.ops.wm.save_as_mainfile(filepath=sys.argv[sys.argv.index('--') + 1])
)PY");
        const fs::path blend = suite_dir / "scene.blend";
        platform::ProcessOptions make;
        // Factory startup keeps the settings and add-ons of the machine's user out of the scene.
        make.argv = {"blender", "-b", "--factory-startup", "--python", script.string(), "--", blend.string()};
        auto made = platform::run(make);
        if (made && made->status.success()) scene = read_file(blend);
    }
    static void TearDownTestSuite() { fs::remove_all(suite_dir); }
};

TEST_F(RealBlenderChunk, RendersAndUploadsEveryFrame) {
    ASSERT_FALSE(scene.empty()) << "Blender (Debian package blender) could not make the test scene";
    auto dir = test_dir();
    // Fails on every call, the probe included, so the renderer choice has to fall back to Blender
    // on the host.
    write_tool(dir / "bin" / "docker", "#!/bin/sh\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
    const char* old_path = std::getenv("PATH");
    // The old PATH is kept behind the fake docker, because the real blender has to be found there.
    ScopedEnv path("PATH", (dir / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    ScopedEnv blender("VELOTRIX_BLENDER", std::nullopt);
    Market market;
    market.scene = scene;

    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler;
    // Goes through the command table, so decoding is covered as well; the unknown "extra" field
    // must be ignored.
    Json args = {{"apiBase", market.server.base()},
                 {"token", "tok-secret"},
                 {"assignment",
                  {{"jobId", "job_7"},
                   {"chunkSk", "0001"},
                   {"chunkId", "c-1"},
                   {"unitStart", 1},
                   {"unitEnd", 3},
                   {"dispatchToken", "dt-secret"},
                   {"extra", true}}},
                 {"workDir", (dir / "work").string()},
                 {"sceneName", "scene.blend"}};
    auto result = table.call("process_chunk_cmd", args, scheduler);

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["error"], nullptr) << *result;
    EXPECT_EQ((*result)["ok"], true);
    EXPECT_EQ((*result)["framesRendered"], 3);
    EXPECT_EQ((*result)["framesUploaded"], 3);
    EXPECT_GT((*result)["seconds"].get<double>(), 0.0);

    auto states = market.server.requests_to("PUT", "/jobs/");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].target, "/jobs/job_7/chunks/0001");
    EXPECT_EQ(states[0].body, rendering_state);
    EXPECT_EQ(states[1].body, uploaded_state);
    EXPECT_EQ(states[0].authorization, "Bearer tok-secret");

    auto frames = market.server.requests_to("PUT", "/blobs/out/");
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].path, "/blobs/out/frame_000" + std::to_string(i + 1) + ".png");
        // The eight bytes that open any PNG file, which shows that real images arrived and not
        // empty or cut-off files.
        EXPECT_EQ(frames[i].body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
    EXPECT_FALSE(fs::exists(dir / "work" / "job_7.0001"));
}

// On a disk (256 KiB) with less free than the scene download's reserve, the chunk stops with the
// reason and no scene file is left behind. The stand-in market starts inside the child that has the
// small disk, as run_on_small_disk asks.
TEST(ProcessChunk, FullDiskStopsTheScenePullAndLeavesNoPartialFile) {
    FakeWorker worker;
    // The small disk is mounted over this folder, so it has to exist beforehand.
    fs::create_directories(worker.work);
    // Kept outside the small disk, so that the child can write it and the parent can read it
    // afterwards.
    const fs::path result = worker.dir / "result";
    auto run = platform::testing::run_on_small_disk(worker.work, "256k", [&] {
        Market market;
        // 1 MiB can never fit on the 256 KiB disk, so a download that ignored the reserve would
        // still fail, but with another text.
        market.scene.assign(std::size_t{1} << 20, 's');
        auto outcome =
            process_chunk_cmd(market.server.base(), "t", assignment("0001", 1, 2), worker.work.string(), "s.blend");
        // The chunk runs in a child process whose variables the parent cannot see, so the outcome
        // goes through this file: the error on the first line, then one line for each file left
        // over.
        std::ofstream out(result);
        out << outcome.error.value_or("(none)") << "\n";
        for (const auto& entry : fs::recursive_directory_iterator(worker.work))
            if (entry.is_regular_file()) out << "left " << entry.path().filename().string() << "\n";
    });
    // Some machines do not allow mount namespaces; that says nothing about the chunk, so the test
    // is skipped there and not failed.
    if (run == platform::testing::SmallDiskRun::NoNamespace) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(run, platform::testing::SmallDiskRun::Done) << "the chunk on a full disk failed or did not end in time";
    std::ifstream in(result);
    std::string error, line, left;
    std::getline(in, error);
    while (std::getline(in, line)) left += line + "; ";
    EXPECT_EQ(error, "scene pull: stopped: the download would leave less than 2 GiB free on the disk");
    EXPECT_EQ(left, "") << "a partial scene stayed";
}

}  // namespace
}  // namespace velotrix::seller
