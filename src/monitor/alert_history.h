#pragma once
// The alerts recorded in an output directory, read back from their alert
// logs ("<output_dir>/logs/EAS_….txt", "TONE_….txt"): what the window's
// list of recent alerts shows, also for alerts of earlier runs.
//
// Threads: pure functions over the file system; any thread (the window
// reads the history on a worker thread).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbuswatch::monitor {

struct AlertHistoryEntry {
    // The recording's base name ("EAS_TOR_20231114_221320").
    std::string name;
    bool tone = false;
    // Local time of the alert's start as the log states it
    // ("2023-11-14 22:13:20").
    std::string local_time;
    std::string event_code;  // empty for a tone
    // "Tornado Warning"; "1050 Hz attention tone" for a tone.
    std::string event_name;
    // County names of the header's locations ("Harris, TX").
    std::vector<std::string> places;
    std::string raw_header;
    // The recording, when it is (still) in the output directory, and its
    // length in seconds.
    std::optional<std::filesystem::path> wav_path;
    std::optional<double> duration_seconds;
    // An earlier alert in the directory had the same header.
    bool repeat = false;
};

// The newest `limit` alerts, newest first. Logs that cannot be read or are
// not alert logs are left out.
std::vector<AlertHistoryEntry> read_alert_history(const std::filesystem::path& output_dir,
                                                  std::size_t limit = 50);

// One alert log's entry (without the repeat mark); none when the text is
// not an alert log. `output_dir` is where its recording would be.
std::optional<AlertHistoryEntry> parse_alert_log(const std::string& name, std::string_view text,
                                                 const std::filesystem::path& output_dir);

}  // namespace nimbuswatch::monitor
