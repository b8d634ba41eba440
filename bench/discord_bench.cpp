// Discord notifier figures: loading the three data files (time, and the heap
// they occupy), building one embed body, and, when a webhook address is given
// in NIMBUSWATCH_BENCH_WEBHOOK_URL (see discord_post_bench.sh, which starts a
// loopback HTTPS sink), the round trip of one post.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "distribution/discord_data.h"
#include "distribution/discord_webhook_sender.h"
#include "util/paths.h"

namespace {

using namespace nimbuswatch;

detection::EASHeader tor_header(int locations) {
    detection::EASHeader h;
    h.raw = "ZCZC-WXR-TOR-048201-048157+0045-0212330-KHGX/NWS-";
    h.originator = "WXR";
    h.event_code = "TOR";
    for (int i = 0; i < locations; ++i) {
        h.locations.push_back("048" + std::to_string(1001 + 2 * i).substr(1));
    }
    h.duration = "45 minutes";
    h.duration_minutes = 45;
    h.issuer = "KHGX/NWS-";
    return h;
}

void BM_LoadDataFiles(benchmark::State& state) {
    const auto dir = util::program_dir();
    std::size_t heap = 0;
    std::size_t entries = 0;
    for (auto _ : state) {
        const auto before = mallinfo2().uordblks;
        auto data = distribution::load_discord_data(dir);
        heap = mallinfo2().uordblks - before;
        entries = data.FIPS_COUNTIES.size() + data.WFO_STATION_MAP.size() + data.EAS_DATA.size();
        benchmark::DoNotOptimize(data);
    }
    state.counters["heap_bytes"] = static_cast<double>(heap);
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_LoadDataFiles)->Unit(benchmark::kMillisecond);

void BM_PlaceText(benchmark::State& state) {
    distribution::discord_data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(distribution::fips_to_county("048201"));
    }
}
BENCHMARK(BM_PlaceText);

void BM_PostRoundTrip(benchmark::State& state) {
    const char* url = std::getenv("NIMBUSWATCH_BENCH_WEBHOOK_URL");
    if (url == nullptr) {
        state.SkipWithError(
            "NIMBUSWATCH_BENCH_WEBHOOK_URL not set (run bench/discord_post_bench.sh)");
        return;
    }
    distribution::DiscordWebhookSender sender({url});
    const auto header = tor_header(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!sender.send_eas_alert(header)) {
            state.SkipWithError("post failed");
            return;
        }
    }
}
BENCHMARK(BM_PostRoundTrip)->Arg(2)->Arg(31)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
