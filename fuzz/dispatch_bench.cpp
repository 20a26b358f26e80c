// One estimate_earnings call through the command table: decode the arguments, run, encode.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"
#include "inventory/commands.hpp"
#include "dispatch/command_table.hpp"

namespace {

using namespace velotrix;

constexpr const char* kArgs =
    R"({"vendor":"nvidia","name":"NVIDIA GeForce RTX 4090","idleHours":8,"demand":2,"earlyBird":false})";

struct Fixture {
    dispatch::CommandTable table;
    dispatch::InlineScheduler scheduler{1};
    Fixture() { inventory::register_commands(table); }
};

// What the window does with a call it already holds as JSON: dispatch, reply, encode the answer.
void BM_EstimateDispatch(benchmark::State& state) {
    Fixture f;
    const json::Json args = json::Json::parse(kArgs);
    std::string answer;
    for (auto _ : state) {
        f.table.dispatch(
            "estimate_earnings", args, [&](dispatch::CommandResult r) { answer = json::compact(*r); }, f.scheduler);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_EstimateDispatch);

// The whole road from the bridge's text to the answer's text.
void BM_EstimateFromText(benchmark::State& state) {
    Fixture f;
    const std::string text = kArgs;
    std::string answer;
    for (auto _ : state) {
        auto args = json::parse(text);
        f.table.dispatch(
            "estimate_earnings", std::move(*args), [&](dispatch::CommandResult r) { answer = json::compact(*r); },
            f.scheduler);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_EstimateFromText);

}  // namespace

BENCHMARK_MAIN();
