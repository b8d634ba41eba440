#pragma once
// RunInput: what the command line chose as the audio input of the runs a
// window starts: an input the coordinator opens instead of the sound card
// (--input), or another sound card (--device). Console mode takes the same
// options directly.
//
// Threads: a plain value; `options` is called on each run's worker thread.

#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "monitor/nwr_recorder.h"

namespace nimbuswatch::monitor {

struct RunInput {
    // The coordinator's options for a run on these settings (its input
    // factory and description); empty: the defaults (the sound card).
    std::function<NWRRecorderOptions(const config::Config& settings)> options;
    // The sound card; none: the settings' device.
    std::optional<int> device;
    // The input as the window's status line names it ("file alert.wav",
    // "device 2"); empty when the settings choose it.
    std::string description;
};

}  // namespace nimbuswatch::monitor
