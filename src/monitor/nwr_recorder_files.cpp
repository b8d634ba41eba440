// NWRRecorder: the alert record files.

#include <fmt/format.h>

#include <system_error>

#include "monitor/alert_files.h"
#include "monitor/nwr_recorder.h"
#include "monitor/program_log.h"

namespace nimbuswatch::monitor {

namespace {

// The logs directory normally exists since the program log set-up; it is
// made again in case it was removed while monitoring ran.
void ensure_parent(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
}

}  // namespace

void NWRRecorder::_create_eas_log(const std::string& base_name, const detection::EASHeader& header,
                                  const std::optional<std::string>& not_saved_reason) {
    const std::filesystem::path log_file = alert_log_path(config.output_dir, base_name);
    ensure_parent(log_file);
    write_text_file(log_file, eas_alert_log_text(base_name, header, clock_.now(), not_saved_reason,
                                                 current_alert_.repeat_of));
    ProgramLog::instance().debug(fmt::format("Created EAS log file: {}", log_file.string()));
}

void NWRRecorder::_create_tone_log(const std::string& base_name) {
    const std::filesystem::path log_file = alert_log_path(config.output_dir, base_name);
    ensure_parent(log_file);
    write_text_file(log_file, tone_log_text(base_name, config.tone_record_duration, clock_.now()));
    ProgramLog::instance().debug(fmt::format("Created tone log file: {}", log_file.string()));
}

void NWRRecorder::_create_raw_same_log(const std::optional<std::filesystem::path>& wav_path,
                                       const std::vector<std::string>& headers, int eoms) {
    if (!wav_path) {
        return;
    }
    try {
        const std::filesystem::path raw_log_file = raw_same_log_path(*wav_path);
        write_text_file(raw_log_file, raw_same_log_text(headers, eoms));
        ProgramLog::instance().debug(
            fmt::format("Created raw SAME log file: {}", raw_log_file.string()));
    } catch (const std::exception& e) {
        ProgramLog::instance().error(fmt::format("Failed to create raw SAME log: {}", e.what()));
    }
}

}  // namespace nimbuswatch::monitor
