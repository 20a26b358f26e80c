/*
 * Runs the planning commands through the command table, with a local fake marketplace in place of
 * the real one. The tests cover a plan with sellers, the fallback to an unassigned plan when the
 * list cannot be fetched, the time limit of the fetch, and the errors for arguments that do not
 * decode. Arguments start from job_args, and each test changes only the fields it is about.
 */
#include "render_planning/commands.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "render_planning/fake_market.hpp"
#include "dispatch/command_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velotrix::render_planning {
namespace {

using namespace matching;

using namespace std::chrono_literals;

// The slower seller is listed second but has the better reputation, so the plan's order of sellers
// cannot simply follow the list.
const char* two_sellers = R"({"sellers":[
    {"id":"s-b","gpuName":"NVIDIA GeForce RTX 4090","vendor":"nvidia","benchmark":100,"vramMb":24576,"reputation":0.5,"freeSlots":4},
    {"id":"s-a","gpuName":"AMD Radeon RX 7900 XTX","vendor":"amd","benchmark":90,"vramMb":24576,"reputation":0.9,"freeSlots":4}]})";

// A complete input for 120 frames. An empty apiBase is allowed and means that no seller list is
// requested.
Json job_args(const std::string& apiBase, const std::string& token = "tok-1") {
    Json input = Json::parse(R"({"engine":"blender","frameStart":1,"frameEnd":120,"samples":128,"resolutionPx":2073600,
        "complexity":0.5,"minVramMb":8000,"minTier":1,"deadlineSecsFromNow":86400,"budgetTotal":0})");
    input["apiBase"] = apiBase;
    input["token"] = token;
    return Json{{"input", input}};
}

// A loopback port that was free a moment ago and has nobody listening on it.
std::string closed_port_base() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then reads back which one it was.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class CommandsTest : public ::testing::Test {
protected:
    // Each test gets its own fixture object and so a freshly filled table.
    CommandsTest() { register_commands(table_); }
    dispatch::CommandResult call(std::string_view name, Json args) {
        return table_.call(name, std::move(args), scheduler_);
    }

    dispatch::CommandTable table_;
    dispatch::InlineScheduler scheduler_{1};
};

TEST_F(CommandsTest, PlanJobUsesTheMarketplaceSellersWithBearerAuth) {
    FakeMarket market(answer(200, two_sellers));
    // The extra slashes check that a base URL ending in "/" still reaches the endpoint.
    auto plan = call("plan_job", job_args(market.base() + "//"));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(market.authorization(), "Bearer tok-1");
    EXPECT_EQ((*plan)["chunkCount"], 3);
    EXPECT_EQ((*plan)["unassigned"], 0);
    // The three chunks alternate between the sellers, s-a, s-b and s-a again, though s-a has free
    // slots left.
    EXPECT_EQ((*plan)["chunks"][0]["sellerId"], "s-a");
    EXPECT_EQ((*plan)["chunks"][1]["sellerId"], "s-b");
    EXPECT_EQ((*plan)["chunks"][2]["sellerGpu"], "AMD Radeon RX 7900 XTX");
    EXPECT_GT((*plan)["sellerEarningsTotal"].get<double>(), 0.0);
}

TEST_F(CommandsTest, AnyMarketplaceFailureGivesAnUnassignedPlan) {
    FakeMarket error(answer(500, two_sellers));
    FakeMarket malformed(answer(200, R"({"sellers":[{"id":"x",)"));
    // Valid JSON, but the seller lacks fields such as benchmark, so decoding the list fails rather
    // than parsing it.
    FakeMarket wrong_shape(answer(200, R"({"sellers":[{"id":"x","gpuName":"g","vendor":"nvidia"}]})"));
    FakeMarket forbidden(answer(403, R"({"error":"no"})"));
    const std::pair<const char*, std::string> cases[] = {
        {"down", closed_port_base()},
        {"500", error.base()},
        {"malformed JSON", malformed.base()},
        {"not a seller list", wrong_shape.base()},
        {"403", forbidden.base()},
        {"no base URL", ""},
        {"unsupported scheme", "gopher-x://127.0.0.1:1"},
    };
    for (const auto& [label, base] : cases) {
        auto plan = call("plan_job", job_args(base));
        // A failed fetch must not fail the command: the plan still comes back, with all three
        // chunks unassigned.
        ASSERT_TRUE(plan) << label << ": " << plan.error();
        EXPECT_EQ((*plan)["unassigned"], 3) << label;
        EXPECT_EQ((*plan)["sellerEarningsTotal"], 0.0) << label;
        // With no seller to pay, the platform's share equals the whole price.
        EXPECT_EQ((*plan)["platformTake"], (*plan)["buyerTotal"]) << label;
        for (const auto& chunk : (*plan)["chunks"]) {
            EXPECT_EQ(chunk["sellerId"], nullptr) << label;
            // Chunks without a seller still carry a price of at least 0.01.
            EXPECT_GE(chunk["buyerCost"].get<double>(), 0.01) << label;
        }
    }
}

TEST(SellerList, SlowMarketplaceIsCutOffAtTheLimit) {
    EXPECT_EQ(seller_list_limit, 10s);
    // Declared before the server, so it is destroyed after it; the handler reads it by reference
    // from another thread, hence the atomic.
    std::atomic<bool> release{false};
    FakeMarket slow([&](const httplib::Request&, httplib::Response& res) {
        // Waits up to 300 x 10 ms = 3 s, but stops early once release is set, so the test need not
        // sit out the full time.
        for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
        res.set_content(two_sellers, "application/json");
    });
    auto started = std::chrono::steady_clock::now();
    auto sellers = fetch_available_sellers(slow.base(), "tok", 200ms);
    auto took = std::chrono::steady_clock::now() - started;
    release = true;
    EXPECT_TRUE(sellers.empty());
    // The bound lies between the 200 ms limit and the 3 s answer: roomy enough for a busy machine,
    // yet too short for a client that waited for the reply.
    EXPECT_LT(took, 2500ms);
    // One request only, so a timeout is not followed by a retry.
    EXPECT_EQ(slow.requests(), 1);
}

TEST(SellerList, NoBaseUrlSendsNothing) {
    EXPECT_TRUE(fetch_available_sellers("", "tok").empty());
    FakeMarket market(answer(200, two_sellers));
    EXPECT_EQ(fetch_available_sellers(market.base(), "t").size(), 2u);
    EXPECT_EQ(market.requests(), 1);
}

TEST_F(CommandsTest, PreviewSplitAndMergeOutput) {
    Json args = job_args("");
    args["parallelism"] = 2;
    args["input"]["frameEnd"] = 7;
    auto preview = call("preview_split", args);
    ASSERT_TRUE(preview) << preview.error();
    // Seven frames make a single chunk even with a parallelism of 2.
    EXPECT_EQ(preview->dump(), R"({"engine":"blender","chunkCount":1,"ranges":[[1,7]]})");

    Json merge = job_args("");
    merge["input"]["frameEnd"] = 3;
    // The frames arrive as 3, 1, 2 and from two chunks; the paths must come back in frame order,
    // a, b, c.
    merge["frames"] = Json::parse(R"([{"frame":3,"path":"c","chunkId":"x"},{"frame":1,"path":"a","chunkId":"x"},
        {"frame":2,"path":"b","chunkId":"y"}])");
    auto merged = call("merge_output", merge);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(
        merged->dump(),
        R"({"complete":true,"orderedPaths":["a","b","c"],"missing":[],"duplicates":[],"expected":3,"received":3})");
}

TEST_F(CommandsTest, UndecodableArgumentsAreRejected) {
    // Each input below is valid except for one thing, so the error text can be tied to that field.
    // job_args has no "parallelism" key, which the preview_split case without one relies on.
    Json no_budget = job_args("");
    no_budget["input"].erase("budgetTotal");
    Json negative_parallelism = job_args("");
    negative_parallelism["parallelism"] = -1;
    Json bad_frame = job_args("");
    bad_frame["frames"] = Json::parse(R"([{"frame":1,"path":"a"}])");
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"plan_job", Json::object(), dispatch::missing_key_text("plan_job", "input")},
        {"plan_job", no_budget, dispatch::invalid_arg_text("plan_job", "input", "missing field `budgetTotal`")},
        {"preview_split", job_args(""), dispatch::missing_key_text("preview_split", "parallelism")},
        {"preview_split", negative_parallelism,
         dispatch::invalid_arg_text("preview_split", "parallelism", "invalid value: integer `-1`, expected u64")},
        {"merge_output", bad_frame, dispatch::invalid_arg_text("merge_output", "frames", "missing field `chunkId`")},
    };
    for (const auto& c : cases) {
        auto result = call(c.command, c.args);
        ASSERT_FALSE(result) << c.command;
        // The full text is compared, so the command, the argument and the reason must all be named
        // correctly.
        EXPECT_EQ(result.error(), c.error) << c.command;
    }
}

}  // namespace
}  // namespace velotrix::render_planning
