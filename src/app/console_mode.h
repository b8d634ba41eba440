#pragma once
// The two modes of the entry point that run without a window: the device
// list and console monitoring. Both run on the main thread.

#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "config/config.h"
#include "monitor/nwr_recorder.h"

namespace nimbuswatch::app {

// Coordinator options for this command line: the audio input is the
// PortAudio stream, or the --input file / standard input.
monitor::NWRRecorderOptions recorder_options(const CommandLine& command_line,
                                             const config::Config& config);

// Prints the input devices (or that none was found and what to check),
// without settings, program log or decoder: nothing is written to disk. 0 on
// success; 1 (message on standard error) when the devices cannot be listed.
int run_device_list();

// Builds a coordinator with no window and monitors until the end (Ctrl+C,
// SIGTERM, or the end of a finite input): 0. A failure of monitoring prints
// "Error: {e}" on standard output: 1. A coordinator that cannot be built:
// its description on standard error, 1. `settings_problems` (what loading
// the settings refused) go to the program log as ERRORs.
int run_console_mode(config::Config& config, const CommandLine& command_line,
                     std::vector<std::string> settings_problems = {});

}  // namespace nimbuswatch::app
