#pragma once
// Process-wide signal set-up of the program, done once at the start of main.

namespace nimbuswatch::app {

// SIGINT and SIGTERM request an orderly stop of the monitoring loop
// (monitor::request_interrupt, async-signal-safe); SIGPIPE is ignored, so a
// child that has exited turns the next write to it into an error the writer
// handles. Throws std::system_error when a handler cannot be installed.
void install_signal_handlers();

}  // namespace nimbuswatch::app
