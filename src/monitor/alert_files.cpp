#include "monitor/alert_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "monitor/alert_names.h"
#include "monitor/local_time.h"
#include "util/text.h"

namespace nimbuswatch::monitor {

namespace {

const std::string kRule40(40, '-');

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

// The opening lines both readable logs share, up to their section heading.
std::string log_opening(const std::string& title, const std::string& audio_file,
                        util::TimePoint written_at, const std::string& section) {
    std::string t;
    t += util::kRule60 + "\n";
    t += title + "\n";
    t += util::kRule60 + "\n";
    t += "\n";
    t += "Timestamp: " + format_local(written_at, "%Y-%m-%d %H:%M:%S") + "\n";
    t += "Audio File: " + audio_file + "\n";
    t += "\n";
    t += kRule40 + "\n";
    t += section + "\n";
    t += kRule40 + "\n";
    return t;
}

}  // namespace

std::string eas_alert_log_text(const std::string& base_name, const detection::EASHeader& header,
                               util::TimePoint written_at,
                               const std::optional<std::string>& not_saved_reason,
                               const std::optional<util::TimePoint>& repeat_of) {
    const std::string audio_file =
        not_saved_reason ? "(not saved: " + *not_saved_reason + ")" : base_name + ".wav";
    std::string t =
        log_opening("Nimbuswatch - EAS Alert Log", audio_file, written_at, "DECODED EAS HEADER");
    t += "Raw Header: " + util::or_default(header.raw, "N/A") + "\n";
    t += "Originator: " + util::or_default(header.originator, "Unknown") + "\n";
    t += "  - " + originator_name(header.originator) + "\n";
    t += "Event Code: " + util::or_default(header.event_code, "Unknown") + "\n";
    t += "  - " + event_name(header.event_code) + "\n";
    t += "Locations (FIPS): " + join(header.locations, ", ") + "\n";
    t += "Duration: " + util::or_default(header.duration, "Unknown") + "\n";
    t += "Issuer: " + util::or_default(header.issuer, "Unknown") + "\n";
    t += "Timestamp Code: " + util::or_default(header.timestamp, "Unknown") + "\n";
    if (repeat_of) {
        t += "Repeat of the alert received at " + format_local(*repeat_of, "%Y-%m-%d %H:%M:%S") +
             "\n";
    }
    t += "\n";
    t += util::kRule60 + "\n";
    return t;
}

std::string tone_log_text(const std::string& base_name, double record_duration_seconds,
                          util::TimePoint written_at) {
    std::string t = log_opening("Nimbuswatch - 1050Hz Attention Tone Log", base_name + ".wav",
                                written_at, "DETECTION INFO");
    t += "1050Hz attention tone detected\n";
    t += "Recording duration: " + util::format_float(record_duration_seconds) + " seconds\n";
    t += "\n";
    t += util::kRule60 + "\n";
    return t;
}

std::string raw_same_log_text(const std::vector<std::string>& raw_headers, int eom_count) {
    std::string t;
    for (const auto& line : raw_headers) {
        t += line + "\n";
    }
    for (int i = 0; i < std::max(eom_count, 3); ++i) {
        t += "NNNN\n";
    }
    return t;
}

std::filesystem::path raw_same_log_path(const std::filesystem::path& wav_path) {
    std::filesystem::path out = wav_path;
    out.replace_extension(".raw.txt");
    return out;
}

std::filesystem::path alert_log_path(const std::filesystem::path& output_dir,
                                     const std::string& base_name) {
    return output_dir / "logs" / (base_name + ".txt");
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error(
            fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    int error = 0;
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        error = errno;
    }
    if (std::fflush(file) != 0 && error == 0) {
        error = errno;
    }
    if (std::fclose(file) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        throw std::runtime_error(
            fmt::format("cannot write {}: {}", path.string(), std::strerror(error)));
    }
}

}  // namespace nimbuswatch::monitor
