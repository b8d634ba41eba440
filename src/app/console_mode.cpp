#include "app/console_mode.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "app/console_output.h"
#include "audio/audio_input.h"
#include "monitor/interrupt.h"
#include "monitor/program_log.h"
#include "util/clock.h"
#include "util/one_shot_timer.h"

namespace nimbuswatch::app {

namespace {

// How long the exit waits for Discord posts still being sent.
constexpr std::chrono::seconds kExitWait{5};

}  // namespace

monitor::NWRRecorderOptions recorder_options(const CommandLine& command_line,
                                             const config::Config& config) {
    monitor::NWRRecorderOptions options;
    if (command_line.input) {
        const std::string input = *command_line.input;
        const int sample_rate = config.sample_rate;
        const int block_size = config.block_size;
        options.input_description =
            input == "-" ? fmt::format("standard input (raw 16-bit mono PCM at {} Hz)", sample_rate)
                         : "file " + input;
        options.watch_input_rate = input == "-";
        if (input == "-") {
            options.input_factory = [sample_rate, block_size](std::optional<int>) {
                return audio::make_stdin_input(sample_rate, block_size);
            };
        } else {
            options.input_factory = [input, sample_rate, block_size](std::optional<int>) {
                return audio::make_file_input(input, sample_rate, block_size,
                                              util::SystemClock::instance());
            };
        }
    }
    return options;
}

int run_device_list() {
    try {
        console_print(stdout, monitor::format_device_list(audio::list_devices()));
    } catch (const std::exception& e) {
        console_print(stderr, fmt::format("Error: {}\n", e.what()));
        return 1;
    }
    return 0;
}

int run_console_mode(config::Config& config, const CommandLine& command_line,
                     std::vector<std::string> settings_problems) {
    std::unique_ptr<monitor::NWRRecorder> recorder;
    try {
        monitor::NWRRecorderOptions options = recorder_options(command_line, config);
        options.settings_problems = std::move(settings_problems);
        recorder = std::make_unique<monitor::NWRRecorder>(config, nullptr, std::move(options));
    } catch (const std::exception& e) {
        console_print(stderr, fmt::format("Error: {}\n", e.what()));
        return 1;
    }

    int status = 0;
    try {
        recorder->start(command_line.device);
    } catch (const std::exception& e) {
        console_print(stdout, fmt::format("Error: {}\n", e.what()));
        status = 1;
    }
    // An alert's post and a tone recording's timer finish before the process
    // ends, so an alert that arrived just before the stop is not lost. The
    // recordings are closed by now; the posts get at most kExitWait, and a
    // second Ctrl+C (or SIGTERM) ends the wait at once.
    const bool posted = recorder->wait_for_discord_posts(
        kExitWait, [] { return monitor::pending_interrupt() != 0; });
    if (!posted) {
        monitor::ProgramLog::instance().warning(
            monitor::pending_interrupt() != 0
                ? "Exiting without waiting for the Discord posts still being sent"
                : fmt::format("Exiting: Discord posts still being sent after {} s are given up",
                              kExitWait.count()));
        // A post thread may still be inside the HTTP client: end the process
        // here rather than run the exit-time destructors under it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    util::OneShotTimer::wait_for_all_pending();
    recorder.reset();
    return status;
}

}  // namespace nimbuswatch::app
