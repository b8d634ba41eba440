#pragma once
// Alert: the one record of an alert that every output reads. The
// coordinator builds it when an alert starts (its first SAME header, or an
// attention tone without one) and again, with the files, when the
// recording is saved. A plain value: copy what you keep beyond a call.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "detection/eas_header.h"
#include "util/clock.h"

namespace nimbuswatch::routing {

enum class AlertKind {
    eas,   // opened by a SAME header
    tone,  // a 1050 Hz attention tone without a header: no codes
};

// One location of a SAME header and its place name.
struct AlertLocation {
    std::string code;   // "048201" (PSSCCC)
    std::string place;  // "Harris, TX"; the code itself when the data files do not know it
};

struct Alert {
    AlertKind kind = AlertKind::eas;
    // The recording's base name: "EAS_TOR_20231114_221320", "TONE_1050Hz_...".
    std::string name;
    // When the alert started (its first header or its tone), on the
    // coordinator's clock.
    util::TimePoint started_at{};
    // This monitor among several (default: the host name).
    std::string receiver_id;
    int sample_rate_hz = 0;

    // The first header as decoded (raw text, originator, event code,
    // locations, valid time, issue time, issuer); all empty for a tone.
    detection::EASHeader header;
    std::string originator_name;  // "National Weather Service"
    std::string event_name;       // "Tornado Warning"
    std::vector<AlertLocation> locations;
    // Issue time + valid time (UTC); none when the issue time is unknown.
    std::optional<std::chrono::sys_seconds> purge_time;
    // A repeat: the same header was acted on before, at this time.
    std::optional<util::TimePoint> repeat_of;

    // Set when the files are saved (on_alert_saved): the recording, the
    // readable alert log, the raw SAME log (empty when there is none) and
    // the recording's length in seconds.
    std::filesystem::path wav_path;
    std::filesystem::path alert_log_path;
    std::filesystem::path raw_log_path;
    double duration_seconds = 0.0;

    bool is_tone() const { return kind == AlertKind::tone; }
    bool is_repeat() const { return repeat_of.has_value(); }
    const std::string& raw_header() const { return header.raw; }
    const std::optional<std::chrono::sys_seconds>& issue_time() const {
        return header.issue_datetime;
    }
};

// Issue time + valid time of a header, or none without an issue time.
std::optional<std::chrono::sys_seconds> purge_time_of(const detection::EASHeader& header);

}  // namespace nimbuswatch::routing
