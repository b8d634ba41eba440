#pragma once
// Health: the monitor's state as one value, for whatever shows or reports
// it (the window, the program log, a status publisher).
//
// audio says whether the monitor can hear the receiver:
//   ok        blocks arrive and carry sound;
//   silent    blocks arrive, but the dead-air alarm is up (the receiver
//             has been silent for the alarm's hold);
//   no_input  the input watchdog finds no blocks arriving (the sound card
//             is gone or the pipe has stalled); it outranks silent.
// issues is the coordinator's issue list at the time of the snapshot.
//
// A plain value: copied freely, safe to hand to any thread.

#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace nimbuswatch::monitor {

// One entry of the issue list: when it was reported, its category ("Audio",
// "Recording", "FTP/SFTP", ...) and its message; a standing issue ("2 uploads
// waiting") also has a key, and its one entry is replaced as it changes.
struct IssueEntry {
    util::TimePoint time;
    std::string category;
    std::string message;
    std::string key;
};

enum class AudioHealth { ok, silent, no_input };

// "ok", "silent", "no_input".
constexpr std::string_view audio_health_name(AudioHealth audio) {
    switch (audio) {
        case AudioHealth::silent:
            return "silent";
        case AudioHealth::no_input:
            return "no_input";
        case AudioHealth::ok:
            break;
    }
    return "ok";
}

struct Health {
    AudioHealth audio = AudioHealth::ok;
    std::vector<IssueEntry> issues;
};

}  // namespace nimbuswatch::monitor
