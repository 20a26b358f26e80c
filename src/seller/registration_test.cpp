/*
 * Checks scoring, machine ids, registration and heartbeats, the last two through real HTTP
 * exchanges with a server on the loopback address. The registration tests first put scripted GPU
 * tools on PATH, so the card scan finds known cards, then let the server give a fixed answer and
 * compare the recorded request or the resulting JSON as exact text. That makes member order part
 * of what is checked. Two tests go through the command table, which also covers the argument names
 * that callers use.
 */
#include "seller/registration.hpp"

#include <gtest/gtest.h>

#include "platform/sysinfo.hpp"
#include "seller/commands.hpp"
#include "seller/test_support.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::seller {
namespace {

using namespace velotrix::seller::testing;

// Runs each row of the score table and each vendor fallback at least once, so a changed score has
// to be changed here as well.
TEST(BenchmarkScore, ModelRowsFirstThenVendor) {
    struct Case {
        const char* name;
        const char* vendor;
        std::uint32_t score;
    };
    const Case cases[] = {
        {"NVIDIA GeForce RTX 5090", "nvidia", 100},
        {"NVIDIA GeForce RTX 4090", "nvidia", 95},
        {"NVIDIA GeForce RTX 4080 SUPER", "nvidia", 82},
        {"NVIDIA GeForce RTX 4070 Ti SUPER", "nvidia", 62},
        {"NVIDIA GeForce RTX 4060", "nvidia", 45},
        {"NVIDIA GeForce RTX 3090", "nvidia", 78},
        {"NVIDIA GeForce RTX 3080", "nvidia", 68},
        {"NVIDIA GeForce RTX 3070", "nvidia", 55},
        {"NVIDIA GeForce RTX 3060", "nvidia", 38},
        // 40-series rows win over 30-series rows whatever the position in the name.
        {"rtx 3090 4060 hybrid", "nvidia", 45},
        {"NVIDIA GeForce RTX 5080", "nvidia", 40},
        {"AMD Radeon RX 7900 XTX", "amd", 70},
        {"AMD Radeon RX 6800", "amd", 45},
        {"Apple M2 Ultra", "apple", 60},
        {"Apple M2 Max", "apple", 50},
        {"Apple M3 Pro", "apple", 38},
        {"Apple M1", "apple", 30},
        {"Intel Arc A770", "intel", 20},
        // The vendor word is compared exactly.
        {"Some Card", "NVIDIA", 20},
    };
    for (const auto& c : cases) EXPECT_EQ(benchmark_score(c.name, c.vendor), c.score) << c.name;
}

// The accented letter is two bytes long and the emoji four, yet each must give a single
// underscore. Capitals are kept as they are: the id is not lowercased.
TEST(MachineId, OneUnderscorePerForeignCharacter) {
    EXPECT_EQ(machine_id("Studio PC.2", "linux"), "Studio_PC_2-linux");
    EXPECT_EQ(machine_id("caf\xC3\xA9-box", "linux"), "caf_-box-linux");
    EXPECT_EQ(machine_id("render\xF0\x9F\x9A\x80node", "linux"), "render_node-linux");
    EXPECT_EQ(machine_id("UPPER-lower-42", "linux"), "UPPER-lower-42-linux");
}

// The expected id is rebuilt from the host name, so the test does not depend on how the machine is
// called; it does expect the OS word "linux".
TEST(MachineId, ThisMachineUsesTheHostPartBeforeTheFirstDot) {
    std::string host = platform::host_name();
    host = host.substr(0, host.find('.'));
    if (host.empty()) host = "host";
    EXPECT_EQ(machine_id(), machine_id(host, "linux"));
    EXPECT_EQ(machine_id().find('.'), std::string::npos);
}

// Fake GPU tools first on PATH: nvidia-smi prints `nvidia_lines` (or fails when empty) and wmic
// prints an Intel card that cannot render.
struct GpuTools {
    // Has to be declared before `path`: members are initialised in this order, and the PATH value
    // is built from `dir`.
    fs::path dir;
    ScopedEnv path;
    // The system folders stay on PATH behind the fake tools, because the fake nvidia-smi itself
    // calls cat.
    explicit GpuTools(const std::string& nvidia_lines)
        : dir(make(nvidia_lines)), path("PATH", dir.string() + ":/usr/bin:/bin") {}

    // Static, since it runs while the first member is still being initialised.
    static fs::path make(const std::string& nvidia_lines) {
        fs::path dir = test_dir() / "bin";
        if (nvidia_lines.empty()) {
            write_tool(dir / "nvidia-smi", "#!/bin/sh\nexit 9\n");
        } else {
            // Non-empty `nvidia_lines` must end with a line feed, or the closing EOF would not
            // stand on a line of its own. The quotes around the first EOF keep the shell from
            // expanding anything in the card lines.
            write_tool(dir / "nvidia-smi", "#!/bin/sh\ncat <<'EOF'\n" + nvidia_lines + "EOF\n");
        }
        write_tool(dir / "wmic",
                   "#!/bin/sh\nprintf 'Node,AdapterRAM,DriverVersion,Name\\r\\n'\n"
                   "printf 'PC,4293918720,31.0.101,Intel(R) UHD Graphics 770\\r\\n'\n");
        return dir;
    }
};

struct Answer {
    int status;
    std::string body;
};

// The answer is captured by value because the responder is called long after this function has
// returned.
LoopbackServer::Responder answer_with(Answer answer) {
    return [answer](const Recorded&, httplib::Response& res) {
        res.status = answer.status;
        res.set_content(answer.body, "application/json");
    };
}

TEST(RegisterSeller, RegistersTheFirstRenderCapableCardThroughTheCommand) {
    GpuTools tools("NVIDIA GeForce RTX 3060, 0, 551.86\nNVIDIA GeForce RTX 4090, 24564, 551.86\n");
    LoopbackServer server(answer_with({200, R"({"sellerId":"sel-7","extra":1})"}));
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler;

    // The base address ends in "//" here, and the recorded path must still be "/sellers/register"
    // with no doubled slash.
    auto result =
        table.call("register_seller", {{"apiBase", server.base() + "//"}, {"token", "tok-secret"}}, scheduler);

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(json::compact(*result), R"({"ok":true,"sellerId":"sel-7","gpu":"NVIDIA GeForce RTX 3060","error":null})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/sellers/register");
    EXPECT_EQ(requests[0].authorization, "Bearer tok-secret");
    // The first card wins over the faster second one, and unknown memory is reported as 8 GiB.
    EXPECT_EQ(requests[0].body,
              R"({"gpuName":"NVIDIA GeForce RTX 3060","vendor":"nvidia","benchmark":38,"vramMb":8192,)"
              R"("maxConcurrentChunks":2,"machineId":")" +
                  machine_id() + R"(","os":"linux"})");
}

// A 2xx status alone means accepted, and the body can only add the seller id. An empty body, a
// body that is not JSON and an id that is a number all give null, while an id inside a 500 answer
// is ignored.
TEST(RegisterSeller, AnswersOfTheMarketplace) {
    struct Case {
        Answer answer;
        const char* outcome;
    };
    const Case cases[] = {
        {{201, ""}, R"({"ok":true,"sellerId":null,"gpu":"NVIDIA GeForce RTX 4090","error":null})"},
        {{200, "not json"}, R"({"ok":true,"sellerId":null,"gpu":"NVIDIA GeForce RTX 4090","error":null})"},
        {{200, R"({"sellerId":5})"}, R"({"ok":true,"sellerId":null,"gpu":"NVIDIA GeForce RTX 4090","error":null})"},
        {{500, R"({"sellerId":"x"})"},
         R"({"ok":false,"sellerId":null,"gpu":"NVIDIA GeForce RTX 4090","error":"register failed: 500 Internal Server Error"})"},
        {{401, ""},
         R"({"ok":false,"sellerId":null,"gpu":"NVIDIA GeForce RTX 4090","error":"register failed: 401 Unauthorized"})"},
        {{299, ""}, R"({"ok":true,"sellerId":null,"gpu":"NVIDIA GeForce RTX 4090","error":null})"},
    };
    GpuTools tools("NVIDIA GeForce RTX 4090, 24564, 551.86\n");
    for (const auto& c : cases) {
        // Each case needs a server of its own, since the answer is fixed when the server is made.
        LoopbackServer server(answer_with(c.answer));
        auto outcome = register_seller(server.base(), "tok");
        EXPECT_EQ(json::compact(outcome.to_json()), c.outcome) << c.answer.status << " " << c.answer.body;
    }
}

TEST(RegisterSeller, NoRenderCapableCardSendsNothing) {
    // Two ways to have no NVIDIA card: the empty string makes the tool fail, and the second makes
    // it succeed with nothing but blank lines. Neither may lead to a request.
    for (const char* nvidia : {"", "\n   \n"}) {
        GpuTools tools(nvidia);
        LoopbackServer server(answer_with({200, "{}"}));
        auto outcome = register_seller(server.base(), "tok");
        EXPECT_EQ(json::compact(outcome.to_json()),
                  R"({"ok":false,"sellerId":null,"gpu":null,"error":"No render-capable GPU found on this machine"})");
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(RegisterSeller, TransportFailureKeepsTheGpuAndNeverTheToken) {
    GpuTools tools("NVIDIA GeForce RTX 4090, 24564, 551.86\n");
    std::string closed_base;
    {
        // Started only to obtain an address; once it is destroyed at the end of the block, nothing
        // listens there and the connection fails.
        LoopbackServer gone(answer_with({200, "{}"}));
        closed_base = gone.base();
    }
    auto outcome = register_seller(closed_base, "tok-secret");
    EXPECT_FALSE(outcome.ok);
    // The card is chosen before the request is made, so its name survives the failed connection.
    EXPECT_EQ(outcome.gpu, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(outcome.sellerId, std::nullopt);
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.error->empty());
    EXPECT_EQ(outcome.error->find("tok-secret"), std::string::npos);
}

TEST(SellerHeartbeat, SendsStatusAndAnswersWhetherTheBeatWasTaken) {
    struct Case {
        bool paused;
        int status;
        const char* state;
        bool taken;
    };
    // The 404 case shows that a beat that was answered but refused still counts as not taken.
    const Case cases[] = {{false, 200, "online", true}, {true, 204, "paused", true}, {true, 404, "paused", false}};
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler;
    for (const auto& c : cases) {
        LoopbackServer server(answer_with({c.status, "{}"}));
        auto result = table.call("seller_heartbeat",
                                 {{"apiBase", server.base() + "/"}, {"token", "tok"}, {"paused", c.paused}}, scheduler);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, Json(c.taken));
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/sellers/heartbeat");
        EXPECT_EQ(requests[0].authorization, "Bearer tok");
        EXPECT_EQ(requests[0].body,
                  std::string(R"({"status":")") + c.state + R"(","machineId":")" + machine_id() + "\"}");
    }
    // Nothing is expected to listen on port 1, so this covers the beat that gets no answer at all.
    EXPECT_FALSE(seller_heartbeat("http://127.0.0.1:1", "tok", false));
}

}  // namespace
}  // namespace velotrix::seller
