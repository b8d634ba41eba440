#include "config/setting_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include <deque>

#include "config/code_lists.h"
#include "config/filter_settings.h"
#include "config/ini_file.h"
#include "util/command_line.h"
#include "util/text.h"

namespace nimbuswatch::config {

namespace {

constexpr const char* kSampleRates[] = {"22050", "44100", "48000"};
constexpr const char* kUploadModes[] = {"local", "remote", "both"};
constexpr const char* kUploadProtocols[] = {"sftp", "ftp", "ftps"};

// A label made at run time, kept for the life of the program.
const char* kept_text(std::string text) {
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(text)).c_str();
}

// The fields of one alert filter: the default filter's, or an output's own
// with its switch first.
void add_filter_fields(std::vector<SettingField>& table, const FilterMembers& m) {
    const bool own = m.own != nullptr;
    const char* group = own ? kept_text(fmt::format("{} filter", m.title)) : "Default filter";
    const auto label = [&](const char* what) {
        return own ? kept_text(fmt::format("{} ({}):", what, m.title))
                   : kept_text(fmt::format("{}:", what));
    };
    const auto add = [&](const char* key, FieldRef member, Kind kind, const char* text) {
        table.push_back({.section = m.section,
                         .key = key,
                         .member = member,
                         .kind = kind,
                         .tab = "Filters",
                         .layout = Layout::Grid,
                         .group = group,
                         .label = text});
    };
    if (own) {
        add("own", m.own, Kind::Bool,
            kept_text(fmt::format("{} uses this filter, not the default", m.title)));
    }
    add("events", m.events, Kind::EventPatterns, label("Event codes"));
    add("exclude_events", m.exclude_events, Kind::EventPatterns, label("Leave out events"));
    add("locations", m.locations, Kind::Locations, label("Locations"));
    add("originators", m.originators, Kind::Originators, label("Originators"));
    add("tests", m.tests, Kind::Bool,
        own ? kept_text(fmt::format("Test messages (RWT, RMT, DMO, NPT) for {}", m.title))
            : "Test messages (RWT, RMT, DMO, NPT)");
    add("tone_only", m.tone_only, Kind::Bool,
        own ? kept_text(fmt::format("Attention tones without a header for {}", m.title))
            : "Attention tones without a header");
    if (!own) {
        add("act_on_repeats", &Config::act_on_repeats, Kind::Bool,
            "Act again on a repeat of an alert (same header before its purge time)");
    }
}

std::vector<SettingField> build_table() {
    using C = Config;
    std::vector<SettingField> table = {
        {.section = "general",
         .key = "auto_start",
         .member = &C::auto_start,
         .kind = Kind::Bool,
         .tab = "General",
         .label = "Auto-start monitoring on launch",
         .heading = "Startup Options"},
        {.section = "audio",
         .key = "sample_rate",
         .member = &C::sample_rate,
         .kind = Kind::Int,
         .min = 8000,
         .max = 192000,
         .choices = kSampleRates,
         .tab = "Audio",
         .label = "Sample Rate (Hz)"},
        {.section = "audio",
         .key = "channels",
         .member = &C::channels,
         .kind = Kind::Int,
         .min = 1,
         .max = 32},
        {.section = "audio",
         .key = "device",
         .member = &C::audio_device,
         .kind = Kind::InputDevice,
         .tab = "Audio",
         .label = "Input Device",
         .position = -1},
        {.section = "output",
         .key = "directory",
         .member = &C::output_dir,
         .kind = Kind::Folder,
         .tab = "Audio",
         .label = "Recording Folder",
         .browse_title = "Select Recording Folder"},
        {.section = "output",
         .key = "retention_days",
         .member = &C::retention_days,
         .kind = Kind::Float,
         .min = 0,
         .max = 36500,
         .step = 1,
         .tab = "Audio",
         .layout = Layout::Grid,
         .group = "Retention (0 = off)",
         .label = "Delete recordings older than (days)"},
        {.section = "output",
         .key = "retention_max_gb",
         .member = &C::retention_max_gb,
         .kind = Kind::Float,
         .min = 0,
         .max = 100000,
         .step = 1,
         .tab = "Audio",
         .layout = Layout::Grid,
         .group = "Retention (0 = off)",
         .label = "Keep the folder under (GB)"},
        {.section = "eas",
         .key = "enabled",
         .member = &C::eas_enabled,
         .kind = Kind::Bool,
         .tab = "Detection",
         .label = "Enable EAS message detection",
         .heading = "EAS Decoder"},
        {.section = "tone",
         .key = "enabled",
         .member = &C::tone_enabled,
         .kind = Kind::Bool,
         .tab = "Detection",
         .label = "Enable 1050 Hz tone detection",
         .heading = "1050 Hz Tone Detector"},
        {.section = "tone",
         .key = "threshold",
         .member = &C::tone_threshold,
         .kind = Kind::Float,
         .min = 0,
         .max = 1,
         .step = 0.05,
         .tab = "Detection",
         .layout = Layout::Stack,
         .group = "Tone Sensitivity",
         .label = "Threshold (lower = more sensitive):"},
        {.section = "tone",
         .key = "min_duration",
         .member = &C::tone_min_duration,
         .kind = Kind::Float,
         .min = 0.1,
         .max = 10,
         .step = 0.1,
         .tab = "Detection",
         .layout = Layout::Stack,
         .group = "Tone Sensitivity",
         .label = "Min Duration (seconds):"},
        {.section = "tone",
         .key = "record_duration",
         .member = &C::tone_record_duration,
         .kind = Kind::Float,
         .min = 1,
         .max = 3600},
        {.section = "tone",
         .key = "tolerance_hz",
         .member = &C::tone_tolerance_hz,
         .kind = Kind::Float,
         .min = 5,
         .max = 100,
         .step = 5,
         .tab = "Detection",
         .layout = Layout::Stack,
         .group = "Tone Sensitivity",
         .label = "Frequency Tolerance (Hz):"},
        {.section = "tone",
         .key = "snr_threshold",
         .member = &C::tone_snr_threshold,
         .kind = Kind::Float,
         .min = 5,
         .max = 30,
         .step = 1,
         .tab = "Detection",
         .layout = Layout::Stack,
         .group = "Tone Sensitivity",
         .label = "SNR Threshold (dB):"},
        {.section = "tone",
         .key = "prominence_threshold",
         .member = &C::tone_prominence_threshold,
         .kind = Kind::Float,
         .min = 1,
         .max = 20,
         .step = 0.5,
         .tab = "Detection",
         .layout = Layout::Stack,
         .group = "Tone Sensitivity",
         .label = "Prominence Threshold:"},
        {.section = "tone",
         .key = "smooth_frames",
         .member = &C::tone_smooth_frames,
         .kind = Kind::Int,
         .min = 1,
         .max = 20,
         .step = 1,
         .tab = "Detection",
         .layout = Layout::Stack,
         .group = "Tone Sensitivity",
         .label = "Smooth Frames:"},
        {.section = "recording",
         .key = "pre_buffer",
         .member = &C::pre_buffer_seconds,
         .kind = Kind::Float,
         .min = 0,
         .max = 600},
        {.section = "recording",
         .key = "max_duration",
         .member = &C::max_recording_duration,
         .kind = Kind::Float,
         .min = 1,
         .max = 86400},
        {.section = "logging", .key = "level", .member = &C::log_level, .kind = Kind::Text},
        {.section = "logging", .key = "to_file", .member = &C::log_to_file, .kind = Kind::Bool},
        {.section = "discord",
         .key = "enabled",
         .member = &C::webhook_enabled,
         .kind = Kind::Bool,
         .tab = "Webhook",
         .label = "Enable Discord webhook notifications"},
        {.section = "discord",
         .key = "webhook_url",
         .member = &C::webhook_url,
         .kind = Kind::SecretAddress,
         .tab = "Webhook",
         .label = "Webhook URL"},
        {.section = "discord",
         .key = "station_name",
         .member = &C::station_name,
         .kind = Kind::Text,
         .tab = "Webhook",
         .label = "Station Name"},
        {.section = "discord", .key = "station_url", .member = &C::station_url, .kind = Kind::Text},
        {.section = "discord",
         .key = "station_icon",
         .member = &C::station_icon,
         .kind = Kind::Text},
        {.section = "alerts",
         .key = "notification_sound",
         .member = &C::play_notification_sound,
         .kind = Kind::Bool},
        {.section = "alerts",
         .key = "notification_sound_path",
         .member = &C::notification_sound_path,
         .kind = Kind::File},
        {.section = "alerts",
         .key = "audio_enabled",
         .member = &C::alert_audio_enabled,
         .kind = Kind::Bool,
         .tab = "Alert Audio",
         .label = "Enable alert audio playback"},
        {.section = "alerts",
         .key = "audio_device",
         .member = &C::alert_audio_device,
         .kind = Kind::OutputDevice,
         .tab = "Alert Audio",
         .label = "Output Device"},
        {.section = "alerts",
         .key = "audio_clip_path",
         .member = &C::alert_audio_clip_path,
         .kind = Kind::File,
         .tab = "Alert Audio",
         .label = "Alert Sound File",
         .browse_title = "Select Alert Audio File",
         .browse_filter = "Audio files (*.wav *.mp3 *.flac);;All files (*.*)"},
        {.section = "upload",
         .key = "mode",
         .member = &C::upload_mode,
         .kind = Kind::Choice,
         .choices = kUploadModes,
         .tab = "Upload",
         .label = "Upload Mode"},
        {.section = "upload",
         .key = "protocol",
         .member = &C::upload_protocol,
         .kind = Kind::Choice,
         .choices = kUploadProtocols,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "FTP/SFTP Server",
         .label = "Protocol:"},
        {.section = "upload",
         .key = "host",
         .member = &C::upload_host,
         .kind = Kind::Text,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "FTP/SFTP Server",
         .label = "Host:"},
        {.section = "upload",
         .key = "port",
         .member = &C::upload_port,
         .kind = Kind::Int,
         .min = 1,
         .max = 65535,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "FTP/SFTP Server",
         .label = "Port:"},
        {.section = "upload",
         .key = "username",
         .member = &C::upload_username,
         .kind = Kind::Text,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "FTP/SFTP Server",
         .label = "Username:"},
        {.section = "upload",
         .key = "password",
         .member = &C::upload_password,
         .kind = Kind::Secret,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "FTP/SFTP Server",
         .label = "Password:"},
        {.section = "upload",
         .key = "path",
         .member = &C::upload_path,
         .kind = Kind::Text,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "FTP/SFTP Server",
         .label = "Remote Path:"},
        {.section = "upload",
         .key = "key_file",
         .member = &C::upload_key_file,
         .kind = Kind::File,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "FTP/SFTP Server",
         .label = "SFTP Key File:",
         .browse_title = "Select SFTP Private Key",
         .browse_filter = "All files (*)"},
        {.section = "upload",
         .key = "key_passphrase",
         .member = &C::upload_key_passphrase,
         .kind = Kind::Secret,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "FTP/SFTP Server",
         .label = "Key Passphrase:"},
        {.section = "upload",
         .key = "ca_file",
         .member = &C::upload_ca_file,
         .kind = Kind::File,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "FTP/SFTP Server",
         .label = "FTPS CA File:",
         .browse_title = "Select CA Certificates (PEM)",
         .browse_filter = "Certificates (*.pem *.crt);;All files (*)"},
        {.section = "upload",
         .key = "connect_timeout",
         .member = &C::upload_connect_timeout,
         .kind = Kind::Float,
         .min = 1,
         .max = 600,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "Retries and Time-outs",
         .label = "Connect Time-out (s):"},
        {.section = "upload",
         .key = "stall_timeout",
         .member = &C::upload_stall_timeout,
         .kind = Kind::Float,
         .min = 1,
         .max = 3600,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "Retries and Time-outs",
         .label = "Stall Time-out (s):"},
        {.section = "upload",
         .key = "max_age_days",
         .member = &C::upload_max_age_days,
         .kind = Kind::Float,
         .min = 0.01,
         .max = 3650,
         .tab = "Upload",
         .layout = Layout::Grid,
         .group = "Retries and Time-outs",
         .label = "Give Up After (days):"},
        {.section = "icecast",
         .key = "enabled",
         .member = &C::icecast_enabled,
         .kind = Kind::Bool,
         .tab = "Streaming",
         .label = "Enable Icecast streaming"},
        {.section = "icecast",
         .key = "host",
         .member = &C::icecast_host,
         .kind = Kind::Text,
         .tab = "Streaming",
         .layout = Layout::Grid,
         .group = "Icecast Server",
         .label = "Host:"},
        {.section = "icecast",
         .key = "port",
         .member = &C::icecast_port,
         .kind = Kind::Int,
         .min = 1,
         .max = 65535,
         .tab = "Streaming",
         .layout = Layout::Grid,
         .group = "Icecast Server",
         .label = "Port:"},
        {.section = "icecast",
         .key = "mount",
         .member = &C::icecast_mount,
         .kind = Kind::Text,
         .tab = "Streaming",
         .layout = Layout::Grid,
         .group = "Icecast Server",
         .label = "Mount Point:"},
        {.section = "icecast",
         .key = "username",
         .member = &C::icecast_username,
         .kind = Kind::Text,
         .tab = "Streaming",
         .layout = Layout::Grid,
         .group = "Icecast Server",
         .label = "Username:"},
        {.section = "icecast",
         .key = "password",
         .member = &C::icecast_password,
         .kind = Kind::Secret,
         .tab = "Streaming",
         .layout = Layout::Grid,
         .group = "Icecast Server",
         .label = "Password:"},
        {.section = "icecast",
         .key = "bitrate",
         .member = &C::icecast_bitrate,
         .kind = Kind::Int,
         .min = 8,
         .max = 320,
         .step = 8,
         .tab = "Streaming",
         .layout = Layout::Grid,
         .group = "Icecast Server",
         .label = "Bitrate (kbps):"},
        {.section = "icecast",
         .key = "name",
         .member = &C::icecast_name,
         .kind = Kind::Text,
         .tab = "Streaming",
         .layout = Layout::Grid,
         .group = "Icecast Server",
         .label = "Stream Name:"},
        {.section = "icecast",
         .key = "description",
         .member = &C::icecast_description,
         .kind = Kind::Text,
         .tab = "Streaming",
         .layout = Layout::Grid,
         .group = "Icecast Server",
         .label = "Description:"},
        {.section = "icecast",
         .key = "genre",
         .member = &C::icecast_genre,
         .kind = Kind::Text,
         .tab = "Streaming",
         .layout = Layout::Grid,
         .group = "Icecast Server",
         .label = "Genre:"},
        {.section = "icecast",
         .key = "url",
         .member = &C::icecast_url,
         .kind = Kind::Text,
         .tab = "Streaming",
         .layout = Layout::Grid,
         .group = "Icecast Server",
         .label = "URL:"},
    };
    for (const FilterMembers& m : filter_members()) {
        add_filter_fields(table, m);
    }
    table.push_back({.section = "commands",
                     .key = "on_alert",
                     .member = &C::command_on_alert,
                     .kind = Kind::Command,
                     .tab = "Webhook",
                     .layout = Layout::Grid,
                     .group = "Commands",
                     .label = "Run when an alert starts:"});
    table.push_back({.section = "commands",
                     .key = "on_saved",
                     .member = &C::command_on_saved,
                     .kind = Kind::Command,
                     .tab = "Webhook",
                     .layout = Layout::Grid,
                     .group = "Commands",
                     .label = "Run when its files are saved:"});
    return table;
}

bool is_number_kind(Kind kind) {
    return kind == Kind::Int || kind == Kind::Float;
}

// A range bound as people write it: 1, 0.05, 65535.
std::string bound_text(double value) {
    return fmt::format("{}", value);
}

std::string one_of(std::span<const char* const> choices) {
    std::string text;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) {
            text += i + 1 == choices.size() ? " or " : ", ";
        }
        text += choices[i];
    }
    return text;
}

bool is_https(std::string_view address) {
    return util::starts_with_ci(address, "https://");
}

ValueCheck not_of_kind(const char* what) {
    ValueCheck check;
    check.result = ValueCheck::Result::NotOfKind;
    check.why = what;
    return check;
}

ValueCheck breaks_rule(const SettingField& field, std::string shown, std::string why) {
    ValueCheck check;
    check.result = ValueCheck::Result::BreaksRule;
    check.shown = std::move(shown);
    check.why = std::move(why);
    check.instead = default_text(field);
    check.instead_note = fmt::format("the default {} is used instead", check.instead);
    return check;
}

ValueCheck check_addresses(std::string_view text) {
    std::vector<std::string> kept;
    std::vector<std::string> refused;
    for (const std::string& piece : util::split(text, ',')) {
        std::string address = util::trim(piece);
        if (address.empty()) {
            continue;
        }
        if (is_https(address)) {
            kept.push_back(std::move(address));
        } else {
            refused.push_back(redacted_address(address));
        }
    }
    if (refused.empty()) {
        return {};
    }
    ValueCheck check;
    check.result = ValueCheck::Result::BreaksRule;
    for (const std::string& r : refused) {
        check.shown += (check.shown.empty() ? "" : ", ") + r;
    }
    const bool one = refused.size() == 1;
    check.why =
        one ? "is not an https:// address, so the secret it carries would travel in clear text"
            : "are not https:// addresses, so the secrets they carry would travel in clear "
              "text";
    for (const std::string& k : kept) {
        check.instead += (check.instead.empty() ? "" : ",") + k;
    }
    check.instead_note = one ? "that address is not used" : "those addresses are not used";
    return check;
}

// A list of codes with an entry that is no code: the list is not used.
ValueCheck check_codes(const CodeList& list, const char* what) {
    if (list.ok()) {
        return {};
    }
    ValueCheck check;
    check.result = ValueCheck::Result::BreaksRule;
    check.shown = quote_for_message(list.bad);
    check.why = fmt::format("is not {}", what);
    check.instead_note = "the list is left empty";
    return check;
}

ValueCheck check_command(std::string_view text) {
    const util::CommandLine line = util::split_command_line(text);
    ValueCheck check;
    check.result = ValueCheck::Result::BreaksRule;
    check.instead_note = "no command is run";
    if (!line.ok()) {
        check.shown = quote_for_message(text);
        check.why = line.error;
        return check;
    }
    if (line.words.empty()) {
        return {};
    }
    if (!util::find_program(line.words.front())) {
        check.shown = quote_for_message(line.words.front());
        check.why = "is not a program that can be started (not found, or not executable)";
        return check;
    }
    return {};
}

}  // namespace

const std::vector<SettingField>& setting_fields() {
    static const std::vector<SettingField> table = build_table();
    return table;
}

const SettingField* find_setting(std::string_view section, std::string_view key) {
    const std::string wanted = util::to_lower(key);
    for (const SettingField& field : setting_fields()) {
        if (section == field.section && wanted == field.key) {
            return &field;
        }
    }
    return nullptr;
}

std::vector<const SettingField*> tab_fields(std::string_view tab) {
    std::vector<const SettingField*> fields;
    for (const SettingField& field : setting_fields()) {
        if (field.tab != nullptr && tab == field.tab) {
            fields.push_back(&field);
        }
    }
    std::stable_sort(
        fields.begin(), fields.end(),
        [](const SettingField* a, const SettingField* b) { return a->position < b->position; });
    return fields;
}

std::string field_name(const SettingField& field) {
    if (field.label == nullptr) {
        return fmt::format("[{}] {}", field.section, field.key);
    }
    std::string name = field.label;
    if (!name.empty() && name.back() == ':') {
        name.pop_back();
    }
    return name;
}

std::optional<int> parse_int(std::string_view text) {
    const std::string trimmed = util::trim(text);
    std::string_view digits = trimmed;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            return std::nullopt;
        }
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    int number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

std::optional<double> parse_float(std::string_view text) {
    const std::string trimmed = util::trim(text);
    std::string_view number = trimmed;
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        if (!number.empty() && number.front() == '-') {
            return std::nullopt;
        }
    }
    size_t i = 0;
    const auto digits = [&] {
        const size_t start = i;
        while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i])) != 0) {
            ++i;
        }
        return i - start;
    };
    if (i < number.size() && number[i] == '-') {
        ++i;
    }
    size_t mantissa_digits = digits();
    if (i < number.size() && number[i] == '.') {
        ++i;
        mantissa_digits += digits();
    }
    if (mantissa_digits == 0) {
        return std::nullopt;
    }
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return std::nullopt;
        }
    }
    if (i != number.size()) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> parse_bool(std::string_view text) {
    const std::string word = util::to_lower(text);
    if (word == "1" || word == "yes" || word == "true" || word == "on") {
        return true;
    }
    if (word == "0" || word == "no" || word == "false" || word == "off") {
        return false;
    }
    return std::nullopt;
}

std::optional<int> parse_device(std::string_view text) {
    const std::string trimmed = util::trim(text);
    if (trimmed.empty() || trimmed.front() == '-') {
        return std::nullopt;
    }
    return parse_int(trimmed);
}

std::string value_text(const SettingField& field, const Config& config) {
    struct Writer {
        const Config& config;
        std::string operator()(bool Config::*m) const { return util::bool_text(config.*m); }
        std::string operator()(int Config::*m) const { return std::to_string(config.*m); }
        std::string operator()(double Config::*m) const { return util::format_float(config.*m); }
        std::string operator()(std::string Config::*m) const { return config.*m; }
        std::string operator()(std::optional<int> Config::*m) const {
            const auto& device = config.*m;
            return device ? std::to_string(*device) : std::string();
        }
    };
    return std::visit(Writer{config}, field.member);
}

std::string default_text(const SettingField& field) {
    static const Config defaults;
    return value_text(field, defaults);
}

ValueCheck check_value(const SettingField& field, std::string_view text) {
    switch (field.kind) {
        case Kind::Bool:
            return parse_bool(text) ? ValueCheck{} : not_of_kind("not a boolean");
        case Kind::Int: {
            const std::optional<int> n = parse_int(text);
            if (!n) {
                return not_of_kind("not an integer");
            }
            if (*n < field.min || *n > field.max) {
                return breaks_rule(field, util::trim(text), "is outside " + rule_text(field));
            }
            return {};
        }
        case Kind::Float: {
            const std::optional<double> x = parse_float(text);
            if (!x) {
                return not_of_kind("not a finite decimal number");
            }
            if (*x < field.min || *x > field.max) {
                return breaks_rule(field, util::trim(text), "is outside " + rule_text(field));
            }
            return {};
        }
        case Kind::Choice: {
            const std::string lower = util::to_lower(util::trim(text));
            for (const char* choice : field.choices) {
                if (lower == util::to_lower(choice)) {
                    return {};
                }
            }
            return breaks_rule(field, quote_for_message(text), "is not one of " + rule_text(field));
        }
        case Kind::SecretAddress:
            return check_addresses(text);
        case Kind::EventPatterns:
            return check_codes(parse_event_patterns(text),
                               "an event code or pattern (three characters of A-Z and ?)");
        case Kind::Locations:
            return check_codes(parse_location_codes(text), "a location code PSSCCC (six digits)");
        case Kind::Originators:
            return check_codes(parse_originator_codes(text),
                               "an originator code (three letters A-Z)");
        case Kind::Command:
            return check_command(text);
        case Kind::Text:
        case Kind::Secret:
        case Kind::Folder:
        case Kind::File:
        case Kind::InputDevice:
        case Kind::OutputDevice:
            return {};
    }
    return {};
}

void store_value(const SettingField& field, std::string_view text, Config& config) {
    struct Store {
        const SettingField& field;
        std::string_view text;
        Config& config;
        void operator()(bool Config::*m) const { config.*m = parse_bool(text).value_or(false); }
        void operator()(int Config::*m) const { config.*m = parse_int(text).value_or(0); }
        void operator()(double Config::*m) const { config.*m = parse_float(text).value_or(0.0); }
        void operator()(std::string Config::*m) const {
            if (field.kind == Kind::Choice) {
                const std::string lower = util::to_lower(util::trim(text));
                for (const char* choice : field.choices) {
                    if (lower == util::to_lower(choice)) {
                        config.*m = choice;
                        return;
                    }
                }
            }
            config.*m = std::string(text);
        }
        void operator()(std::optional<int> Config::*m) const { config.*m = parse_device(text); }
    };
    std::visit(Store{field, text, config}, field.member);
}

std::string rule_text(const SettingField& field) {
    if (is_number_kind(field.kind)) {
        return bound_text(field.min) + " to " + bound_text(field.max);
    }
    if (field.kind == Kind::Choice) {
        return one_of(field.choices);
    }
    switch (field.kind) {
        case Kind::SecretAddress:
            return "https:// addresses only";
        case Kind::EventPatterns:
            return "three characters of A-Z and ? each";
        case Kind::Locations:
            return "six digits PSSCCC each";
        case Kind::Originators:
            return "three letters A-Z each";
        case Kind::Command:
            return "a program that can be started, with its arguments";
        default:
            return {};
    }
}

std::string redacted_address(std::string_view address) {
    const size_t scheme_end = address.find("://");
    const size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const size_t host_end = std::min(address.find_first_of("/?#", host_start), address.size());
    std::string_view host = address.substr(host_start, host_end - host_start);
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
        host.remove_prefix(at + 1);
    }
    std::string shown = std::string(address.substr(0, host_start)) + std::string(host);
    if (host_end < address.size() || host.size() != host_end - host_start) {
        shown += "/…";
    }
    return util::to_valid_utf8(shown);
}

}  // namespace nimbuswatch::config
