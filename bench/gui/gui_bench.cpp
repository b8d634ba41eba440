// Window figures, on whatever Qt platform is set (QT_QPA_PLATFORM=offscreen
// needs no display):
//   BM_WindowStartUp     building the main window and showing it once
//   BM_LevelUpdateSteady one level update that only rewrites the labels
//   BM_LevelUpdateMoving one level update that redraws both bars (painted)
// Run in a scratch directory: the window creates config.ini there.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <memory>

#include "gui/nwr_recorder_gui.h"

using nimbuswatch::gui::NWRRecorderGUI;

namespace {

void BM_WindowStartUp(benchmark::State& state) {
    for (auto _ : state) {
        auto window = std::make_unique<NWRRecorderGUI>();
        window->show();
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(window.get());
        state.PauseTiming();
        window.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WindowStartUp)->Unit(benchmark::kMillisecond);

void BM_LevelUpdateSteady(benchmark::State& state) {
    NWRRecorderGUI window;
    window.show();
    for (int i = 0; i < 300; ++i) {
        window.update_vu_meter(0.3);
    }
    QCoreApplication::processEvents();
    for (auto _ : state) {
        window.update_vu_meter(0.3);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_LevelUpdateSteady)->Unit(benchmark::kMicrosecond);

void BM_LevelUpdateMoving(benchmark::State& state) {
    NWRRecorderGUI window;
    window.show();
    QCoreApplication::processEvents();
    bool loud = false;
    for (auto _ : state) {
        // Alternating blocks move the smoothed level by well over half a point.
        loud = !loud;
        window.update_vu_meter(loud ? 1.0 : 0.0);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_LevelUpdateMoving)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    nimbuswatch::gui::apply_application_style();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
