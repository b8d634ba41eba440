#pragma once
// Texts and paths of the alert record files: the EAS alert log, the tone log
// (both in "<output_dir>/logs") and the raw SAME log beside the recording.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "detection/eas_header.h"
#include "util/clock.h"

namespace nimbuswatch::monitor {

// `written_at` gives the "Timestamp: " line (local time). With
// `not_saved_reason` (the recording could not be created) the log names no
// WAV file: "Audio File: (not saved: {reason})". A repeat (`repeat_of`: when
// the same header was first acted on) gets the line "Repeat of the alert
// received at {time}" after the header's fields.
std::string eas_alert_log_text(const std::string& base_name, const detection::EASHeader& header,
                               util::TimePoint written_at,
                               const std::optional<std::string>& not_saved_reason = std::nullopt,
                               const std::optional<util::TimePoint>& repeat_of = std::nullopt);
std::string tone_log_text(const std::string& base_name, double record_duration_seconds,
                          util::TimePoint written_at);
// The raw headers in order, then max(eom_count, 3) "NNNN" lines.
std::string raw_same_log_text(const std::vector<std::string>& raw_headers, int eom_count);

// "<dir>/<name>.wav" -> "<dir>/<name>.raw.txt".
std::filesystem::path raw_same_log_path(const std::filesystem::path& wav_path);
// "<output_dir>/logs/<base_name>.txt".
std::filesystem::path alert_log_path(const std::filesystem::path& output_dir,
                                     const std::string& base_name);

// Creates or replaces `path` with `text`. Throws std::runtime_error naming
// the path when the file cannot be written completely.
void write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace nimbuswatch::monitor
