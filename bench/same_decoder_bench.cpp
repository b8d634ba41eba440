// Throughput of the SAME receiver on an alert (0 dB SNR) and on noise, fed
// in 1024-sample blocks as the audio input delivers them. "core_percent" is
// the CPU time per audio time: the share of one core that decoding in real
// time at that rate takes.

#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "same/same_decoder.h"
#include "same/same_encoder.h"

namespace {

using nimbuswatch::same::SameDecoder;

void run(benchmark::State& state, const std::vector<std::int16_t>& pcm, int rate) {
    std::size_t lines = 0;
    for (auto _ : state) {
        SameDecoder decoder(rate, [&](const std::string&) { ++lines; });
        for (std::size_t i = 0; i < pcm.size(); i += 1024) {
            const std::size_t n = std::min<std::size_t>(1024, pcm.size() - i);
            decoder.process(std::span<const std::int16_t>(pcm.data() + i, n));
        }
        decoder.finish();
    }
    benchmark::DoNotOptimize(lines);
    const double audio_seconds = static_cast<double>(pcm.size()) / rate;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
    state.counters["core_percent"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * audio_seconds / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DecodeAlert(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    nimbuswatch::same::AlertOptions o;
    o.sample_rate = rate;
    o.header = "ZCZC-WXR-TOR-020103-020209-020211-020213-020215-020217+0030-1051700-KXXX/NWS-";
    o.snr_db = 0.0;
    run(state, nimbuswatch::same::to_pcm16(nimbuswatch::same::generate_alert(o)), rate);
}

void BM_DecodeNoise(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    std::vector<float> noise(static_cast<std::size_t>(rate) * 20, 0.0f);
    nimbuswatch::same::add_white_noise(noise, 0.05, 7);
    run(state, nimbuswatch::same::to_pcm16(noise), rate);
}

BENCHMARK(BM_DecodeAlert)
    ->Arg(8000)
    ->Arg(22050)
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(192000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeNoise)->Arg(22050)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
