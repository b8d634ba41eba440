// The window's cost while it monitors a quiet receiver: CPU time per second
// of wall time, as a share of one core, of this process (its own threads;
// the samedec child is not counted) for
//   console  the monitor alone (no window), as `--nogui` runs it
//   window   the same monitor in the shown main window
// and of the GUI thread alone in the window case (what the window itself
// costs, apart from the monitor's threads), on silence and on low noise
// (-50 dBFS, which keeps the level readings moving), both read from a WAV
// file in real time like a sound card.
//
//   build/bin/gui_idle_bench [seconds]        (default 20 per case)
//
// On whatever Qt platform is set (QT_QPA_PLATFORM=offscreen needs no
// display; DISPLAY with Xvfb or a desktop paints for real). Runs in a
// scratch directory of its own.

#include <sys/resource.h>
#include <time.h>

#include <sndfile.h>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_input.h"
#include "config/config.h"
#include "gui/nwr_recorder_gui.h"
#include "gui/window_mode.h"
#include "monitor/nwr_recorder.h"
#include "util/clock.h"

using namespace nimbuswatch;

namespace {

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void write_input(const std::filesystem::path& path, double seconds, double noise_dbfs) {
    constexpr int kRate = 22050;
    std::vector<float> samples(static_cast<std::size_t>(seconds * kRate), 0.0f);
    if (noise_dbfs > -200) {
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f,
                                              static_cast<float>(std::pow(10.0, noise_dbfs / 20)));
        for (float& s : samples) {
            s = noise(rng);
        }
    }
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

monitor::NWRRecorderOptions file_options(const std::filesystem::path& wav) {
    monitor::NWRRecorderOptions options;
    options.input_factory = [wav](std::optional<int>) {
        return audio::make_file_input(wav, 22050, 1024, util::SystemClock::instance());
    };
    options.input_description = "file " + wav.filename().string();
    options.console = nullptr;
    options.out = nullptr;
    return options;
}

struct Share {
    double process = 0;     // % of one core
    double gui_thread = 0;  // % of one core
};

// Runs the event loop for `ms` (after `warm_up_ms`) and returns the CPU
// shares over that time.
Share measure(int warm_up_ms, int ms) {
    QEventLoop loop;
    QTimer::singleShot(warm_up_ms, &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu0 = cpu_seconds();
    const double thread0 = thread_cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    const double seconds = static_cast<double>(wall.elapsed()) / 1000.0;
    return {(cpu_seconds() - cpu0) / seconds * 100.0,
            (thread_cpu_seconds() - thread0) / seconds * 100.0};
}

Share console_case(const config::Config& settings, const std::filesystem::path& wav, int ms) {
    config::Config c = settings;
    auto recorder = std::make_shared<monitor::NWRRecorder>(c, nullptr, file_options(wav));
    std::thread worker([recorder] { recorder->start(std::nullopt); });
    const Share share = measure(2000, ms);
    recorder->stop();
    worker.join();
    return share;
}

Share window_case(const std::filesystem::path& wav, int ms) {
    auto holder = std::make_shared<gui::RecorderHolder>();
    gui::NWRRecorderGUI window([holder](gui::MonitorRun& run) {
        gui::on_start(*holder, run, [](gui::MonitorRun& r) {
            return std::make_shared<monitor::NWRRecorder>(r.settings(), &r.window(),
                                                          r.take_options());
        });
    });
    monitor::RunInput input;
    input.options = [wav](const config::Config&) { return file_options(wav); };
    input.description = "file " + wav.filename().string();
    window.set_run_input(input);
    window.show();
    window._start_monitoring();
    const Share share = measure(2000, ms);
    window._stop_monitoring();
    QElapsedTimer wait;
    wait.start();
    while (window.is_stopping() && wait.elapsed() < 15000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return share;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    QTemporaryDir scratch;
    QDir::setCurrent(scratch.path());
    QApplication app(argc, argv);
    gui::apply_application_style();

    config::Config settings;
    settings.output_dir =
        (std::filesystem::path(scratch.path().toStdString()) / "recordings").string();
    config::save_config(settings, "config.ini");

    std::printf(
        "CPU of this process while monitoring, %% of one core (%d s each, Qt platform %s)\n",
        seconds, qPrintable(QGuiApplication::platformName()));
    std::printf("%-10s %10s %10s %12s\n", "input", "console", "window", "GUI thread");
    for (const auto& [name, dbfs] : {std::pair{"silence", -300.0}, std::pair{"-50 dBFS", -50.0}}) {
        const std::filesystem::path wav =
            std::filesystem::path(scratch.path().toStdString()) / "input.wav";
        write_input(wav, seconds + 10.0, dbfs);
        const Share console = console_case(settings, wav, seconds * 1000);
        const Share window = window_case(wav, seconds * 1000);
        std::printf("%-10s %9.2f%% %9.2f%% %11.3f%%\n", name, console.process, window.process,
                    window.gui_thread);
        std::fflush(stdout);
    }
    return 0;
}
