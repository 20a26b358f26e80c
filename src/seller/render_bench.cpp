// The log tail is cut from everything a renderer printed; a long Blender run prints megabytes.
#include <benchmark/benchmark.h>

#include <string>

#include "seller/render.hpp"

namespace {

std::string blender_like_output(std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i)
        out += "Fra:" + std::to_string(i) + " Mem:512.00M (Peak 1024.00M) | Time:00:01.23 | Sample 64/128\r\n";
    return out;
}

void BM_LogTail(benchmark::State& state) {
    const std::string out = blender_like_output(static_cast<std::size_t>(state.range(0)));
    const std::string err = "Error: something on stderr\n";
    for (auto _ : state) benchmark::DoNotOptimize(velotrix::seller::log_tail(out, err));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_LogTail)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
