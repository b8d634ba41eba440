#pragma once
// The program's entry point: command line, settings, overrides, and then the
// device list, window mode or console monitoring. Returns the exit status.

namespace nimbuswatch::app {

int run(int argc, char** argv);

// Why this build cannot open the window (empty when it can).
const char* window_unavailable_reason();

}  // namespace nimbuswatch::app
