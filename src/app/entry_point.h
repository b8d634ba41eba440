#pragma once
// The program's entry point: command line, settings, overrides, and then the
// device list, window mode or console monitoring. Returns the exit status.

#include <functional>
#include <optional>
#include <string>

#include "monitor/run_input.h"

namespace nimbuswatch::app {

int run(int argc, char** argv);

// Window mode, when this program has one: runs the window and returns the
// exit status, or returns nothing with `why_not` set when no window can be
// opened (the entry point then goes on in console mode).
// `input` is what the command line chose as the runs' audio input.
using WindowModeRunner = std::function<std::optional<int>(
    int& argc, char** argv, const monitor::RunInput& input, std::string& why_not)>;
void set_window_mode_runner(WindowModeRunner runner);

// Why this build cannot open the window (empty when it can).
const char* window_unavailable_reason();

}  // namespace nimbuswatch::app
