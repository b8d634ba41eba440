#pragma once
// The command line of the nimbuswatch program: its options, the help text
// and the overrides it applies to the settings record.

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace nimbuswatch::app {

struct CommandLine {
    bool nogui = false;
    bool list_devices = false;
    std::optional<int> device;
    std::optional<std::string> output;
    std::string config = "config.ini";
    std::optional<int> sample_rate;
    // A sound file, or "-" for raw 16-bit mono PCM on standard input.
    std::optional<std::string> input;
};

// Result of parsing: the options, or the exit status and the text the parser
// printed (the help on `out`, usage and error on `err`).
struct ParseOutcome {
    std::optional<CommandLine> command_line;
    int exit_code = 0;
    std::string out;
    std::string err;
};

// `args` without the program name; `with_window` tells whether this build
// can open the window (the help's examples say so only then). --version
// prints "nimbuswatch VERSION" on `out` with status 0.
ParseOutcome parse_command_line(const std::vector<std::string>& args, bool with_window = true);

// The full help text, as -h prints it.
std::string help_text(bool with_window = true);

// The block before the examples: where the settings file is looked for.
std::string settings_file_text();

// The examples block at the end of the help (one empty line, "Examples:",
// the examples aligned two blanks after the longest); without the window
// there is no "Start GUI mode" line.
std::string examples_text(bool with_window = true);
// The alert filter rules and their examples, before the settings file block.
std::string filters_help_text();

// --output (when not empty), --sample-rate (when not zero) and --device
// (when given, 0 included) replace the settings' values.
void apply_overrides(const CommandLine& command_line, config::Config& config);

}  // namespace nimbuswatch::app
