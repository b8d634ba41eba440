#pragma once
// Alert record files as the monitor writes them (its own log texts), for
// tests that read an output directory back. Header-only: only the tests
// that link the monitor library include it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "detection/eas_header.h"
#include "monitor/alert_files.h"
#include "monitor/local_time.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace nimbuswatch::test {

// A point in local time, "YYYY-mm-dd HH:MM:SS".
inline std::chrono::system_clock::time_point local_time_point(int year, int month, int day,
                                                              int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Writes "<dir>/logs/<name>.txt" and, when `seconds` is given, the
// recording "<dir>/<name>.wav" of that length (22050 Hz). A header makes it
// a SAME alert, none an attention tone. Returns the base name.
inline std::string write_alert_files(const std::filesystem::path& dir,
                                     std::chrono::system_clock::time_point when,
                                     const std::optional<detection::EASHeader>& header,
                                     std::optional<double> seconds) {
    const std::string stamp = monitor::format_local(when, "%Y%m%d_%H%M%S");
    const std::string name =
        header ? "EAS_" + header->event_code + "_" + stamp : "TONE_1050Hz_" + stamp;
    std::filesystem::create_directories(dir / "logs");
    write_file(monitor::alert_log_path(dir, name),
               header ? monitor::eas_alert_log_text(name, *header, when)
                      : monitor::tone_log_text(name, 180.0, when));
    if (seconds) {
        write_wav(dir / (name + ".wav"), sine(440, *seconds, 22050, 0.3), 22050);
    }
    return name;
}

}  // namespace nimbuswatch::test
