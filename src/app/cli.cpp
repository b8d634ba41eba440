#include "app/cli.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace nimbuswatch::app {

namespace {

constexpr const char* kProgramName = "nimbuswatch";

// Whole numbers are read as decimal, as the settings file reads them: "010"
// is ten (not octal eight), "0x1" is refused.
std::optional<int> parse_decimal(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// The parser and the variables it fills.
struct Parser {
    CLI::App app{"Nimbuswatch - NOAA Weather Radio Monitoring Suite", kProgramName};
    CommandLine values;
    std::string device;
    std::string output;
    std::string sample_rate;
    std::string input;
    CLI::Option* device_option = nullptr;
    CLI::Option* output_option = nullptr;
    CLI::Option* sample_rate_option = nullptr;
    CLI::Option* input_option = nullptr;

    explicit Parser(bool with_window) {
        app.set_version_flag("--version", fmt::format("{} {}", kProgramName, NIMBUSWATCH_VERSION),
                             "Print the version and exit");
        app.add_flag("--nogui", values.nogui, "Run in command-line mode without GUI");
        app.add_flag("-l,--list-devices", values.list_devices,
                     "List available audio input devices");
        device_option =
            app.add_option("-d,--device", device,
                           "Audio input device ID (use --list-devices to see available)")
                ->type_name("ID");
        output_option =
            app.add_option("-o,--output", output, "Output directory for recordings and logs")
                ->type_name("DIR");
        app.add_option("-c,--config", values.config, "Configuration file path")
            ->type_name("FILE")
            ->capture_default_str();
        sample_rate_option = app.add_option("-r,--sample-rate", sample_rate,
                                            "Audio sample rate in Hz (default: 22050)")
                                 ->type_name("RATE");
        input_option = app.add_option("--input", input,
                                      "Read audio from a WAV file, or raw 16-bit mono PCM from "
                                      "standard input with - (at the rate -r gives: the "
                                      "sender's rate), instead of a sound card")
                           ->type_name("PATH");
        for (CLI::Option* option :
             {device_option, output_option, sample_rate_option, input_option}) {
            option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        }
        app.get_option("--config")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        // At least two blanks between an option and its text, which is what
        // help2man takes apart for the manual page.
        app.get_formatter()->column_width(32);
        // The help puts one empty line before the footer itself.
        app.footer(filters_help_text().substr(1) + "\n" + settings_file_text() + "\n" +
                   examples_text(with_window));
    }

    // Throws CLI::ConversionError for a number that is not decimal.
    CommandLine result() const {
        CommandLine out = values;
        const auto number = [](const std::string& text, const std::string& name) {
            const auto value = parse_decimal(text);
            if (!value) {
                throw CLI::ConversionError(fmt::format("Could not convert: {} = {}", name, text));
            }
            return *value;
        };
        if (device_option->count() > 0) {
            out.device = number(device, "--device");
        }
        if (output_option->count() > 0) {
            out.output = output;
        }
        if (sample_rate_option->count() > 0) {
            out.sample_rate = number(sample_rate, "--sample-rate");
        }
        if (input_option->count() > 0) {
            out.input = input;
        }
        return out;
    }

    std::string usage_error(const std::string& message) const {
        return fmt::format("{}{}: error: {}\n", CLI::Formatter().make_usage(&app, kProgramName),
                           kProgramName, message);
    }
};

}  // namespace

std::string filters_help_text() {
    return R"(
Alert filters (config.ini):
  Every alert is recorded and logged. Which outputs act on it (Discord, the
  alert speaker, the uploader, the commands) is decided by the [filter]
  section, or by an output's own [filter_discord], [filter_speaker],
  [filter_upload] or [filter_command] with own = True. An alert passes when
  it matches every key that is set:
    events          codes or patterns, ? = any one character (??W: codes
                    ending in W; TOR and SVR are named as they are)
    exclude_events  codes or patterns left out
    locations       SAME codes PSSCCC; areas that overlap match: 020103
                    takes 120103 (a part of it), 020000 (its state) and
                    000000 (the country); 120103 does not take 220103
    originators     WXR, CIV, EAS, PEP
    tests = False   leaves out RWT, RMT, DMO, NPT
    tone_only = False
                    leaves out 1050 Hz tones without a SAME header
  An EAN or EAT, and an NIC, NPT or RMT for 000000, pass every filter. A
  repeat (the same header text again before its purge time, also after a
  restart) is recorded, and no output acts on it unless [filter]
  act_on_repeats = True. Each decision is logged at INFO.
  [commands] on_alert and on_saved are run (without a shell) when an alert
  starts and when its files are saved, with samedec's child-program
  environment (SAMEDEC_EVT, SAMEDEC_LOCATIONS, ...) and, for on_alert, the
  alert's audio on standard input as raw signed 16-bit mono.

Filter examples:
    My county only  [filter] locations = 048201
    All warnings in my state, no tests
                    [filter] events = ??W TOR SVR, locations = 048000,
                    tests = False
    The speaker for everything, Discord only for warnings
                    [filter_discord] own = True, events = ??W TOR SVR)";
}

std::string settings_file_text() {
    return "\nSettings file:\n"
           "    The file --config names, else config.ini in the working directory (a\n"
           "    relative path is taken from the working directory); created with the\n"
           "    defaults, readable by its owner only, when it is missing. The window\n"
           "    always reads and writes config.ini in the working directory.";
}

std::string examples_text(bool with_window) {
    std::vector<std::pair<const char*, const char*>> examples = {
        {"", "Start GUI mode"},
        {" --nogui", "Start command-line mode"},
        {" --list-devices", "List available audio devices"},
        {" --device 2", "Use audio device #2"},
        {" --output ./alerts", "Save recordings to ./alerts"},
    };
    if (!with_window) {
        examples.erase(examples.begin());
    }
    std::size_t width = 0;
    for (const auto& [args, description] : examples) {
        width = std::max(width, std::string(kProgramName).size() + std::string(args).size());
    }
    std::string text = "\nExamples:\n";
    for (const auto& [args, description] : examples) {
        text +=
            fmt::format("    {:<{}}  {}\n", std::string(kProgramName) + args, width, description);
    }
    text.pop_back();
    return text;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, bool with_window) {
    Parser parser(with_window);
    ParseOutcome outcome;
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        parser.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        outcome.out = parser.app.help();
        outcome.exit_code = 0;
        return outcome;
    } catch (const CLI::CallForVersion&) {
        outcome.out = parser.app.version() + "\n";
        outcome.exit_code = 0;
        return outcome;
    } catch (const CLI::ParseError& e) {
        outcome.err = parser.usage_error(e.what());
        outcome.exit_code = 2;
        return outcome;
    }
    CommandLine result;
    try {
        result = parser.result();
    } catch (const CLI::ParseError& e) {
        outcome.err = parser.usage_error(e.what());
        outcome.exit_code = 2;
        return outcome;
    }
    if (result.sample_rate && *result.sample_rate < 0) {
        outcome.err = parser.usage_error(fmt::format(
            "argument -r/--sample-rate: {} is not a sample rate in Hz", *result.sample_rate));
        outcome.exit_code = 2;
        return outcome;
    }
    outcome.command_line = std::move(result);
    return outcome;
}

std::string help_text(bool with_window) {
    return parse_command_line({"--help"}, with_window).out;
}

void apply_overrides(const CommandLine& command_line, config::Config& config) {
    if (command_line.output && !command_line.output->empty()) {
        config.output_dir = *command_line.output;
    }
    if (command_line.sample_rate && *command_line.sample_rate != 0) {
        config.sample_rate = *command_line.sample_rate;
    }
    if (command_line.device) {
        config.audio_device = *command_line.device;
    }
}

}  // namespace nimbuswatch::app
