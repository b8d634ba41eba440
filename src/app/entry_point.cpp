#include "app/entry_point.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cli.h"
#include "app/console_mode.h"
#include "app/console_output.h"
#include "config/config.h"

namespace nimbuswatch::app {

namespace {

WindowModeRunner& window_mode_runner() {
    static WindowModeRunner runner;
    return runner;
}

// The command line's --input or --device, for the runs the window starts.
monitor::RunInput window_run_input(const CommandLine& command_line) {
    monitor::RunInput input;
    input.device = command_line.device;
    if (command_line.input) {
        input.options = [command_line](const config::Config& settings) {
            return recorder_options(command_line, settings);
        };
        input.description =
            *command_line.input == "-" ? "standard input" : "file " + *command_line.input;
    } else if (command_line.device) {
        input.description = fmt::format("device {}", *command_line.device);
    }
    return input;
}

}  // namespace

const char* window_unavailable_reason() {
    return "this build has no window support";
}

void set_window_mode_runner(WindowModeRunner runner) {
    window_mode_runner() = std::move(runner);
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParseOutcome parsed = parse_command_line(args, static_cast<bool>(window_mode_runner()));
    console_print(stdout, parsed.out);
    console_print(stderr, parsed.err);
    if (!parsed.command_line) {
        return parsed.exit_code;
    }
    const CommandLine& command_line = *parsed.command_line;
    if (command_line.list_devices) {
        // Before the settings: a listing reads and writes nothing on disk.
        return run_device_list();
    }

    config::Config config;
    std::vector<std::string> settings_problems;
    try {
        config = config::load_config(command_line.config, &settings_problems);
    } catch (const std::exception& e) {
        console_print(stderr, fmt::format("Error: {}\n", e.what()));
        return 1;
    }
    apply_overrides(command_line, config);

    if (!command_line.nogui) {
        std::string why_not = window_unavailable_reason();
        if (const WindowModeRunner& runner = window_mode_runner()) {
            // The window reads and writes "config.ini" in the working
            // directory; the overrides above serve console mode only.
            if (const std::optional<int> status =
                    runner(argc, argv, window_run_input(command_line), why_not)) {
                return *status;
            }
        }
        console_print(stdout, fmt::format("GUI not available: {}\n", why_not));
        console_print(stdout, "Running in command-line mode...\n");
    }
    return run_console_mode(config, command_line, std::move(settings_problems));
}

}  // namespace nimbuswatch::app
