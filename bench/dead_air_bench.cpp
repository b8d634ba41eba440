// Cost of the dead-air check per 1024-sample block on the fan-out thread:
// receiver noise (the usual case), digital silence, and a stuck constant.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "monitor/dead_air_monitor.h"

namespace {

constexpr int kRate = 22050;
constexpr int kBlock = 1024;

std::vector<float> block_of(int kind) {
    std::vector<float> block(kBlock, kind == 2 ? 0.25f : 0.0f);
    if (kind == 0) {
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        for (float& s : block) {
            s = noise(rng);
        }
    }
    return block;
}

void BM_DeadAirCheck(benchmark::State& state) {
    nimbuswatch::monitor::DeadAirMonitor monitor(kRate);
    const std::vector<float> block = block_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(monitor.process(block));
    }
    state.SetLabel(state.range(0) == 0 ? "noise" : state.range(0) == 1 ? "silence" : "constant");
}

BENCHMARK(BM_DeadAirCheck)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
