/*
 * Checks plans and notebook quotes at two levels. The first tests call the planning functions
 * directly with fixed sellers and explicit or counted times, so ids, deadlines and prices can be
 * compared with exact values. The fixture's tests go through a command table instead, from JSON
 * input to a JSON answer or a decode error. They also change the process environment, which the
 * fixture clears again.
 */
#include "ai_planning/ai_planning.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ai_planning/commands.hpp"
#include "dispatch/command_table.hpp"
#include "render_planning/fake_market.hpp"

namespace velotrix::ai_planning {
namespace {

using matching::AvailableSeller;
using matching::FixedSellers;

AvailableSeller seller(std::string id, double reputation, std::uint32_t vram = 24576, std::uint32_t benchmark = 100,
                       std::string gpu = "NVIDIA GeForce RTX 4090", std::string vendor = "nvidia") {
    // The braces fill AvailableSeller by position, with benchmark before memory and reputation,
    // while the parameters run reputation, memory, benchmark. Swapping the two integers would
    // still compile.
    return {std::move(id), std::move(gpu), std::move(vendor), benchmark, vram, reputation, 4};
}

BatchAiInput batch(std::uint32_t units, double costPerUnit, std::uint32_t vram = 8000) {
    BatchAiInput in;
    in.task = "caption";
    in.modelRef = "m";
    in.unitCount = units;
    in.costPerUnit = costPerUnit;
    in.minVramMb = vram;
    in.deadlineSecsFromNow = 86400;
    in.budgetTotal = 0;
    return in;
}

FinetuneInput finetune(std::uint32_t steps, std::uint32_t vram) {
    FinetuneInput in;
    in.baseModel = "b";
    in.datasetRows = 10;
    in.steps = steps;
    in.minVramMb = vram;
    in.deadlineSecsFromNow = 86400;
    in.budgetTotal = 5;
    return in;
}

// Returns first, then first + 1 and so on, so the readings a planner takes differ and an id built
// from the first one can be told from an id built from a later one.
Clock ticking(std::uint64_t first) {
    return [t = first]() mutable { return t++; };
}

// Json keeps its members in insertion order, so comparing this vector also pins the order in which
// a record is written.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

TEST(BatchJob, UnitsSamplesAndTierFromTheInput) {
    struct Case {
        const char* label;
        std::uint32_t units;
        double cost;
        std::uint32_t vram;
        std::uint32_t frameEnd, samples;
        std::uint8_t tier;
    };
    // Samples are the cost times 128, rounded, then held between 1 and the u32 maximum: 0.001
    // gives 0.128, which rounds to 0 and is raised to 1, while 2.5 / 128 gives exactly 2.5 and
    // becomes 3. The memory values sit on both sides of the tier steps: 11999 is still tier 1,
    // 12000 starts tier 2, 15999 stays there and 16000 starts tier 3.
    const Case cases[] = {
        {"no units plan one", 0, 1.0, 8000, 1, 128, 1},
        {"tiny cost rounds up to one sample", 10, 0.001, 11999, 10, 1, 1},
        {"half a sample rounds away from zero", 10, 2.5 / 128, 12000, 10, 3, 2},
        {"negative cost", 10, -4, 15999, 10, 1, 2},
        {"huge cost caps at u32", 10, 1e12, 16000, 10, 4294967295u, 3},
    };
    for (const auto& c : cases) {
        matching::RenderJob job = batch_job(batch(c.units, c.cost, c.vram), 1700000000);
        EXPECT_EQ(job.id, "ai-1700000000") << c.label;
        EXPECT_EQ(job.frameStart, 1u) << c.label;
        EXPECT_EQ(job.frameEnd, c.frameEnd) << c.label;
        EXPECT_EQ(job.samples, c.samples) << c.label;
        EXPECT_EQ(job.minTier, c.tier) << c.label;
        EXPECT_EQ(job.deadline, 1700086400u) << c.label;
    }
    EXPECT_NEAR(matching::reference_seconds_per_frame(batch_job(batch(1, 1.0), 0)) * 16, 12.49, 0.01);
}

TEST(FinetuneJob, OneUnitOnATierThreeSeller) {
    struct Case {
        std::uint32_t steps, vram, samples, planned_vram;
    };
    // Samples are steps / 4 in whole numbers, so 1000 gives 250, 4 gives 1 and 3 gives 0, without
    // the minimum of one that batch jobs have. Memory below 12000 is raised to 12000, and 20000 is
    // kept.
    const Case cases[] = {{1000, 8000, 250, 12000}, {3, 20000, 0, 20000}, {4, 12000, 1, 12000}};
    for (const auto& c : cases) {
        matching::RenderJob job = finetune_job(finetune(c.steps, c.vram), 42);
        EXPECT_EQ(job.id, "lora-42");
        EXPECT_EQ(job.samples, c.samples) << c.steps;
        EXPECT_EQ(job.minVramMb, c.planned_vram) << c.vram;
        EXPECT_EQ(job.minTier, 3);
        EXPECT_EQ(job.complexity, 1.0);
        EXPECT_EQ(job.frameEnd, 1u);
    }
}

TEST(AiPlans, BatchWithoutSellersIsUnassignedAndABudgetOfZeroIsACap) {
    FixedSellers none({});
    AiPlan p = plan_batch_ai(batch(120, 1.0), none, ticking(1700000000));
    EXPECT_EQ(p.unassigned, 3u);
    // Unassigned chunks still carry a price, so the total is above the zero budget.
    EXPECT_FALSE(p.withinBudget);
    Json j = p.to_json();
    EXPECT_EQ(keys_of(j),
              (std::vector<std::string>{"task", "buyerTotal", "sellerEarningsTotal", "platformTake", "estFinishSeconds",
                                        "chunkCount", "unassigned", "withinBudget", "chunks"}));
    EXPECT_EQ(j["task"], "caption");
    const Json& c0 = j["chunks"][0];
    // The id carries the clock's first reading; the second would give ai-1700000001.
    EXPECT_EQ(c0["chunkId"], "ai-1700000000-c0");
    EXPECT_EQ(c0["unitStart"], 1);
    EXPECT_EQ(c0["unitEnd"], 40);
    EXPECT_EQ(c0["units"], 40);
    EXPECT_EQ(c0["sellerGpu"], nullptr);
    EXPECT_EQ(keys_of(j["chunks"][0]), (std::vector<std::string>{"chunkId", "unitStart", "unitEnd", "units",
                                                                 "sellerGpu", "buyerCost", "estSeconds"}));
    EXPECT_EQ(j["platformTake"], j["buyerTotal"]);

    BatchAiInput generous = batch(120, 1.0);
    generous.budgetTotal = 1000;
    EXPECT_TRUE(plan_batch_ai(generous, none, ticking(1)).withinBudget);
}

TEST(AiPlans, BatchUsesEligibleSellers) {
    FixedSellers market({seller("big", 0.9, 24576), seller("small", 0.9, 8000)});
    AiPlan p = plan_batch_ai(batch(120, 1.0, 16000), market, ticking(5));
    ASSERT_EQ(p.chunks.size(), 3u);
    for (const auto& c : p.chunks) EXPECT_EQ(c.sellerGpu, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(p.unassigned, 0u);
    EXPECT_GT(p.sellerEarningsTotal, 0.0);
}

TEST(AiPlans, FinetuneIsAlwaysOneChunkOfOneUnit) {
    // Both sellers pass the 12000 memory floor and the first has the better reputation, yet the
    // second must win: its benchmark of 70 reaches tier 3 and 60 does not.
    FixedSellers market({seller("low-tier", 0.9, 24576, 60), seller("fit", 0.5, 16000, 70, "RTX 3090")});
    AiPlan p = plan_finetune(finetune(1000, 8000), market, ticking(9));
    ASSERT_EQ(p.chunks.size(), 1u);
    EXPECT_EQ(p.task, "finetune");
    EXPECT_EQ(p.chunks[0].chunkId, "lora-9-c0");
    EXPECT_EQ(p.chunks[0].unitStart, 1u);
    EXPECT_EQ(p.chunks[0].unitEnd, 1u);
    EXPECT_EQ(p.chunks[0].units, 1u);
    EXPECT_EQ(p.chunks[0].sellerGpu, "RTX 3090");
    EXPECT_EQ(p.withinBudget, p.buyerTotal <= 5);
}

TEST(NotebookQuotes, ChoosesTheMostReputedSellerOrTheCloudReference) {
    struct Case {
        const char* label;
        std::vector<AvailableSeller> sellers;
        std::uint32_t vram;
        std::optional<std::string> chosen;
    };
    // In the memory case b has the better reputation, but its 8000 is below 16000, so a wins. In
    // the tie case all three have 0.8 and z is chosen although it is listed first, so the id and
    // not the list order decides.
    const std::vector<Case> cases = {
        {"nobody", {}, 0, std::nullopt},
        {"highest reputation", {seller("a", 0.5), seller("b", 0.95), seller("c", 0.7)}, 0, "b"},
        {"memory filter", {seller("a", 0.5, 24576), seller("b", 0.95, 8000)}, 16000, "a"},
        {"tie goes to the last by id", {seller("z", 0.8), seller("m", 0.8), seller("a", 0.8)}, 0, "z"},
        {"nobody big enough", {seller("a", 0.5, 8000)}, 16000, std::nullopt},
    };
    for (const auto& c : cases) {
        FixedSellers market(c.sellers);
        NotebookInput in{2.0, c.vram, "", ""};
        NotebookQuote q = quote_notebook(in, market, 1700000000123, "wss://dispatch.test/prod");
        EXPECT_EQ(q.sellerId, c.chosen) << c.label;
        EXPECT_EQ(q.sessionId, "nb-1700000000123");
        EXPECT_TRUE(q.available);
        if (!c.chosen) {
            // The raw string needs its own delimiter because the text holds a closing parenthesis
            // followed by a quote, which would end a plain one. Comparing the whole dump also pins
            // the member order and the null sellerId. The hourly price is 0.20 * 1.25 * 1.15 =
            // 0.2875, doubled for two hours.
            EXPECT_EQ(
                q.to_json().dump(),
                R"j({"sellerGpu":"RTX 4090 (cloud)","hourlyBuyer":0.2875,"totalBuyer":0.575,"hours":2.0,"connectCommand":"","available":true,"sessionId":"nb-1700000000123","wsUrl":"wss://dispatch.test/prod","sellerId":null})j")
                << c.label;
            continue;
        }
        EXPECT_EQ(q.connectCommand,
                  "python buyer_connect.py --session nb-1700000000123 --ws wss://dispatch.test/prod --token "
                  "<YOUR_LOGIN_TOKEN>");
        EXPECT_DOUBLE_EQ(q.hourlyBuyer, 0.2875) << c.label;
        EXPECT_DOUBLE_EQ(q.totalBuyer, 0.575) << c.label;
    }
    FixedSellers amd({seller("r", 0.9, 24576, 90, "AMD Radeon RX 7900 XTX", "amd")});
    // Zero hours bring the total to 0 but leave the hourly price at 0.129375.
    NotebookQuote zero = quote_notebook({0, 0, "", ""}, amd, 1, "");
    EXPECT_DOUBLE_EQ(zero.hourlyBuyer, 0.09 * 1.25 * 1.15);
    EXPECT_EQ(zero.totalBuyer, 0.0);
}

TEST(NotebookQuotes, BuiltInDispatchUrlUsesTheMarketplaceHost) {
    // Scheme and path are dropped and a port is kept; the result is wss even for an http base.
    EXPECT_EQ(builtin_ws_url("https://api.example.com/v1"), "wss://api.example.com/prod");
    EXPECT_EQ(builtin_ws_url("http://127.0.0.1:8787"), "wss://127.0.0.1:8787/prod");
}

class AiCommandsTest : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so table_ is ready although it is declared
    // further down. GoogleTest builds a new fixture for each test, so each one registers into its
    // own table.
    AiCommandsTest() { register_commands(table_); }
    // The variable belongs to the whole process. Clearing it here also covers a test that an
    // ASSERT leaves early, so its value can't reach the next test.
    ~AiCommandsTest() override { ::unsetenv("VELOTRIX_WS_URL"); }
    dispatch::CommandResult call(std::string_view name, Json args) {
        return table_.call(name, std::move(args), scheduler_);
    }

    dispatch::CommandTable table_;
    dispatch::InlineScheduler scheduler_{1};
};

TEST_F(AiCommandsTest, NotebookQuoteThroughTheMarketplace) {
    // s2 has the better reputation but only 24576 MB against the 30000 asked for, so s1 must be
    // chosen.
    render_planning::FakeMarket market(render_planning::answer(200, R"({"sellers":[
        {"id":"s1","gpuName":"NVIDIA GeForce RTX 5090","vendor":"nvidia","benchmark":135,"vramMb":32768,"reputation":0.95,"freeSlots":1},
        {"id":"s2","gpuName":"NVIDIA GeForce RTX 4090","vendor":"nvidia","benchmark":100,"vramMb":24576,"reputation":0.98,"freeSlots":1}]})"));
    ::setenv("VELOTRIX_WS_URL", "wss://ws.test/prod", 1);
    auto q = call("quote_notebook",
                  Json{{"input", {{"hours", 3}, {"minVramMb", 30000}, {"apiBase", market.base()}, {"token", "t"}}}});
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(market.authorization(), "Bearer t");
    EXPECT_EQ((*q)["sellerId"], "s1");
    EXPECT_EQ((*q)["wsUrl"], "wss://ws.test/prod");
    EXPECT_DOUBLE_EQ((*q)["totalBuyer"].get<double>(), 0.30 * 1.25 * 1.15 * 3);
    std::string session = (*q)["sessionId"];
    // The command shows a placeholder although the caller passed a token, so the token is not
    // repeated in the answer.
    EXPECT_EQ((*q)["connectCommand"],
              "python buyer_connect.py --session " + session + " --ws wss://ws.test/prod --token <YOUR_LOGIN_TOKEN>");
}

TEST_F(AiCommandsTest, EmptyOverrideAndNoMarketplace) {
    ::setenv("VELOTRIX_WS_URL", "", 1);
    // apiBase and token may be left out; the quote then falls back to the cloud reference instead
    // of failing.
    auto q = call("quote_notebook", Json{{"input", {{"hours", 0}, {"minVramMb", 0}}}});
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ((*q)["wsUrl"], "");
    EXPECT_EQ((*q)["sellerGpu"], "RTX 4090 (cloud)");
    EXPECT_EQ((*q)["totalBuyer"], 0.0);
    ::unsetenv("VELOTRIX_WS_URL");
    auto builtin = call("quote_notebook", Json{{"input", {{"hours", 1}, {"minVramMb", 0}}}});
    ASSERT_TRUE(builtin);
    EXPECT_EQ((*builtin)["wsUrl"], dispatch_ws_url());
    EXPECT_TRUE((*builtin)["wsUrl"].get<std::string>().starts_with("wss://"));

    auto plan = call("plan_finetune", Json{{"input",
                                            {{"baseModel", "b"},
                                             {"datasetRows", 1},
                                             {"steps", 8},
                                             {"minVramMb", 0},
                                             {"deadlineSecsFromNow", 60},
                                             {"budgetTotal", 1}}}});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ((*plan)["chunkCount"], 1);
    EXPECT_EQ((*plan)["unassigned"], 1);
}

TEST_F(AiCommandsTest, UndecodableInputs) {
    struct Case {
        const char* command;
        Json input;
        std::string error;
    };
    // -1 is an integer outside u32, hence an invalid value, while the text "1" has the wrong type
    // and is not converted to a number. apiBase may be absent, yet an explicit null is refused.
    const Case cases[] = {
        {"plan_batch_ai",
         Json::parse(
             R"({"modelRef":"m","unitCount":1,"costPerUnit":1,"minVramMb":0,"deadlineSecsFromNow":1,"budgetTotal":1})"),
         "missing field `task`"},
        {"plan_batch_ai",
         Json::parse(
             R"({"task":"t","modelRef":"m","unitCount":-1,"costPerUnit":1,"minVramMb":0,"deadlineSecsFromNow":1,"budgetTotal":1})"),
         "invalid value: integer `-1`, expected u32"},
        {"plan_finetune",
         Json::parse(R"({"baseModel":"b","datasetRows":1,"steps":1,"minVramMb":0,"deadlineSecsFromNow":1})"),
         "missing field `budgetTotal`"},
        {"quote_notebook", Json::parse(R"({"hours":1,"minVramMb":0,"apiBase":null})"),
         "invalid type: null, expected a string"},
        {"quote_notebook", Json::parse(R"({"hours":"1","minVramMb":0})"), "invalid type: string \"1\", expected f64"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, Json{{"input", c.input}});
        ASSERT_FALSE(r) << c.command;
        EXPECT_EQ(r.error(), dispatch::invalid_arg_text(c.command, "input", c.error)) << c.command;
    }
}

}  // namespace
}  // namespace velotrix::ai_planning
