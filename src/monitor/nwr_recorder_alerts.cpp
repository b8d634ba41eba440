// NWRRecorder: alert event handling and recording control.

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <system_error>
#include <thread>

#include "distribution/discord_webhook_sender.h"
#include "monitor/alert_files.h"
#include "monitor/alert_names.h"
#include "monitor/local_time.h"
#include "monitor/nwr_recorder.h"
#include "monitor/nwr_recorder_shared.h"
#include "monitor/program_log.h"
#include "recording/wav_file_writer.h"
#include "util/text.h"

namespace nimbuswatch::monitor {

namespace {

ProgramLog& logger() {
    return ProgramLog::instance();
}

std::string or_unknown(const std::string& value) {
    return value.empty() ? std::string("Unknown") : value;
}

// Only letters and digits reach a file name.
std::string file_name_safe(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            c = '_';
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> split_webhook_urls(const std::string& webhook_url) {
    std::vector<std::string> urls;
    for (const auto& piece : util::split(webhook_url, ',')) {
        std::string url = util::trim(piece);
        if (!url.empty()) {
            urls.push_back(std::move(url));
        }
    }
    return urls;
}

std::string discord_station_url(const config::Config& config) {
    return !config.icecast_url.empty() ? config.icecast_url : config.station_url;
}

std::string format_locations(const std::vector<std::string>& locations) {
    std::string out = "[";
    for (std::size_t i = 0; i < locations.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += "'" + locations[i] + "'";
    }
    return out + "]";
}

std::string eas_recording_name(const std::string& event_code, util::TimePoint when) {
    return fmt::format("EAS_{}_{}",
                       event_code.empty() ? std::string("UNK") : file_name_safe(event_code),
                       format_local(when, "%Y%m%d_%H%M%S"));
}

std::string tone_recording_name(util::TimePoint when) {
    return "TONE_1050Hz_" + format_local(when, "%Y%m%d_%H%M%S");
}

void NWRRecorder::_on_eas_event(const std::string& event, const detection::EasEventData& data) {
    TransitionScope scope(*this);
    if (event == "header") {
        if (const auto* header = std::get_if<detection::EASHeader>(&data)) {
            _handle_header(*header);
        }
    } else if (event == "eom") {
        _handle_eom();
    }
}

void NWRRecorder::_handle_header(const detection::EASHeader& header) {
    same_heard_ = true;
    logger().info(fmt::format("EAS Header detected (burst {}): {}", header.burst_num, header.raw));
    logger().debug(fmt::format("  is_first={}, is_expired={}, eas_recording={}, tone_recording={}",
                               util::bool_text(header.is_first), util::bool_text(header.is_expired),
                               util::bool_text(eas_recording), util::bool_text(tone_recording)));

    if (header.is_expired) {
        logger().warning(fmt::format("Alert is EXPIRED - ignoring (issued: {}, duration: {})",
                                     or_unknown(header.timestamp), or_unknown(header.duration)));
        return;
    }

    if (header.is_first) {
        logger().info(fmt::format("  Originator: {}", or_unknown(header.originator)));
        logger().info(fmt::format("  Event: {}", or_unknown(header.event_code)));
        logger().info(fmt::format("  Locations: {}", format_locations(header.locations)));
        logger().info(fmt::format("  Duration: {}", or_unknown(header.duration)));
        logger().info(fmt::format("  Issuer: {}", or_unknown(header.issuer)));
        logger().info("  Status: VALID (not expired)");
    }

    raw_headers.push_back(header.raw);

    // SAME alerts take priority over a tone recording.
    if (!eas_recording && tone_recording) {
        logger().info(
            "SAME header detected during 1050Hz recording - switching to EAS recording (EAS takes "
            "priority)");
        logger().debug("Stopping alert audio");
        router_->alert_ended(routing::AlertEnd::cancelled);
        if (tone_detector) {
            tone_detector->pause();
        }
        logger().debug("Stopping recorder");
        // The tone file stays on disk but is not queued for upload.
        (void)_close_recorder();
        tone_recording = false;
        _set_state("idle", std::nullopt);
        logger().info("1050Hz recording cancelled, ready for EAS recording");
    }

    if (header.is_first) {
        if (!eas_recording) {
            logger().info(fmt::format("Starting EAS recording for {}",
                                      header.event_code.empty() ? "UNK" : header.event_code));
            current_eas_header = header;
            _start_eas_recording(header);
        } else {
            logger().warning(fmt::format("Skipping EAS recording: is_first={}, eas_recording={}",
                                         util::bool_text(header.is_first),
                                         util::bool_text(eas_recording)));
        }
    }
}

void NWRRecorder::_handle_eom() {
    logger().info("EAS End of Message (NNNN) detected");
    ++eom_count;
    if (eas_recording) {
        _stop_eas_recording();
    } else if (tone_recording) {
        logger().info("NNNN detected during 1050Hz recording - stopping early");
        _stop_tone_recording();
    }
}

void NWRRecorder::_start_eas_recording(const detection::EASHeader& header) {
    eas_recording = true;
    const std::string base_name = eas_recording_name(header.event_code, clock_.now());
    if (tone_detector) {
        tone_detector->pause();
    }
    eom_count = 0;
    if (test_event_codes.contains(header.event_code)) {
        _set_state("test", header.event_code);
    } else {
        _set_state("eas", header.event_code);
    }
    // A recording that cannot be opened must not keep the alert from its
    // log and its Discord post; the SAME state stays until the end of
    // message, which then finds no file.
    std::optional<std::string> not_saved;
    try {
        recorder->start_recording(base_name);
        logger().info(fmt::format("Started EAS recording: {}", base_name));
    } catch (const std::exception& e) {
        not_saved = e.what();
        _log_issue("Recording",
                   fmt::format("Failed to start EAS recording {}: {}", base_name, e.what()));
    }
    // The outputs first: the alert log is written while they start.
    current_alert_ = router_->alert_started(_new_alert(base_name, &header));
    try {
        _create_eas_log(base_name, header, not_saved);
    } catch (const std::exception& e) {
        _log_issue("Recording",
                   fmt::format("Failed to create EAS log file for {}: {}", base_name, e.what()));
    }
}

void NWRRecorder::_stop_eas_recording() {
    if (!eas_recording) {
        return;
    }
    router_->alert_ended(routing::AlertEnd::end_of_message);
    const std::optional<std::filesystem::path> path = _close_recorder();
    eas_recording = false;
    if (path && current_eas_header) {
        _create_raw_same_log(path, raw_headers, eom_count);
        routing::Alert saved = _saved_alert(*path);
        const std::filesystem::path raw_log = raw_same_log_path(*path);
        std::error_code ec;
        if (std::filesystem::exists(raw_log, ec)) {
            saved.raw_log_path = raw_log;
        }
        router_->alert_saved(saved);
    }
    current_eas_header.reset();
    raw_headers.clear();
    eom_count = 0;
    if (path) {
        logger().info(fmt::format("EAS recording saved: {}", path->string()));
    } else {
        logger().warning("EAS recording was not saved");
    }
    _resume_tone_detector();
    _set_state("idle", std::nullopt);
}

void NWRRecorder::_on_tone_detected(double duration_seconds) {
    if (!config.tone_enabled) {
        return;
    }
    TransitionScope scope(*this);
    logger().info(
        fmt::format("1050Hz attention tone detected (duration: {:.2f}s)", duration_seconds));
    if (!eas_recording && !tone_recording) {
        _start_tone_recording();
    }
}

void NWRRecorder::_start_tone_recording() {
    if (!config.tone_enabled) {
        return;
    }
    if (tone_recording || eas_recording) {
        logger().debug("Recording already in progress, skipping tone recording");
        return;
    }
    tone_recording = true;
    tone_samples_left_ =
        static_cast<std::int64_t>(std::ceil(config.tone_record_duration * config.sample_rate));
    const std::string base_name = tone_recording_name(clock_.now());
    _set_state("tone", std::nullopt);
    try {
        recorder->start_recording(base_name);
    } catch (const std::exception& e) {
        _log_issue("Recording",
                   fmt::format("Failed to start tone recording {}: {}", base_name, e.what()));
        tone_recording = false;
        _set_state("idle", std::nullopt);
        return;
    }
    logger().info(fmt::format("Started 1050Hz tone recording: {}", base_name));
    try {
        _create_tone_log(base_name);
    } catch (const std::exception& e) {
        _log_issue("Recording",
                   fmt::format("Failed to create tone log file for {}: {}", base_name, e.what()));
    }
    logger().info(fmt::format("Recording will stop in {} seconds",
                              util::format_float(config.tone_record_duration)));
    current_alert_ = router_->alert_started(_new_alert(base_name, nullptr));
}

void NWRRecorder::_on_tone_length_reached() {
    TransitionScope scope(*this);
    _stop_tone_recording();
}

void NWRRecorder::_stop_tone_recording() {
    if (!tone_recording) {
        return;
    }
    router_->alert_ended(routing::AlertEnd::end_of_message);
    const std::optional<std::filesystem::path> path = _close_recorder();
    tone_recording = false;
    if (path) {
        logger().info(fmt::format("1050Hz tone recording saved: {}", path->string()));
        router_->alert_saved(_saved_alert(*path));
    } else {
        logger().warning("1050Hz tone recording was not saved");
    }
    _set_state("idle", std::nullopt);
}

std::optional<std::filesystem::path> NWRRecorder::_close_recorder() {
    try {
        return recorder->stop_recording();
    } catch (const std::exception& e) {
        _log_issue("Recording", fmt::format("Recording failed, audio was not saved: {}", e.what()));
        return std::nullopt;
    }
}

void NWRRecorder::_resume_tone_detector() {
    if (!tone_detector) {
        return;
    }
    // The detector is the fan-out thread's: from any other thread while the
    // fan-out runs, the resume is left to it.
    if (fanout_running_ && fanout_thread_id_.load() != std::this_thread::get_id()) {
        detector_resume_pending_ = true;
    } else {
        tone_detector->resume(6.0);
    }
}

void NWRRecorder::_set_state(const std::string& state,
                             const std::optional<std::string>& event_code) {
    if (gui == nullptr) {
        return;
    }
    try {
        gui->set_recording_state(state, event_code);
    } catch (...) {
        // The window never fails the recording control.
    }
}

routing::Alert NWRRecorder::_new_alert(const std::string& base_name,
                                       const detection::EASHeader* header) const {
    routing::Alert alert;
    alert.kind = header != nullptr ? routing::AlertKind::eas : routing::AlertKind::tone;
    alert.name = base_name;
    alert.started_at = clock_.now();
    alert.receiver_id = receiver_id_;
    alert.sample_rate_hz = config.sample_rate;
    alert.wav_path = std::filesystem::path(config.output_dir) / (base_name + ".wav");
    if (header != nullptr) {
        alert.header = *header;
        alert.originator_name = originator_name(header->originator);
        alert.event_name = event_name(header->event_code);
        for (const std::string& code : header->locations) {
            alert.locations.push_back({code, distribution::fips_to_county(code)});
        }
        alert.purge_time = routing::purge_time_of(*header);
    }
    return alert;
}

routing::Alert NWRRecorder::_saved_alert(const std::filesystem::path& wav_path) const {
    routing::Alert alert = current_alert_;
    alert.wav_path = wav_path;
    alert.alert_log_path = alert_log_path(config.output_dir, alert.name);
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(wav_path, ec);
    if (!ec && bytes > recording::WavFileWriter::kHeaderBytes && config.sample_rate > 0) {
        alert.duration_seconds =
            static_cast<double>((bytes - recording::WavFileWriter::kHeaderBytes) / 2) /
            config.sample_rate;
    }
    return alert;
}

}  // namespace nimbuswatch::monitor
