/*
 * Drives the job client (submit, poll, finalize and the chunk by chunk fetch) against a
 * marketplace running in the same process, then compares what came back with the requests the
 * market recorded and the files left in the folder. The fixtures build on each other: the first
 * gives every test its own market, folder and scene, the next adds rendered frames, and the last
 * adds chunks that are delivered step by step. Replies, faults and objects must be set on the
 * market before the call that should meet them. The request log grows until it is cleared, so a
 * test that looks at a later run clears it first or counts over both runs.
 */
#include "render_live/jobs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>

#include "platform/small_disk_test_support.hpp"
#include "render_live/frame_check.hpp"
#include "render_live/kept_jobs.hpp"
#include "render_live/loopback_market.hpp"
#include "render_live/commands.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/events.hpp"

namespace velotrix::render_live {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackMarket;
using testing::Reply;
using namespace std::chrono_literals;

// Replaces whatever the file held before. The parent folder has to exist already, because an
// output stream creates no folders.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that is absent or cannot be opened reads as an empty string, so comparing with non-empty
// content also proves that the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only for requests that carry JSON. The scene's PUT holds raw file bytes and is compared as a
// plain string instead.
Json body_of(const testing::Recorded& r) { return Json::parse(r.body); }

// `size` bytes shaped as a whole PNG: the signature, filler, and the IEND chunk last.
std::string png_like(std::size_t size, char fill) {
    // The lengths are passed explicitly because the closing chunk begins with zero bytes: built
    // from a plain C string, it would end at the first of them and come out empty.
    const std::string head("\x89PNG\r\n\x1a\n", 8);
    const std::string end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    // Below 20 bytes (8 of signature and 12 of IEND) there is no room for both ends, so the result
    // is filler alone; size 0 gives an empty object. A size of 300 gives 8 + 280 + 12 bytes.
    if (size < head.size() + end.size()) return std::string(size, fill);
    return head + std::string(size - head.size() - end.size(), fill) + end;
}

// The commands keep their jobs in the application data folder: here one of the test's own.
const bool own_data_folder = [] {
    // Runs while the program's globals are initialised, before the first test, so a command that
    // looks up the data folder during a test already sees this one. The process id keeps two test
    // runs on one machine apart.
    auto data = fs::temp_directory_path() / ("velotrix-jobs-test-data-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // The value itself means nothing: it gives the lambda a constant to initialise, which is what
    // makes it run.
    return true;
}();

// Short time limits, and short waits between the tries of a request that met a passing fault.
const JobClientOptions fast = [] {
    // The 400 ms limits decide how long a test with a stalled reply takes, since each stalled
    // attempt has to run into one of them. The waits between tries start at 5 ms and are capped at
    // 20 ms, so several retries still add little.
    JobClientOptions options;
    options.request_timeout = std::chrono::milliseconds(400);
    options.transfer.timeout = std::chrono::milliseconds(400);
    options.first_retry_wait = std::chrono::milliseconds(5);
    options.retry_wait_cap = std::chrono::milliseconds(20);
    return options;
}();

// Each test gets a new market, an empty folder and a small scene file. The classes derived from it
// rely on the market handing out the id job-1 when a test sets no other.
class JobsTest : public ::testing::Test {
protected:
    // The folder is named after the test and the process, so tests running side by side in
    // separate processes do not share files. It is emptied first in case an earlier run ended
    // before its clean-up.
    void SetUp() override {
        market_ = std::make_unique<LoopbackMarket>();
        dir_ = fs::path(::testing::TempDir()) /
               ("jobs_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The space in the name is deliberate input: it must arrive unchanged in JSON bodies but
        // as %20 in the storage path.
        scene_ = dir_ / "city night.blend";
        write_file(scene_, "BLENDER-v304 scene bytes");
    }
    void TearDown() override {
        // The market is destroyed before the folder is deleted, so the server is gone by the time
        // the files are.
        market_.reset();
        fs::remove_all(dir_);
    }

    // Builds a submission of `chunks` chunks of ten frames each: chunk i covers i*10+1 to i*10+10,
    // so twelve chunks end at frame 120, which is also frameEnd. The quote is 1.5 per chunk, 18.0
    // for twelve. With zero chunks frameEnd is 0, below frameStart.
    matching::SubmitInput input(std::size_t chunks) const {
        matching::SubmitInput in;
        in.apiBase = market_->base();
        in.token = "tok-123";
        in.scenePath = scene_.string();
        in.engine = "blender";
        in.frameStart = 1;
        in.frameEnd = static_cast<std::uint32_t>(chunks * 10);
        for (std::size_t i = 0; i < chunks; ++i) {
            matching::PlanChunk c;
            c.chunkId = "job-9-c" + std::to_string(i);
            c.unitStart = static_cast<std::uint32_t>(i * 10 + 1);
            c.unitEnd = static_cast<std::uint32_t>(i * 10 + 10);
            // Only even chunks name a seller, so one plan shows both forms: a seller's id, and
            // null for a chunk without one.
            if (i % 2 == 0) c.sellerId = "seller-" + std::to_string(i);
            c.buyerCost = 1.5;
            c.sellerEarnings = 1.0;
            c.estSeconds = 60;
            in.chunks.push_back(c);
        }
        in.quoteTotal = 1.5 * static_cast<double>(chunks);
        return in;
    }

    // Held by pointer so that a test walking through a table of cases can replace it with a new
    // market, which drops the replies, faults and recorded requests of the case before.
    std::unique_ptr<LoopbackMarket> market_;
    fs::path dir_;
    fs::path scene_;
};

// Follows one submission through its four requests, in the order create, upload URL, PUT of the
// scene, plan. The order matters because each step needs the one before: the URL request and the
// plan need the job's id, and the PUT needs the URL.
TEST_F(JobsTest, SubmitCreatesUploadsAndSavesThePlan) {
    // Makes the market answer the creation with an id that holds a space and a slash. Unescaped,
    // the slash would split the plan's path into another segment; the last request shows
    // job%207%2Fx instead.
    market_->set_job("job 7/x", {});
    auto in = input(12);
    // Extra slashes at the end of the base must not reach the request path: the first target is
    // still /jobs.
    in.apiBase += "//";
    // JSON has no number for infinity, so this estimate has to be sent as null, and the plan must
    // still go through.
    in.chunks[3].estSeconds = std::numeric_limits<double>::infinity();

    auto outcome = submit_render_job(in, fast);

    EXPECT_EQ(json::compact(outcome.to_json()),
              R"({"ok":true,"jobId":"job 7/x","chunks":12,"dispatched":12,"error":null,"packed":false,)"
              R"("packError":"packing not asked for"})");
    auto reqs = market_->requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /jobs");
    EXPECT_EQ(reqs[0].authorization, "Bearer tok-123");
    EXPECT_EQ(body_of(reqs[0]), (Json{{"kind", "render"},
                                      {"engine", "blender"},
                                      {"frameStart", 1},
                                      {"frameEnd", 120},
                                      {"sceneName", "city night.blend"}}));
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /storage/upload-url");
    EXPECT_EQ(body_of(reqs[1]), (Json{{"jobId", "job 7/x"}, {"kind", "input"}, {"name", "city night.blend"}}));
    EXPECT_EQ(reqs[2].method, "PUT");
    // The upload carries no bearer token: that goes to the marketplace's own endpoints, while the
    // storage URL is used without it.
    EXPECT_EQ(reqs[2].authorization, "");
    EXPECT_EQ(reqs[2].body, read_file(scene_));
    EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "POST /jobs/job%207%2Fx/plan");

    Json plan = body_of(reqs[3]);
    EXPECT_EQ(plan["quoteTotal"], 18.0);
    ASSERT_EQ(plan["chunks"].size(), 12u);
    // chunkSk is the chunk's position in the plan, padded to four digits: index 0 gives 0000 and
    // index 11 gives 0011. It does not come from chunkId.
    EXPECT_EQ(plan["chunks"][0], (Json{{"chunkSk", "0000"},
                                       {"chunkId", "job-9-c0"},
                                       {"sellerId", "seller-0"},
                                       {"unitStart", 1},
                                       {"unitEnd", 10},
                                       {"buyerCost", 1.5},
                                       {"sellerEarnings", 1.0},
                                       {"estSeconds", 60.0},
                                       {"sceneName", "city night.blend"}}));
    EXPECT_EQ(plan["chunks"][11]["chunkSk"], "0011");
    EXPECT_TRUE(plan["chunks"][1]["sellerId"].is_null());
    EXPECT_TRUE(plan["chunks"][3]["estSeconds"].is_null());
}

// A render without chunks still runs through the whole sequence. The plan is the fourth request
// and holds an empty array, not null and not a missing key.
TEST_F(JobsTest, SubmitWithNoChunksSavesAnEmptyPlan) {
    auto outcome = submit_render_job(input(0), fast);

    EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
    EXPECT_EQ(outcome.chunks, 0u);
    EXPECT_EQ(body_of(market_->requests().at(3))["chunks"], Json::array());
}

// Each case spoils one step and leaves the others at the market's normal answers. The number of
// recorded requests then proves where the command stopped: 1 for creation, 2 for the upload URL, 3
// for the PUT, 4 for the plan. A step that was repeated, or a later step that still ran, would
// change that number.
TEST_F(JobsTest, SubmitReportsTheFirstFailingStep) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Reply>> replies;
        std::string error;  // exact text, or the prefix when `prefix_only`
        bool prefix_only = false;
        std::size_t requests;  // how far the command got
    };
    const std::string created = "POST /jobs";
    const std::string upload_url = "POST /storage/upload-url";
    const std::string plan = "POST /jobs/job-1/plan";
    // The error text names the step, then the path and status, then the body written out again as
    // compact JSON, which is why {"message": "down"} loses its space. For the job's id, an `id`
    // key that is present decides alone: when it is empty or not a string, a usable jobId beside
    // it is not tried.
    const std::vector<Case> cases = {
        {"creation refused",
         {{created, {500, R"({"message": "down"})"}}},
         R"(create job: /jobs -> 500 Internal Server Error: {"message":"down"})",
         false,
         1},
        {"creation forbidden",
         {{created, {403, R"({"error":"no credits"})"}}},
         R"(create job: /jobs -> 403 Forbidden: {"error":"no credits"})",
         false,
         1},
        {"creation not JSON", {{created, {200, "<html>oops</html>"}}}, "create job: ", true, 1},
        {"empty id wins over jobId",
         {{created, {200, R"({"id":"","jobId":"j3"})"}}},
         R"(no job id in response: {"id":"","jobId":"j3"})",
         false,
         1},
        {"id not a string", {{created, {200, R"({"id":5})"}}}, R"(no job id in response: {"id":5})", false, 1},
        {"upload url refused",
         {{upload_url, {404, R"({"error":"nope"})"}}},
         R"(scene upload-url: /storage/upload-url -> 404 Not Found: {"error":"nope"})",
         false,
         2},
        {"upload url missing", {{upload_url, {200, R"({"uri":"x"})"}}}, "scene upload: ", true, 2},
        {"storage refuses",
         {{upload_url, {200, R"({"url":"STORE/status"})"}}, {"PUT /refuse", {403, ""}}},
         "scene upload: PUT 403 Forbidden",
         false,
         3},
        {"plan refused",
         {{plan, {500, R"({"error":"bad plan"})"}}},
         R"(save plan: /jobs/job-1/plan -> 500 Internal Server Error: {"error":"bad plan"})",
         false,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        market_ = std::make_unique<LoopbackMarket>();
        // Key and reply are copied out of the table, so changing the body below leaves the case
        // itself as it was.
        for (auto [key, reply] : c.replies) {
            // The market's address is known only once it has been constructed, so the table holds
            // a marker body, exchanged here for a URL on this case's market.
            if (reply.body == R"({"url":"STORE/status"})")
                reply.body = Json{{"url", market_->base() + "/refuse"}}.dump();
            market_->set_reply(key, reply);
        }

        auto outcome = submit_render_job(input(2), fast);

        EXPECT_FALSE(outcome.ok);
        // The outcome gives no id even in the cases where the job was created and a later step
        // failed, so a caller cannot read the job's existence from it.
        EXPECT_EQ(outcome.jobId, std::nullopt);
        EXPECT_EQ(outcome.chunks, 0u);
        EXPECT_EQ(outcome.dispatched, 0u);
        ASSERT_TRUE(outcome.error.has_value());
        if (c.prefix_only) {
            EXPECT_TRUE(outcome.error->starts_with(c.error)) << *outcome.error;
            // The prefix names the step; something must follow it, so that the reader also learns
            // the cause.
            EXPECT_GT(outcome.error->size(), c.error.size()) << *outcome.error;
        } else {
            EXPECT_EQ(*outcome.error, c.error);
        }
        EXPECT_EQ(market_->requests().size(), c.requests);
    }
}

// An answer without `id` may give the id as jobId. `pushed` counts only as a non-negative whole
// number: -1, 2.5 and the string "3" are read as 0 and do not turn the submission into a failure,
// because by then the plan has been accepted.
TEST_F(JobsTest, SubmitAcceptsJobIdAndReadsPushedStrictly) {
    const std::vector<std::pair<std::string, std::uint64_t>> pushed = {{R"({"pushed":3})", 3},
                                                                       {R"({})", 0},
                                                                       {R"({"pushed":-1})", 0},
                                                                       {R"({"pushed":2.5})", 0},
                                                                       {R"({"pushed":"3"})", 0}};
    for (const auto& [answer, dispatched] : pushed) {
        SCOPED_TRACE(answer);
        market_ = std::make_unique<LoopbackMarket>();
        market_->set_reply("POST /jobs", {200, R"({"jobId":"j2"})"});
        market_->set_reply("POST /jobs/j2/plan", {200, answer});

        auto outcome = submit_render_job(input(3), fast);

        EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
        EXPECT_EQ(outcome.jobId, "j2");
        EXPECT_EQ(outcome.chunks, 3u);
        EXPECT_EQ(outcome.dispatched, dispatched);
    }
}

// The scene file is first needed at the upload, after the job and the upload URL were requested,
// so a missing file shows after two requests and without a PUT. The scene's name is taken from the
// path, so the creation request carries it although the file does not exist.
TEST_F(JobsTest, SubmitWithMissingSceneFailsAtUploadAfterCreatingTheJob) {
    auto in = input(1);
    in.scenePath = (dir_ / "gone.blend").string();

    auto outcome = submit_render_job(in, fast);

    EXPECT_EQ(outcome.error, "scene upload: No such file or directory (os error 2)");
    auto reqs = market_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(body_of(reqs[0])["sceneName"], "gone.blend");
}

// A submit cut short at any step (the program killed, the network gone) leaves its job recorded;
// the next submit of the same render picks that job up and sends only what it lacks, so the
// buyer never pays for a second job.
TEST_F(JobsTest, ASubmitCutShortIsResumedNotPaidTwice) {
    // The path as it is sent, with the space of the scene's name percent-encoded. Both the faults
    // and the counting below match on this exact text.
    const std::string scene_put = "PUT /store/job-1/city%20night.blend";
    const std::string plan = "POST /jobs/job-1/plan";
    struct Case {
        const char* name;
        std::function<void(LoopbackMarket&)> cut;    // before the first submit
        std::function<void(LoopbackMarket&)> after;  // what the marketplace holds when it resumes
        std::string first_error;
        // These count the requests of both submits together. A value of 1 therefore means the step
        // was not repeated, neither by the resumed submit nor by a retry inside the first one.
        int jobs_created, scene_puts, plans_sent;
    };
    // The record as it looks when the plan arrived and only its answer was lost. Finding chunks in
    // it tells the resumed submit that the plan is saved, so it must not send a second one.
    const Json planned = {{"job", {{"state", "dispatched"}}},
                          {"chunks", Json::array({Json{{"SK", "CHUNK#0000"}, {"state", "pending"}},
                                                  Json{{"SK", "CHUNK#0001"}, {"state", "pending"}}})}};
    // What is sent again depends on what was lost. A cut upload repeats the scene on the same job
    // (1 creation, 2 uploads, 1 plan); a refused plan repeats only the plan (1, 1, 2); a plan
    // whose answer was lost repeats nothing (1, 1, 1). Only when the marketplace no longer knows
    // the job does everything start again with a second creation (2, 2, 1).
    const std::vector<Case> cases = {
        {"the plan's answer lost", [&](LoopbackMarket& m) { m.spoil(plan, 1, testing::Spoil::Stall); },
         [&](LoopbackMarket& m) { m.set_job("job-1", planned); }, "save plan: ", 1, 1, 1},
        {"the scene upload cut", [&](LoopbackMarket& m) { m.spoil(scene_put, 1, testing::Spoil::Unavailable); },
         [](LoopbackMarket&) {}, "scene upload: ", 1, 2, 1},
        {"the plan refused for a moment", [&](LoopbackMarket& m) { m.spoil(plan, 1, testing::Spoil::Unavailable); },
         [](LoopbackMarket&) {}, "save plan: ", 1, 1, 2},
        {"the job gone from the marketplace",
         [&](LoopbackMarket& m) { m.spoil(scene_put, 1, testing::Spoil::Unavailable); },
         [](LoopbackMarket& m) {
             // Only this answer to the job's record justifies a new creation: the marketplace
             // itself says that the job does not exist.
             m.set_reply("GET /jobs/job-1", {404, R"({"error":"no such job"})"});
         },
         "scene upload: ", 2, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        market_ = std::make_unique<LoopbackMarket>();
        // Each case has a record file of its own, so a job left by one case cannot be resumed by
        // the next.
        KeptJobs kept(dir_ / c.name / "render-jobs.json");
        JobClientOptions options = fast;
        options.kept = &kept;
        auto in = input(2);
        in.outDir = (dir_ / "frames").string();
        c.cut(*market_);

        auto first = submit_render_job(in, options);
        ASSERT_FALSE(first.ok);
        EXPECT_TRUE(first.error.value_or("").starts_with(c.first_error)) << first.error.value_or("");
        // The job must be on file although the submit failed, in the state that marks it as
        // unfinished. This entry is what the second submit finds.
        auto recorded = Json::parse(read_file(kept.file()));
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0]["jobId"], "job-1");
        EXPECT_EQ(recorded[0]["state"], "submitting");
        EXPECT_EQ(read_file(kept.file()).find("tok-123"), std::string::npos) << "the token was kept";

        c.after(*market_);
        // The input is unchanged. The match with the recorded job has to come from the render
        // itself, as nothing here passes the job's id along.
        auto second = submit_render_job(in, options);
        EXPECT_TRUE(second.ok) << second.error.value_or("");
        EXPECT_EQ(second.jobId, "job-1");
        EXPECT_EQ(second.chunks, 2u);

        int jobs = 0, puts = 0, plans = 0;
        for (const auto& r : market_->requests()) {
            // The addition binds tighter than the comparison, so each line joins method and
            // target, compares the text, and adds the result as 0 or 1.
            jobs += r.method + " " + r.target == "POST /jobs";
            puts += r.method + " " + r.target == scene_put;
            plans += r.method + " " + r.target == plan;
        }
        EXPECT_EQ(jobs, c.jobs_created);
        EXPECT_EQ(puts, c.scene_puts);
        EXPECT_EQ(plans, c.plans_sent);
        recorded = Json::parse(read_file(kept.file()));
        // There is still one entry, also where the first job was gone and a second was created:
        // the old record does not stay beside the new one.
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0]["state"], "rendering") << "the pages now follow it to its frames";
        EXPECT_EQ(recorded[0]["outDir"], in.outDir);
    }
}

// The market accepts the creation and does not answer. The bound of 20 s is far above the 400 ms
// limit on purpose: it shows that the command ends by itself without making the test depend on the
// machine's speed.
TEST_F(JobsTest, StalledMarketEndsWithinTheTimeLimit) {
    market_->stall("POST /jobs");
    auto started = std::chrono::steady_clock::now();

    auto outcome = submit_render_job(input(1), fast);

    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.error.value_or("").starts_with("create job: ")) << outcome.error.value_or("");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// Checks how a job record is reduced to counts. "uploaded" and "verified" both count as uploaded,
// "assigned" counts as rendering and "rejected" as failed, while a queued chunk enters only the
// total. The job is complete when its own state says so, or when there is at least one chunk and
// all of them are delivered; an empty list alone does not make it complete.
TEST(JobProgress, CondensesChunkStates) {
    // Builds chunks that have a state and no frame range. They are counted but cannot be drawn, so
    // the `chunks` list in the expected text stays empty.
    auto chunks = [](std::initializer_list<const char*> states) {
        Json all = Json::array();
        for (const char* s : states) all.push_back(Json{{"state", s}});
        return all;
    };
    struct Case {
        const char* name;
        Json record;
        std::string expected;
    };
    // Counting and listing follow different rules. In the case with frame ranges, five chunks give
    // a total of 5 and 2 uploaded, but only four are listed, because a unitStart of -1 is no
    // usable frame. In the case with odd states, six chunks give 1 rendering (assigned) and 1
    // failed (rejected): "Uploaded" with a capital, the number 1 and the missing state count
    // nowhere.
    const std::vector<Case> cases = {
        {"complete job without chunks",
         {{"job", {{"state", "complete"}}}},
         R"({"state":"complete","totalChunks":0,"uploaded":0,"rendering":0,"failed":0,"complete":true,"chunks":[]})"},
        {"complete job still rendering",
         {{"job", {{"state", "complete"}}}, {"chunks", chunks({"rendering"})}},
         R"({"state":"complete","totalChunks":1,"uploaded":0,"rendering":1,"failed":0,"complete":true,"chunks":[]})"},
        {"two of three delivered",
         {{"job", {{"state", "running"}}}, {"chunks", chunks({"uploaded", "verified", "rendering"})}},
         R"({"state":"running","totalChunks":3,"uploaded":2,"rendering":1,"failed":0,"complete":false,"chunks":[]})"},
        {"all delivered",
         {{"job", {{"state", "running"}}}, {"chunks", chunks({"uploaded", "verified", "verified"})}},
         R"({"state":"running","totalChunks":3,"uploaded":3,"rendering":0,"failed":0,"complete":true,"chunks":[]})"},
        {"empty chunk list",
         {{"job", {{"state", "running"}}}, {"chunks", Json::array()}},
         R"({"state":"running","totalChunks":0,"uploaded":0,"rendering":0,"failed":0,"complete":false,"chunks":[]})"},
        {"case matters and odd states count nowhere",
         {{"job", {{"state", 3}}},
          {"chunks",
           Json::array({Json{{"state", "Uploaded"}}, Json{{"state", 1}}, Json::object(), Json{{"state", "assigned"}},
                        Json{{"state", "rejected"}}, Json{{"state", "queued"}}})}},
         R"({"state":"unknown","totalChunks":6,"uploaded":0,"rendering":1,"failed":1,"complete":false,"chunks":[]})"},
        {"each chunk with its frames and a state the screen draws",
         {{"job", {{"state", "running"}}},
          {"chunks", Json::array({Json{{"state", "verified"}, {"unitStart", 1}, {"unitEnd", 4}},
                                  Json{{"state", "assigned"}, {"unitStart", 5}, {"unitEnd", 8}},
                                  Json{{"state", "queued"}, {"unitStart", 9}, {"unitEnd", 12}},
                                  Json{{"state", "rejected"}, {"unitStart", 13}, {"unitEnd", 16}},
                                  Json{{"state", "verified"}, {"unitStart", -1}, {"unitEnd", 2}}})}},
         R"({"state":"running","totalChunks":5,"uploaded":2,"rendering":1,"failed":1,"complete":false,"chunks":[)"
         R"({"unitStart":1,"unitEnd":4,"state":"uploaded"},{"unitStart":5,"unitEnd":8,"state":"rendering"},)"
         R"({"unitStart":9,"unitEnd":12,"state":"waiting"},{"unitStart":13,"unitEnd":16,"state":"failed"}]})"},
        {"chunks not an array",
         {{"job", "complete"}, {"chunks", {{"a", 1}}}},
         R"({"state":"unknown","totalChunks":0,"uploaded":0,"rendering":0,"failed":0,"complete":false,"chunks":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::compact(progress_of(c.record).to_json()), c.expected);
    }
}

// Polling through the command table either returns the progress or fails with the marketplace's
// own text; an unknown job is not turned into an empty progress.
TEST_F(JobsTest, PollReadsTheJobOrRejects) {
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler(1);
    // The job's state is only "running", so the `complete` checked below has to come from its
    // single chunk being verified. The slash in the id must be sent as %2F.
    market_->set_job("j/1", {{"job", {{"state", "running"}}}, {"chunks", Json::array({Json{{"state", "verified"}}})}});
    market_->set_reply("GET /jobs/nope", {404, R"({"error":"no such job"})"});

    auto progress = table.call("poll_render_job_cmd",
                               {{"apiBase", market_->base() + "/"}, {"token", "t"}, {"jobId", "j/1"}}, scheduler);
    ASSERT_TRUE(progress.has_value()) << progress.error();
    EXPECT_EQ((*progress)["complete"], true);
    EXPECT_EQ(market_->requests().back().target, "/jobs/j%2F1");
    EXPECT_EQ(market_->requests().back().authorization, "Bearer t");

    auto refused =
        table.call("poll_render_job_cmd", {{"apiBase", market_->base()}, {"token", "t"}, {"jobId", "nope"}}, scheduler);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), R"(/jobs/nope -> 404 Not Found: {"error":"no such job"})");
}

// Adds rendered frames to the market, and helpers that tell two kinds of request apart: asking for
// a frame's download URL, and fetching its bytes from storage.
class FinalizeTest : public JobsTest {
protected:
    // The filler letter follows the frame number (frame 3 gives 'd'), so a frame saved under
    // another frame's name shows up when the contents are compared.
    void frame(std::uint32_t f, std::size_t size) {
        market_->put_object("job-1/" + matching::frame_file_name(f), png_like(size, static_cast<char>('a' + f % 26)));
    }
    // Bodies of the requests for download URLs, in order of arrival. They show which frames were
    // asked about and with which chunk, not whether any bytes were fetched.
    std::vector<Json> download_requests() const {
        std::vector<Json> bodies;
        for (const auto& r : market_->requests())
            if (r.target == "/storage/download-url") bodies.push_back(body_of(r));
        return bodies;
    }
    // Frames are fetched several at once, so requests arrive in no fixed order.
    static std::vector<Json> sorted_by_name(std::vector<Json> bodies) {
        std::sort(bodies.begin(), bodies.end(),
                  [](const Json& a, const Json& b) { return a.value("name", "") < b.value("name", ""); });
        return bodies;
    }
    // Actual fetches of frame bytes. A frame that is found to be home already can appear among the
    // URL requests and still be absent here.
    std::vector<std::string> store_gets() const {
        std::vector<std::string> gets;
        for (const auto& r : market_->requests())
            if (r.method == "GET" && r.target.starts_with("/store/")) gets.push_back(r.target);
        return gets;
    }
    // Lists hidden files too, so a temporary file left behind by a download makes the comparison
    // fail. The names are sorted because a directory is read in no defined order, and the folder
    // has to exist.
    std::vector<std::string> files(const fs::path& folder) const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The chunk sent for a frame comes from the ranges in the job's record. Frame 1 lies in 0003;
// frame 2 lies in two ranges and takes the later one, whose doubled prefix is stripped to 0007;
// frame 3 lies in none and gets 0000. The reversed range 40 to 30 covers nothing, so its numeric
// SK is never needed.
TEST_F(FinalizeTest, StoresFramesAndDropsUndersizedOnes) {
    market_->set_job("job-1",
                     {{"job", {{"state", "complete"}}},
                      {"chunks", Json::array({Json{{"SK", "CHUNK#0003"}, {"unitStart", 1}, {"unitEnd", 2}},
                                              Json{{"SK", "CHUNK#CHUNK#0007"}, {"unitStart", 2}, {"unitEnd", 2}},
                                              Json{{"SK", 9}, {"unitStart", 40}, {"unitEnd", 30}}})}});
    frame(1, 300);
    frame(2, 200);
    frame(3, 1000);
    fs::path out = dir_ / "renders" / "night";
    fs::create_directories(out);
    write_file(out / "frame_0002.png", std::string(5000, 's'));  // stale frame from an earlier run
    market_->state_sizes(true);                                  // which storage says is not the 200 bytes it now holds

    auto report = finalize_render_job(market_->base(), "tok", "job-1", 1, 3, out.string() + "//", fast);

    // Frame 2 did arrive, but 200 bytes are too few for a frame, so it is reported missing and its
    // file is gone, the stale one included. That differs from a download that fails, which leaves
    // an earlier file in place. The folder is reported exactly as it was passed in, with its
    // trailing slashes.
    EXPECT_EQ(json::compact(report.to_json()),
              R"({"ok":false,"outDir":")" + out.string() +
                  R"(//","framesDownloaded":2,"expected":3,"missing":[2],"error":null})");
    EXPECT_EQ(files(out), (std::vector<std::string>{"frame_0001.png", "frame_0003.png"}));
    EXPECT_EQ(read_file(out / "frame_0003.png"), png_like(1000, 'd'));
    auto bodies = sorted_by_name(download_requests());
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], (Json{{"jobId", "job-1"}, {"kind", "output"}, {"name", "frame_0001.png"}, {"chunk", "0003"}}));
    EXPECT_EQ(bodies[1]["chunk"], "0007");
    EXPECT_EQ(bodies[2]["chunk"], "0000");
}

// One run over eight frames in which each bad frame fails in its own way. A failure costs that
// frame only: frame 17, behind the stalled frame 16, still comes home, and the run itself reports
// no error.
TEST_F(FinalizeTest, EachWayAFrameCanFailMakesItMissing) {
    // The limit lies between 256 and 257 bytes: frame 10 is kept, while frame 11, one byte
    // smaller, is missing.
    frame(10, 257);  // smallest frame that counts
    frame(11, 256);
    frame(12, 0);
    // 13: no such object (404)
    frame(14, 4000);
    market_->set_download_url("frame_0014.png", "");  // empty URL
    frame(15, 4000);
    market_->set_download_url("frame_0015.png", 15);  // URL not a string
    frame(16, 4000);
    market_->set_download_url("frame_0016.png", market_->base() + "/stall");
    market_->stall("GET /stall");
    frame(17, 600);
    fs::path out = dir_ / "out";

    auto report = finalize_render_job(market_->base(), "tok", "job-1", 10, 17, out.string(), fast);

    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.expected, 8u);
    EXPECT_EQ(report.framesDownloaded, 2u);
    EXPECT_EQ(report.missing, (std::vector<std::uint32_t>{11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(report.error, std::nullopt);
    // The folder did not exist before the call, so finalize creates it, and the six failed frames
    // leave nothing in it.
    EXPECT_EQ(files(out), (std::vector<std::string>{"frame_0010.png", "frame_0017.png"}));
}

// Re-running finalize while storage fails must not cost the frames an earlier run saved: a frame
// that was never fetched, or whose download failed, leaves the file in the folder as it was. Where
// storage states a size the saved file does not have, the download is tried and fails.
TEST_F(FinalizeTest, FailingStorageKeepsFramesAnEarlierRunSaved) {
    struct Case {
        const char* name;
        std::function<void(LoopbackMarket&)> setup;
    };
    // Makes storage state 700 bytes for frames whose saved files have 900. The mismatch forces a
    // download attempt, which the case can then let fail.
    auto sized = [](LoopbackMarket& m) {
        m.state_sizes(true);
        for (std::uint32_t f = 1; f <= 3; ++f)
            m.put_object("job-1/" + matching::frame_file_name(f), std::string(700, 'n'));
    };
    // The first three cases fail before a URL is known, the others at the URL or the download
    // itself. A saved file must survive either way, so nothing may be removed or overwritten
    // before the new bytes have arrived.
    const Case cases[] = {
        {"download URL refused",
         [](LoopbackMarket& m) {
             m.set_reply("POST /storage/download-url", {500, "{}"});
         }},
        {"download URL not JSON",
         [](LoopbackMarket& m) {
             m.set_reply("POST /storage/download-url", {200, "<html>"});
         }},
        {"download URL request stalls", [](LoopbackMarket& m) { m.stall("POST /storage/download-url"); }},
        {"object refused (GET 500)",
         [&](LoopbackMarket& m) {
             sized(m);
             for (std::uint32_t f = 1; f <= 3; ++f)
                 m.set_reply("GET /store/job-1/" + matching::frame_file_name(f), {500, "{}"});
         }},
        {"empty URL",
         [](LoopbackMarket& m) {
             m.set_reply("POST /storage/download-url", {200, R"({"url":"","size":700})"});
         }},
        {"download stalls",
         [](LoopbackMarket& m) {
             m.set_reply("POST /storage/download-url", {200, R"({"url":")" + m.base() + R"(/stall","size":700})"});
             m.stall("GET /stall");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        market_ = std::make_unique<LoopbackMarket>();
        c.setup(*market_);
        fs::path out = dir_ / "saved";
        fs::remove_all(out);
        fs::create_directories(out);
        // 900 equal letters are no PNG, so without a stated size these files do not pass as frames
        // that are already home, and each case really depends on the failing request.
        for (std::uint32_t f = 1; f <= 3; ++f) write_file(out / matching::frame_file_name(f), std::string(900, 'k'));

        auto report = finalize_render_job(market_->base(), "tok", "job-1", 1, 3, out.string(), fast);

        EXPECT_FALSE(report.ok);
        // The frames are reported missing although their files are still there: missing means that
        // this run could not establish the frame as home, not that the folder lacks a file of that
        // name.
        EXPECT_EQ(report.missing, (std::vector<std::uint32_t>{1, 2, 3}));
        EXPECT_EQ(files(out), (std::vector<std::string>{"frame_0001.png", "frame_0002.png", "frame_0003.png"}));
        for (std::uint32_t f = 1; f <= 3; ++f)
            EXPECT_TRUE(read_file(out / matching::frame_file_name(f)) == std::string(900, 'k')) << f;
    }
}

// A refusal for a frame counts against that frame and not against the run: both are listed as
// missing, `error` stays empty, and the output folder has been created all the same.
TEST_F(FinalizeTest, RefusedDownloadUrlMakesTheFrameMissing) {
    market_->set_reply("POST /storage/download-url", {403, R"({"error":"not yours"})"});

    auto report = finalize_render_job(market_->base(), "tok", "job-1", 5, 6, (dir_ / "o").string(), fast);

    EXPECT_EQ(report.missing, (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(report.error, std::nullopt);
    EXPECT_TRUE(fs::is_directory(dir_ / "o"));
}

// Without the job's record no frame is tried. `missing` is then empty, since no frame was looked
// for, so a caller has to read `ok` and `error` and must not take an empty list for success.
// `expected` still gives the size of the requested range.
TEST_F(FinalizeTest, UnreadableJobAttemptsNoFrame) {
    for (auto reply : {Reply{404, R"({"error":"unknown job"})"}, Reply{200, "not json"}, Reply{500, "{}"}}) {
        SCOPED_TRACE(reply.body);
        market_ = std::make_unique<LoopbackMarket>();
        market_->set_reply("GET /jobs/job-1", reply);

        auto report = finalize_render_job(market_->base(), "tok", "job-1", 1, 3, (dir_ / "o").string(), fast);

        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.expected, 3u);
        EXPECT_TRUE(report.missing.empty());
        EXPECT_EQ(report.framesDownloaded, 0u);
        EXPECT_FALSE(report.error.value_or("").empty());
        EXPECT_TRUE(download_requests().empty());
    }
    market_->set_reply("GET /jobs/job-1", {404, R"({"error":"unknown job"})"});
    auto report = finalize_render_job(market_->base(), "tok", "job-1", 1, 3, (dir_ / "o").string(), fast);
    EXPECT_EQ(report.error, R"(/jobs/job-1 -> 404 Not Found: {"error":"unknown job"})");
}

TEST_F(FinalizeTest, ChunkRangesFromTheRecordAreReadDefensively) {
    // The first range ends at the largest 32-bit number. A 32-bit counter stepping through it
    // would wrap to 0 and never finish, so the lookup has to be limited by the frames asked for,
    // here 1 and 2.
    market_->set_job("job-1",
                     {{"job", {{"state", "complete"}}},
                      {"chunks", Json::array({
                                     Json{{"SK", "CHUNK#0001"}, {"unitStart", 0}, {"unitEnd", 4294967295u}},
                                     Json{{"SK", "CHUNK#0002"}, {"unitStart", 4294967297u}, {"unitEnd", 4294967297u}},
                                     Json{{"SK", "CHUNK#0003"}, {"unitStart", -1}, {"unitEnd", 2.0}},
                                 })}});
    frame(1, 400);
    frame(2, 400);

    auto report = finalize_render_job(market_->base(), "tok", "job-1", 1, 2, (dir_ / "o").string(), fast);

    EXPECT_TRUE(report.ok);
    auto bodies = sorted_by_name(download_requests());
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["chunk"], "0002");  // 2^32 + 1 keeps its low bits: frame 1
    EXPECT_EQ(bodies[1]["chunk"], "0001");  // chunk 3's range is 0..0 once unusable numbers are dropped
}

// The count for 9 to 3 has to be 0. Computed as 3 - 9 + 1 in unsigned 32-bit numbers it would be
// 4294967291. With nothing expected and nothing missing, the report is ok.
TEST_F(FinalizeTest, ReversedRangeAttemptsNothing) {
    auto report = finalize_render_job(market_->base(), "tok", "job-1", 9, 3, (dir_ / "o").string(), fast);

    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.expected, 0u);
    EXPECT_TRUE(report.missing.empty());
    EXPECT_TRUE(download_requests().empty());
}

// The road of a job through the command table: submit, poll until complete, finalize.
TEST_F(FinalizeTest, SubmitPollFinalizeThroughCommands) {
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler(1);
    auto in = input(2).to_json();
    // Two chunks from the helper would reach frame 20; the range is cut to 4 to match the record
    // the market is given below.
    in["frameEnd"] = 4;

    auto submitted = table.call("submit_render_job_cmd", {{"input", in}}, scheduler);
    ASSERT_TRUE(submitted.has_value()) << submitted.error();
    EXPECT_EQ((*submitted)["ok"], true) << json::compact(*submitted);
    EXPECT_EQ(market_->object("job-1/city night.blend"), read_file(scene_));

    // Takes the place of sellers rendering the job. The job's own state stays "dispatched", so the
    // poll must find it complete from its two delivered chunks.
    market_->set_job(
        "job-1",
        {{"job", {{"state", "dispatched"}}},
         {"chunks",
          Json::array({Json{{"SK", "CHUNK#0000"}, {"state", "uploaded"}, {"unitStart", 1}, {"unitEnd", 2}},
                       Json{{"SK", "CHUNK#0001"}, {"state", "verified"}, {"unitStart", 3}, {"unitEnd", 4}}})}});
    auto progress = table.call("poll_render_job_cmd",
                               {{"apiBase", market_->base()}, {"token", "tok-123"}, {"jobId", "job-1"}}, scheduler);
    ASSERT_TRUE(progress.has_value()) << progress.error();
    EXPECT_EQ((*progress)["complete"], true);

    // Frame 4 is left out on purpose, so the finalize step ends with one missing frame. The
    // command still returns a value: an incomplete result is a report, not a rejected call.
    for (std::uint32_t f = 1; f <= 3; ++f) frame(f, 1024);
    fs::path out = dir_ / "frames";
    auto finalized = table.call("finalize_render_job_cmd",
                                {{"apiBase", market_->base()},
                                 {"token", "tok-123"},
                                 {"jobId", "job-1"},
                                 {"frameStart", 1},
                                 {"frameEnd", 4},
                                 {"outDir", out.string()}},
                                scheduler);
    ASSERT_TRUE(finalized.has_value()) << finalized.error();
    EXPECT_EQ(json::compact(*finalized), R"({"ok":false,"outDir":")" + out.string() +
                                             R"(","framesDownloaded":3,"expected":4,"missing":[4],"error":null})");
    EXPECT_EQ(files(out), (std::vector<std::string>{"frame_0001.png", "frame_0002.png", "frame_0003.png"}));

    // Here the call itself is rejected, before any request, and the text names both the argument
    // and the command.
    auto bad = table.call("submit_render_job_cmd", {{"input", Json{{"apiBase", "x"}}}}, scheduler);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("invalid args `input` for command `submit_render_job_cmd`: ")) << bad.error();
}

// Frames fetched several at once make the same report and folder as one after another: gaps,
// frames claimed by two chunks, undersized objects and frames that were never rendered.
TEST_F(FinalizeTest, ParallelFetchMatchesOneAfterAnother) {
    // The two ranges overlap in frames 20 to 30, so the chunk chosen there must not depend on the
    // order in which the fetchers get to the frames.
    market_->set_job("job-1",
                     {{"job", {{"state", "complete"}}},
                      {"chunks", Json::array({Json{{"SK", "CHUNK#0000"}, {"unitStart", 1}, {"unitEnd", 30}},
                                              Json{{"SK", "CHUNK#0001"}, {"unitStart", 20}, {"unitEnd", 40}}})}});
    for (std::uint32_t f = 1; f <= 40; ++f) {
        if (f % 7 == 0) continue;              // never rendered
        frame(f, f % 5 == 0 ? 100 : 300 + f);  // every fifth an error page
    }
    market_->set_download_url("frame_0033.png", "");

    struct Run {
        FinalizeReport report;
        std::vector<std::string> files;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        std::uint64_t last_bytes = 0;
    };
    // Runs finalize into a folder of its own, so the second run cannot find the first one's frames
    // already home and has to fetch everything itself.
    auto run = [&](unsigned parallel, const std::string& folder) {
        Run r;
        JobClientOptions options = fast;
        options.parallel_frames = parallel;
        // Records each progress call. It changes `r` without a lock, so it depends on the calls
        // coming one at a time even while several frames are being fetched.
        options.on_frames = [&](std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
            r.progress.emplace_back(done, total);
            EXPECT_GE(bytes, r.last_bytes);
            r.last_bytes = bytes;
        };
        r.report = finalize_render_job(market_->base(), "tok", "job-1", 1, 40, (dir_ / folder).string(), options);
        r.files = files(dir_ / folder);
        return r;
    };
    Run one = run(1, "one");
    Run four = run(4, "four");

    // The folder is the one field that has to differ between the runs; with it made equal, the
    // remaining reports can be compared as text.
    four.report.outDir = one.report.outDir;
    EXPECT_EQ(json::compact(four.report.to_json()), json::compact(one.report.to_json()));
    EXPECT_EQ(four.files, one.files);
    // Of 40 frames, five are multiples of 7 and were not rendered, seven more are multiples of 5
    // and too small, and frame 33 has an empty URL: 40 - 5 - 7 - 1 = 27.
    EXPECT_EQ(one.report.framesDownloaded, 27u);
    for (const Run* r : {&one, &four}) {
        // There is one call per frame asked for, not per frame saved: 40 calls for 27 files. A
        // frame that fails also moves the count on, otherwise it would stop short of the total.
        ASSERT_EQ(r->progress.size(), 40u);
        for (std::size_t i = 0; i < r->progress.size(); ++i)
            EXPECT_EQ(r->progress[i], (std::pair<std::uint64_t, std::uint64_t>{i + 1, 40}));
        EXPECT_EQ(r->last_bytes, four.last_bytes);
    }
    auto bodies = sorted_by_name(download_requests());
    // Both runs are in the log, 40 requests each, since a URL is requested for the failing frames
    // too. Sorted by name, the two requests for frame f stand at 2*(f-1) and the place after it.
    ASSERT_EQ(bodies.size(), 80u);
    EXPECT_EQ(bodies[2 * 24]["chunk"], "0001");  // frame 25, claimed by both chunks: the later one
}

TEST_F(FinalizeTest, SecondRunFetchesOnlyWhatIsStillMissing) {
    for (std::uint32_t f = 1; f <= 6; ++f) frame(f, 400 + f);
    // This reply stays until it is replaced, so the retries within the first run cannot get past
    // it.
    market_->set_reply("GET /store/job-1/frame_0004.png", {503, "{}"});
    fs::path out = dir_ / "again";

    auto first = finalize_render_job(market_->base(), "tok", "job-1", 1, 6, out.string(), fast);
    EXPECT_EQ(first.missing, (std::vector<std::uint32_t>{4}));

    market_->clear_requests();
    // These 404 bytes are plain letters and not a PNG, but they have the size of the stored frame
    // (400 + 4). That matters in the third run, where storage states sizes and this file therefore
    // counts as home.
    market_->set_reply("GET /store/job-1/frame_0004.png", {200, std::string(404, 'd')});
    auto second = finalize_render_job(market_->base(), "tok", "job-1", 1, 6, out.string(), fast);
    EXPECT_TRUE(second.ok);
    // The count covers the whole range, including the five frames that were already in the folder;
    // only the list of fetches shows that a single frame was transferred.
    EXPECT_EQ(second.framesDownloaded, 6u);
    EXPECT_EQ(store_gets(), (std::vector<std::string>{"/store/job-1/frame_0004.png"}));

    // A saved frame of another size than storage states is fetched again; one of the stated size is not.
    write_file(out / "frame_0002.png", std::string(900, 'x'));
    market_->state_sizes(true);
    market_->clear_requests();
    auto third = finalize_render_job(market_->base(), "tok", "job-1", 1, 6, out.string(), fast);
    EXPECT_TRUE(third.ok);
    EXPECT_EQ(store_gets(), (std::vector<std::string>{"/store/job-1/frame_0002.png"}));
    EXPECT_EQ(read_file(out / "frame_0002.png"), png_like(402, 'c'));
}

// A download cut off by a crash or a power failure leaves a frame of the right name but not the
// whole image; where storage states no size, only a whole PNG counts as home.
TEST_F(FinalizeTest, ACutOffFrameIsFetchedAgain) {
    for (std::uint32_t f = 1; f <= 4; ++f) frame(f, 4000);
    fs::path out = dir_ / "cut";
    fs::create_directories(out);
    const std::string whole = png_like(4000, 'b');
    write_file(out / "frame_0001.png", whole.substr(0, 1000));  // cut off after 1,000 bytes
    write_file(out / "frame_0002.png", std::string(4000, 0));   // the size, but never written
    write_file(out / "frame_0003.png", png_like(4000, 'z'));    // whole: kept as it is
    write_file(out / "frame_0004.png", whole.substr(3000));     // the end without the start

    // Storage states no sizes here, so each file is judged by its shape. Frame 2 has the right
    // length and is still rejected, which a comparison of sizes alone would not have done.
    auto report = finalize_render_job(market_->base(), "tok", "job-1", 1, 4, out.string(), fast);

    EXPECT_TRUE(report.ok);
    auto gets = store_gets();  // fetched several at once, in no fixed order
    std::sort(gets.begin(), gets.end());
    EXPECT_EQ(gets, (std::vector<std::string>{"/store/job-1/frame_0001.png", "/store/job-1/frame_0002.png",
                                              "/store/job-1/frame_0004.png"}));
    EXPECT_EQ(read_file(out / "frame_0001.png"), png_like(4000, 'b'));
    // Storage holds this frame filled with 'd', so finding 'z' proves the saved file was left
    // alone and not replaced by an equal one.
    EXPECT_EQ(read_file(out / "frame_0003.png"), png_like(4000, 'z'));
}

TEST(FrameIsHome, WholeByTheStatedSizeOrAsAPng) {
    auto dir = fs::temp_directory_path() / ("velotrix_frame_home_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(dir / "whole.png", png_like(300, 'w'));
    write_file(dir / "plain", std::string(300, 'w'));
    // A stated size decides alone, in both directions: the whole PNG of 300 bytes fails against
    // 299, and 300 plain letters pass against 300. Only without a stated size does the file have
    // to look like a complete PNG.
    EXPECT_TRUE(frame_is_home(dir / "whole.png", std::nullopt));
    EXPECT_FALSE(frame_is_home(dir / "whole.png", 299));
    EXPECT_FALSE(frame_is_home(dir / "plain", std::nullopt));
    EXPECT_TRUE(frame_is_home(dir / "plain", 300)) << "storage's size is the word where it states one";
    EXPECT_FALSE(frame_is_home(dir / "absent.png", std::nullopt));
    // The link points to a file that passes by itself, so only its being a link can make the
    // answer false.
    fs::create_symlink(dir / "whole.png", dir / "link.png");
    EXPECT_FALSE(frame_is_home(dir / "link.png", std::nullopt)) << "a link is not a frame";
    fs::remove_all(dir);
}

// A finalize killed mid-download leaves each fetcher's hidden temporary file; the next run over
// the folder removes those, and nothing else (never through a link).
TEST_F(FinalizeTest, ARunRemovesTheTemporaryFilesOfAKilledOne) {
    frame(1, 500);
    fs::path out = dir_ / "leftovers";
    fs::create_directories(out);
    write_file(out / ".frame_0001.png.part-0123456789ab", std::string(2000, 'p'));
    // Frame 12345 lies outside the requested range of 1 to 1, and the file is empty. It must go
    // all the same: leftovers are recognised by their name, not by the frames of this run.
    write_file(out / ".frame_12345.png.part-fedcba987654", "");
    write_file(dir_ / "notes.txt", "the user's");
    // The name fits the pattern, but it is a link. It has to stay, and the file it points to must
    // be neither deleted nor emptied.
    fs::create_symlink(dir_ / "notes.txt", out / ".frame_0002.png.part-aaaaaaaaaaaa");
    // The start of the name fits, but "mine" is not the twelve hexadecimal digits that the removed
    // files end in, so this file is left alone.
    write_file(out / ".frame_0003.png.part-mine", "not ours");
    write_file(out / "holiday.png", "the user's");

    auto report = finalize_render_job(market_->base(), "tok", "job-1", 1, 1, out.string(), fast);

    EXPECT_TRUE(report.ok);
    EXPECT_EQ(files(out), (std::vector<std::string>{".frame_0002.png.part-aaaaaaaaaaaa", ".frame_0003.png.part-mine",
                                                    "frame_0001.png", "holiday.png"}));
    EXPECT_EQ(read_file(dir_ / "notes.txt"), "the user's");
}

// What finalize reports home is on the disk first: the frames this run wrote and then their folder,
// in one batch after the last download; frames kept from an earlier run are not flushed again.
// When the disk will not take them, those frames are not reported home.
TEST_F(FinalizeTest, FramesAreOnTheDiskBeforeTheyAreReportedHome) {
    for (std::uint32_t f = 1; f <= 5; ++f) frame(f, 600 + f);
    fs::path out = dir_ / "flushed";
    fs::create_directories(out);
    // Already a whole PNG of the stored size, so this run neither fetches nor flushes it. It must
    // be absent from the recorded batch.
    write_file(out / "frame_0005.png", png_like(605, 'f'));
    struct Flush {
        std::vector<std::string> files;
        std::string folder;
        bool all_in_place = true;
    };
    std::vector<Flush> flushes;
    JobClientOptions options = fast;
    bool refuse = false;
    // Stands in for writing to the disk. It notes what it is handed and can be switched to fail,
    // so the test sees the moment of the flush without needing a faulty disk.
    options.flush = [&](const std::vector<fs::path>& files,
                        const fs::path& folder) -> std::expected<void, std::string> {
        Flush flush;
        for (const auto& f : files) {
            flush.files.push_back(f.filename().string());
            // The new frames have 601 to 604 bytes. Finding each above 600 under its final name
            // shows that the files are complete and renamed by the time of the flush, not still on
            // their way.
            flush.all_in_place = flush.all_in_place && fs::file_size(f) > 600;
        }
        std::sort(flush.files.begin(), flush.files.end());
        flush.folder = folder.string();
        flushes.push_back(flush);
        if (refuse) return std::unexpected(std::string("Input/output error (os error 5)"));
        return {};
    };

    auto report = finalize_render_job(market_->base(), "tok", "job-1", 1, 5, out.string(), options);

    EXPECT_TRUE(report.ok);
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].files,
              (std::vector<std::string>{"frame_0001.png", "frame_0002.png", "frame_0003.png", "frame_0004.png"}));
    EXPECT_EQ(flushes[0].folder, out.string());
    EXPECT_TRUE(flushes[0].all_in_place);

    refuse = true;
    // With one frame removed, the second run fetches that frame alone, so the failing flush
    // concerns only that frame.
    fs::remove(out / "frame_0002.png");
    auto refused = finalize_render_job(market_->base(), "tok", "job-1", 1, 5, out.string(), options);
    EXPECT_FALSE(refused.ok);
    // Only the frame this run wrote loses its place. The other four were home before and still
    // count, although the flush failed for the run.
    EXPECT_EQ(refused.missing, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(refused.framesDownloaded, 4u);
    // Unlike the failure of a single download, a failed flush appears in `error`, since it
    // concerns the whole batch and is not the fault of one frame.
    EXPECT_EQ(refused.error, "could not put the frames on the disk: Input/output error (os error 5)");
}

// Passing faults on the way to the job record or a frame (a busy marketplace or storage, an answer cut short, a stall
// past the time limit) are waited out, so one run brings every frame home; a refusal is not asked again.
TEST_F(FinalizeTest, OneRunWaitsOutPassingFaults) {
    // The faults set with a count are used up by the requests that meet them, after which the
    // market answers normally again. The replies for frames 5 and 6 do not change however often
    // they are asked.
    for (std::uint32_t f = 1; f <= 5; ++f) frame(f, 500 + f);
    market_->spoil("GET /jobs/job-1", 1, testing::Spoil::CutShort);
    market_->spoil("POST /storage/download-url", 2, testing::Spoil::Unavailable);
    market_->spoil("GET /store/job-1/frame_0002.png", 1, testing::Spoil::Unavailable);
    market_->spoil("GET /store/job-1/frame_0003.png", 2, testing::Spoil::CutShort);
    market_->spoil("GET /store/job-1/frame_0004.png", 1, testing::Spoil::Stall);
    market_->set_reply("GET /store/job-1/frame_0005.png", {403, R"({"error":"not yours"})"});
    // frame 6 was never stored: 404
    fs::path out = dir_ / "faulty";

    auto report = finalize_render_job(market_->base(), "tok", "job-1", 1, 6, out.string(), fast);

    EXPECT_EQ(report.missing, (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(report.error, std::nullopt);
    EXPECT_EQ(files(out),
              (std::vector<std::string>{"frame_0001.png", "frame_0002.png", "frame_0003.png", "frame_0004.png"}));
    for (std::uint32_t f = 1; f <= 4; ++f)
        EXPECT_EQ(read_file(out / matching::frame_file_name(f)), png_like(500 + f, static_cast<char>('a' + f))) << f;
    // The counts separate waiting from giving up. Frame 3 is fetched three times, two answers cut
    // short and one whole; the 403 and the 404 are final and are asked for once each.
    auto gets = store_gets();
    EXPECT_EQ(std::count(gets.begin(), gets.end(), "/store/job-1/frame_0003.png"), 3);
    EXPECT_EQ(std::count(gets.begin(), gets.end(), "/store/job-1/frame_0005.png"), 1);
    EXPECT_EQ(std::count(gets.begin(), gets.end(), "/store/job-1/frame_0006.png"), 1);
}

// A folder on a disk that fills (256 KiB): the report names the frame and the system's "no space
// left" text, no partial file stays, and the frame an earlier run saved is kept. The market starts
// inside the child that has the small disk, as run_on_small_disk asks.
TEST(FinalizeOnAFullDisk, StopsWithTheSystemsTextAndKeepsCompleteFrames) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("finalize_full_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path out = dir / "frames";
    fs::create_directories(out);
    // Lies beside the small disk and not on it, so the result can still be written when that disk
    // is full, and the parent process can read it afterwards.
    const fs::path result = dir / "result";
    auto bytes_of = [](std::uint32_t f) { return std::string(100000, static_cast<char>('a' + f)); };
    auto run = platform::testing::run_on_small_disk(out, "256k", [&] {
        // Written inside the child, so it takes its share of the small disk. Storage states the
        // same 100,000 bytes for this frame, which makes it count as home although it is no PNG.
        write_file(out / "frame_0001.png", bytes_of(1));  // saved by an earlier run
        LoopbackMarket market;
        market.state_sizes(true);
        for (std::uint32_t f = 1; f <= 6; ++f) market.put_object("job-1/" + matching::frame_file_name(f), bytes_of(f));
        auto report = finalize_render_job(market.base(), "tok", "job-1", 1, 6, out.string(), fast);
        std::ofstream written(result);
        written << report.error.value_or("(none)") << "\n"
                << report.framesDownloaded << " " << report.missing.size() << "\n";
        for (const auto& entry : fs::directory_iterator(out)) {
            std::string name = entry.path().filename().string();
            // A name such as frame_0001.png has 14 characters with its digit at index 9. That
            // digit gives the frame's number and so the content expected; a file with another name
            // or other bytes is noted as left over.
            bool whole = name.size() == 14 && name.starts_with("frame_000") &&
                         read_file(entry.path()) == bytes_of(static_cast<std::uint32_t>(name[9] - '0'));
            written << (whole ? "whole " : "left ") << name << "\n";
        }
    });
    // Some systems do not let the test create a mount namespace. The case is then skipped, because
    // nothing about finalize was tried.
    if (run == platform::testing::SmallDiskRun::NoNamespace) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(run, platform::testing::SmallDiskRun::Done) << "finalize on a full disk failed or did not end in time";
    std::ifstream in(result);
    std::string error, line, partial;
    std::uint64_t downloaded = 0, missing = 0;
    std::getline(in, error);
    in >> downloaded >> missing;
    std::vector<std::string> whole;
    // Reading the two numbers leaves the end of their line in the stream, so the first line read
    // here is empty. The check for an empty line keeps it from being taken for a leftover file.
    while (std::getline(in, line)) {
        if (line.starts_with("whole "))
            whole.push_back(line.substr(6));
        else if (!line.empty())
            partial += line + "; ";
    }
    fs::remove_all(dir);
    EXPECT_TRUE(error.starts_with("frame_000")) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_EQ(partial, "") << "a partial frame stayed";
    EXPECT_NE(std::find(whole.begin(), whole.end(), "frame_0001.png"), whole.end()) << "the saved frame went";
    // The report must agree with the folder: each frame counted as home is a complete file, and
    // each complete file is counted, including the one saved earlier.
    EXPECT_EQ(downloaded, whole.size());
    EXPECT_EQ(downloaded + missing, 6u);
    EXPECT_GE(missing, 3u);  // 256 KiB hold two frames of 100 KB at most
}

}  // namespace
}  // namespace velotrix::render_live

namespace velotrix::render_live {
namespace {

// What the commands tell the page while they work: counts that only grow and end at the total.
TEST_F(FinalizeTest, CommandsSendProgressEndingAtTheTotal) {
    // Guards the list because the sink may be called from whichever thread is fetching a frame.
    std::mutex mutex;
    std::vector<Json> events;
    dispatch::set_event_sink([&](const std::string& name, const Json& payload) {
        std::lock_guard lock(mutex);
        if (name == progress_event) events.push_back(payload);
    });
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler(1);
    // Three MiB, 3,145,728 bytes. The new content has to be in the scene file before the submit,
    // which reads it for the upload.
    std::string scene_bytes(3 << 20, 's');  // big enough for the transfer to report on its way
    write_file(scene_, scene_bytes);
    ASSERT_TRUE(table.call("submit_render_job_cmd", {{"input", input(1).to_json()}}, scheduler).has_value());
    for (std::uint32_t f = 1; f <= 30; ++f) frame(f, 300 + f);
    ASSERT_TRUE(table
                    .call("finalize_render_job_cmd",
                          {{"apiBase", market_->base()},
                           {"token", "t"},
                           {"jobId", "job-1"},
                           {"frameStart", 1},
                           {"frameEnd", 30},
                           {"outDir", (dir_ / "p").string()}},
                          scheduler)
                    .has_value());
    // The sink is global and holds references to this test's mutex and list, so it has to be
    // removed before they go out of scope; a later event would otherwise reach destroyed objects.
    dispatch::set_event_sink(nullptr);

    std::uint64_t frame_bytes = 0;
    for (std::uint32_t f = 1; f <= 30; ++f) frame_bytes += 300 + f;
    // The phases count in different units. For the upload, `done` and `total` are bytes; for the
    // download they are frames, with the bytes given separately: 30 frames of 300 + f bytes make
    // 9,000 + 465 = 9,465.
    const struct {
        const char* phase;
        std::uint64_t total;
        std::uint64_t bytes;
    } phases[] = {{"upload", scene_bytes.size(), scene_bytes.size()}, {"download", 30, frame_bytes}};
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.phase);
        std::vector<Json> seen;
        for (const auto& e : events)
            if (e["phase"] == phase.phase) seen.push_back(e);
        ASSERT_FALSE(seen.empty());
        // Neither number may go back between two events, or a progress bar on the page would jump
        // backwards. Equal values are allowed.
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GE(seen[i]["done"].get<std::uint64_t>(), seen[i - 1]["done"].get<std::uint64_t>());
            EXPECT_GE(seen[i]["bytes"].get<std::uint64_t>(), seen[i - 1]["bytes"].get<std::uint64_t>());
        }
        // The last event has to match exactly, so the page ends at the full total and not at the
        // last intermediate report.
        EXPECT_EQ(seen.back(), (Json{{"jobId", "job-1"},
                                     {"phase", phase.phase},
                                     {"done", phase.total},
                                     {"total", phase.total},
                                     {"bytes", phase.bytes}}));
    }
}

}  // namespace
}  // namespace velotrix::render_live

namespace velotrix::render_live {
namespace {

// Frames come home chunk by chunk while the job renders: each look fetches the frames of the chunks
// delivered since, a frame once home is not asked for again while the folder holds it as stored, and
// the last chunk's frames make the job whole.
class ReadyFramesTest : public FinalizeTest {
protected:
    // Describes a job whose chunks have three frames each: three states give the ranges 1 to 3, 4
    // to 6 and 7 to 9. The job's own state stays "rendering" throughout, so completion can only
    // come from the chunks. One digit is appended to the SK, which gives four-digit numbers for up
    // to ten chunks.
    void chunks(std::initializer_list<const char*> states) {
        Json list = Json::array();
        std::uint32_t first = 1;
        int i = 0;
        for (const char* state : states) {
            list.push_back({{"SK", "CHUNK#000" + std::to_string(i++)},
                            {"state", state},
                            {"unitStart", first},
                            {"unitEnd", first + 2}});
            first += 3;
        }
        market_->set_job("job-1", {{"job", {{"state", "rendering"}}}, {"chunks", list}});
    }
    // One look at the job for frames 1 to 9. The request log is cleared first, so the helpers that
    // read it afterwards speak of this look alone. The caller passes in the frames it knows to be
    // home and takes the new list from the result.
    ReadyFrames look(const std::vector<FrameHome>& home) {
        market_->clear_requests();
        auto ready = fetch_ready_frames(market_->base(), "tok", "job-1", 1, 9, out().string(), home, fast);
        EXPECT_TRUE(ready) << ready.error();
        return ready.value_or(ReadyFrames{});
    }
    fs::path out() const { return dir_ / "live"; }
    // Reduces the home list to frame numbers. The order is kept, so the comparisons also check
    // that the frames come back in ascending order.
    static std::vector<std::uint32_t> frames_of(const ReadyFrames& r) {
        std::vector<std::uint32_t> frames;
        for (const auto& h : r.home) frames.push_back(h.frame);
        return frames;
    }
};

TEST_F(ReadyFramesTest, BringsHomeEachChunkOnceAsItIsDelivered) {
    for (std::uint32_t f = 1; f <= 9; ++f) frame(f, 300 + f);

    // Only the first chunk is delivered, so six of the nine stored frames must not be asked for
    // yet, even though storage could already serve them. "assigned" counts as rendering, hence 2
    // below.
    chunks({"uploaded", "rendering", "assigned"});
    auto first = look({});
    EXPECT_EQ(frames_of(first), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(first.fetched, 3u);
    EXPECT_FALSE(first.allHome);
    EXPECT_EQ(first.progress.uploaded, 1u);
    EXPECT_EQ(first.progress.rendering, 2u);
    EXPECT_EQ(read_file(out() / "frame_0002.png"), png_like(302, 'c'));
    EXPECT_EQ(download_requests().size(), 3u);

    // Nothing new: the frames home are neither fetched nor asked for again.
    auto idle = look(first.home);
    EXPECT_EQ(idle.fetched, 0u);
    EXPECT_EQ(frames_of(idle), frames_of(first));
    EXPECT_TRUE(download_requests().empty());

    // A frame the user deleted meanwhile is fetched again with the next chunk's.
    fs::remove(out() / "frame_0001.png");
    // The next look has four frames to fetch: the deleted frame 1 and the new chunk's 4, 5 and 6.
    // A listed frame is therefore checked against the folder and not simply believed.
    chunks({"uploaded", "verified", "rendering"});
    auto second = look(idle.home);
    EXPECT_EQ(second.fetched, 4u);
    EXPECT_EQ(frames_of(second), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(sorted_by_name(download_requests()).front()["name"], "frame_0001.png");

    chunks({"uploaded", "verified", "uploaded"});
    auto last = look(second.home);
    EXPECT_EQ(last.fetched, 3u);
    // allHome speaks of the frames in the folder, `complete` of the chunks at the marketplace.
    // Here both hold, since the third chunk is delivered and all nine frames have arrived.
    EXPECT_TRUE(last.allHome);
    EXPECT_TRUE(last.progress.complete);
    EXPECT_EQ(files(out()).size(), 9u);
    auto j = last.to_json();
    EXPECT_EQ(j["fetched"], 3);
    EXPECT_EQ(j["allHome"], true);
    EXPECT_EQ(j["error"], nullptr);
    EXPECT_EQ(j["progress"]["uploaded"], 3);

    // Finalize after it finds every frame complete and downloads none.
    market_->state_sizes(true);
    market_->clear_requests();
    auto report = finalize_render_job(market_->base(), "tok", "job-1", 1, 9, out().string(), fast);
    EXPECT_TRUE(report.ok);
    EXPECT_TRUE(store_gets().empty());
}

// A delivered chunk may come home in part. The frame that failed is left out of the returned list,
// and that alone makes the next look try it again.
TEST_F(ReadyFramesTest, AFrameThatFailsStaysOutOfHomeAndIsTriedAtTheNextLook) {
    for (std::uint32_t f = 1; f <= 3; ++f) frame(f, 500);
    market_->set_reply("GET /store/job-1/frame_0002.png", {404, "<Error/>"});
    chunks({"uploaded", "rendering", "rendering"});
    auto first = look({});
    EXPECT_EQ(frames_of(first), (std::vector<std::uint32_t>{1, 3}));

    market_->set_reply("GET /store/job-1/frame_0002.png", {200, std::string(500, 'q')});
    // A home list that no longer matches the folder (another size) does not keep a frame.
    std::vector<FrameHome> home = first.home;
    // Frame 9 is claimed although its chunk is still rendering and no such file exists. The claim
    // must be dropped, not carried on into the next list.
    home.push_back({9, 12345});
    home[0].bytes = 499;
    auto second = look(home);
    EXPECT_EQ(frames_of(second), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(second.fetched, 2u);  // frame 2, and frame 1 checked against storage again
    // Frame 1 was asked about because its listed size was wrong, but its file is still a whole
    // PNG, so no bytes are fetched for it. `fetched` is 2 with a single download.
    EXPECT_EQ(store_gets(), (std::vector<std::string>{"/store/job-1/frame_0002.png"}));
}

// The details keep each chunk, even one with unusable values, which become "", 0 or null: SK 7
// gives an empty chunkSk and a unitStart of -4 gives 0. assignedSellerId wins over sellerId, so
// the second chunk shows s-3, and `reason` fills in where there is no `error`. A `chunks` value
// that is not an array gives an empty list.
TEST(ChunkDetails, TellWhatTheRecordSaysAboutEachChunk) {
    auto record = Json::parse(R"({"chunks":[
        {"SK":"CHUNK#0000","state":"uploaded","unitStart":1,"unitEnd":30,"sellerId":"s-1","attempts":0,"leasesLost":0},
        {"SK":"CHUNK#0001","state":"assigned","unitStart":31,"unitEnd":60,"sellerId":"s-2","assignedSellerId":"s-3",
         "attempts":1,"leasesLost":2,"error":"frames missing from the upload"},
        {"SK":7,"unitStart":-4,"reason":"seller refused"}]})");
    auto details = chunk_details(record);
    ASSERT_EQ(details.size(), 3u);
    EXPECT_EQ(json::compact(details[1].to_json()),
              R"({"chunkSk":"0001","unitStart":31,"unitEnd":60,"state":"assigned","sellerId":"s-3","attempts":1,)"
              R"("leasesLost":2,"error":"frames missing from the upload"})");
    EXPECT_EQ(json::compact(details[2].to_json()),
              R"({"chunkSk":"","unitStart":0,"unitEnd":0,"state":"","sellerId":null,"attempts":null,"leasesLost":null,)"
              R"("error":"seller refused"})");
    EXPECT_EQ(details[0].sellerId, "s-1");
    EXPECT_TRUE(chunk_details(Json::parse(R"({"chunks":{}})")).empty());
}

// The command's form of the look takes no client options, so the short time limits of the other
// tests do not apply here. An unreadable job rejects the call with the marketplace's text.
TEST_F(ReadyFramesTest, CommandDecodesTheHomeListAndRejectsAnUnreadableJob) {
    frame(1, 300);
    chunks({"uploaded", "rendering", "rendering"});
    auto ready = fetch_ready_frames_cmd(market_->base(), "tok", "job-1", 1, 9, out().string(), {});
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["home"], Json::parse(R"([{"frame":1,"bytes":300}])"));
    EXPECT_EQ(FrameHome::from_json(Json::parse(R"({"frame":4,"bytes":9})"))->bytes, 9u);
    // An entry without its size is refused and not read as 0 bytes, since the size is what a
    // listed frame is compared by.
    EXPECT_FALSE(FrameHome::from_json(Json::parse(R"({"frame":4})")));

    market_->set_reply("GET /jobs/job-1", {404, R"({"error":"no such job"})"});
    auto gone = fetch_ready_frames_cmd(market_->base(), "tok", "job-1", 1, 9, out().string(), {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), R"(/jobs/job-1 -> 404 Not Found: {"error":"no such job"})");
}

}  // namespace
}  // namespace velotrix::render_live
