#pragma once
// The settings record and its INI file.

#include <optional>
#include <string>
#include <vector>

#include "config/config_error.h"

namespace nimbuswatch::config {

// One settings record for the whole program. Components read it when they
// are built; nothing re-reads the file while monitoring runs.
struct Config {
    bool auto_start = false;
    bool debug_mode = false;
    bool debug_ffmpeg = false;
    bool debug_eas = false;
    std::string debug_log_file;
    int sample_rate = 22050;
    int channels = 1;
    int block_size = 1024;
    std::optional<int> audio_device;
    std::string output_dir = "recordings";
    // Recordings older than this many days are deleted (0: kept for ever).
    double retention_days = 0.0;
    // The output directory is kept under this many GB, oldest recordings
    // deleted first (0: no limit).
    double retention_max_gb = 0.0;
    bool eas_enabled = true;
    bool tone_enabled = true;
    double tone_threshold = 0.3;
    double tone_min_duration = 4.0;
    double tone_record_duration = 180.0;
    double tone_tolerance_hz = 30.0;
    double tone_snr_threshold = 10.0;
    double tone_prominence_threshold = 5.0;
    int tone_smooth_frames = 9;
    double pre_buffer_seconds = 10.0;
    double max_recording_duration = 1800.0;
    std::string log_level = "INFO";
    bool log_to_file = true;
    bool webhook_enabled = false;
    std::string webhook_url;
    std::string station_name;
    std::string station_url;
    std::string station_icon;
    bool play_notification_sound = false;
    std::string notification_sound_path;
    bool alert_audio_enabled = false;
    std::optional<int> alert_audio_device;
    std::string alert_audio_clip_path;
    std::string upload_mode = "local";
    std::string upload_protocol = "sftp";
    std::string upload_host;
    int upload_port = 22;
    std::string upload_username;
    std::string upload_password;
    std::string upload_path = "/recordings";
    std::string upload_key_file;
    std::string upload_key_passphrase;
    std::string upload_ca_file;
    double upload_connect_timeout = 15.0;
    double upload_stall_timeout = 60.0;
    double upload_max_age_days = 7.0;
    bool icecast_enabled = false;
    std::string icecast_host;
    int icecast_port = 8000;
    std::string icecast_mount = "/mountpoint";
    std::string icecast_username = "source";
    std::string icecast_password;
    int icecast_bitrate = 64;
    std::string icecast_name = "Nimbuswatch";
    std::string icecast_description = "NOAA Weather Radio Stream";
    std::string icecast_genre = "Weather";
    std::string icecast_url;

    // The default alert filter ([filter]); lists are separated by commas or
    // blanks, an empty list takes everything.
    std::string filter_events;          // event codes or patterns to take ("TOR, ??W")
    std::string filter_exclude_events;  // ... and to leave out
    std::string filter_locations;       // PSSCCC codes to take
    std::string filter_originators;     // originator codes to take
    bool filter_tests = true;           // take test messages (RWT, RMT, DMO, NPT)
    bool filter_tone_only = true;       // take attention tones without a SAME header
    // False: a repeat of a header already acted on (before its purge time)
    // is recorded but no output acts on it again.
    bool act_on_repeats = false;
    // Each output's own filter ([filter_<output>]), used when *_filter_own.
    bool discord_filter_own = false;
    std::string discord_filter_events;
    std::string discord_filter_exclude_events;
    std::string discord_filter_locations;
    std::string discord_filter_originators;
    bool discord_filter_tests = true;
    bool discord_filter_tone_only = true;
    bool speaker_filter_own = false;
    std::string speaker_filter_events;
    std::string speaker_filter_exclude_events;
    std::string speaker_filter_locations;
    std::string speaker_filter_originators;
    bool speaker_filter_tests = true;
    bool speaker_filter_tone_only = true;
    bool upload_filter_own = false;
    std::string upload_filter_events;
    std::string upload_filter_exclude_events;
    std::string upload_filter_locations;
    std::string upload_filter_originators;
    bool upload_filter_tests = true;
    bool upload_filter_tone_only = true;
    bool command_filter_own = false;
    std::string command_filter_events;
    std::string command_filter_exclude_events;
    std::string command_filter_locations;
    std::string command_filter_originators;
    bool command_filter_tests = true;
    bool command_filter_tone_only = true;
    // Commands run for each alert an output takes ([commands]): when it
    // starts and when its files are saved; empty: none.
    std::string command_on_alert;
    std::string command_on_saved;

    bool operator==(const Config&) const = default;
};

// Reads the settings file; creates it with the defaults when it is missing.
// Throws ConfigError (a value not of its kind, a file that breaks the
// dialect); never returns a partly filled record. A value of its kind that
// breaks its setting's rule (a number out of range, an unknown choice, an
// address that is not https://) is replaced, by the default or by what of it
// passes, and described in `problems` (file, line, key, rule and the value
// used instead), one text each.
Config load_config(const std::string& path = "config.ini",
                   std::vector<std::string>* problems = nullptr);

// Writes the whole file (owner read/write only). Throws ConfigError on failure.
void save_config(const Config& config, const std::string& path = "config.ini");

}  // namespace nimbuswatch::config
