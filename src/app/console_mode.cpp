#include "app/console_mode.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "app/console_output.h"
#include "audio/audio_input.h"
#include "util/clock.h"
#include "util/one_shot_timer.h"

namespace nimbuswatch::app {

monitor::NWRRecorderOptions recorder_options(const CommandLine& command_line,
                                             const config::Config& config) {
    monitor::NWRRecorderOptions options;
    if (command_line.input) {
        const std::string input = *command_line.input;
        const int sample_rate = config.sample_rate;
        const int block_size = config.block_size;
        options.input_description = input == "-" ? "standard input" : "file " + input;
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

int run_device_list(config::Config& config, const CommandLine& command_line) {
    try {
        monitor::NWRRecorder recorder(config, nullptr, recorder_options(command_line, config));
        recorder.list_audio_devices();
    } catch (const std::exception& e) {
        console_print(stderr, fmt::format("Error: {}\n", e.what()));
        return 1;
    }
    return 0;
}

int run_console_mode(config::Config& config, const CommandLine& command_line) {
    std::unique_ptr<monitor::NWRRecorder> recorder;
    try {
        recorder = std::make_unique<monitor::NWRRecorder>(config, nullptr,
                                                          recorder_options(command_line, config));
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
    // ends, so an alert that arrived just before the stop is not lost.
    recorder->wait_for_discord_posts();
    util::OneShotTimer::wait_for_all_pending();
    recorder.reset();
    return status;
}

}  // namespace nimbuswatch::app
