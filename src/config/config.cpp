#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "config/ini_file.h"
#include "config/settings_file.h"
#include "util/text.h"

namespace nimbuswatch::config {

namespace {

// A device index; empty, "default", "none" or any other non-number means the
// system default device.
struct DeviceField {
    std::optional<int> Config::*member;
};

using Field = std::variant<bool Config::*, int Config::*, double Config::*, std::string Config::*,
                           DeviceField>;

struct Setting {
    const char* section;
    const char* key;
    Field field;
};

// Every setting the file holds, grouped by section in the order the file is
// read and written. The [debug] keys are read only and handled apart.
const std::vector<Setting>& settings_table() {
    static const std::vector<Setting> table = {
        {"general", "auto_start", &Config::auto_start},
        {"audio", "sample_rate", &Config::sample_rate},
        {"audio", "channels", &Config::channels},
        {"audio", "device", DeviceField{&Config::audio_device}},
        {"output", "directory", &Config::output_dir},
        {"eas", "enabled", &Config::eas_enabled},
        {"tone", "enabled", &Config::tone_enabled},
        {"tone", "threshold", &Config::tone_threshold},
        {"tone", "min_duration", &Config::tone_min_duration},
        {"tone", "record_duration", &Config::tone_record_duration},
        {"tone", "tolerance_hz", &Config::tone_tolerance_hz},
        {"tone", "snr_threshold", &Config::tone_snr_threshold},
        {"tone", "prominence_threshold", &Config::tone_prominence_threshold},
        {"tone", "smooth_frames", &Config::tone_smooth_frames},
        {"recording", "pre_buffer", &Config::pre_buffer_seconds},
        {"recording", "max_duration", &Config::max_recording_duration},
        {"logging", "level", &Config::log_level},
        {"logging", "to_file", &Config::log_to_file},
        {"discord", "enabled", &Config::webhook_enabled},
        {"discord", "webhook_url", &Config::webhook_url},
        {"discord", "station_name", &Config::station_name},
        {"discord", "station_url", &Config::station_url},
        {"discord", "station_icon", &Config::station_icon},
        {"alerts", "notification_sound", &Config::play_notification_sound},
        {"alerts", "notification_sound_path", &Config::notification_sound_path},
        {"alerts", "audio_enabled", &Config::alert_audio_enabled},
        {"alerts", "audio_device", DeviceField{&Config::alert_audio_device}},
        {"alerts", "audio_clip_path", &Config::alert_audio_clip_path},
        {"upload", "mode", &Config::upload_mode},
        {"upload", "protocol", &Config::upload_protocol},
        {"upload", "host", &Config::upload_host},
        {"upload", "port", &Config::upload_port},
        {"upload", "username", &Config::upload_username},
        {"upload", "password", &Config::upload_password},
        {"upload", "path", &Config::upload_path},
        {"icecast", "enabled", &Config::icecast_enabled},
        {"icecast", "host", &Config::icecast_host},
        {"icecast", "port", &Config::icecast_port},
        {"icecast", "mount", &Config::icecast_mount},
        {"icecast", "username", &Config::icecast_username},
        {"icecast", "password", &Config::icecast_password},
        {"icecast", "bitrate", &Config::icecast_bitrate},
        {"icecast", "name", &Config::icecast_name},
        {"icecast", "description", &Config::icecast_description},
        {"icecast", "genre", &Config::icecast_genre},
        {"icecast", "url", &Config::icecast_url},
    };
    return table;
}

// Reads typed values of one parsed file; errors name the file, the line, the
// key and the offending value.
class ValueReader {
  public:
    explicit ValueReader(const IniFile& ini) : ini_(ini) {}

    // The value of `key`, counted against the size of the whole record.
    std::optional<IniValue> get(const std::string& section, const char* key) const {
        auto value = ini_.get(section, key);
        if (value) {
            record_bytes_ += value->text.size();
            if (record_bytes_ > kMaxRecordBytes) {
                throw ConfigError(fmt::format(
                    "{}, line {}: [{}] {}: the settings expand to more than {} bytes in all",
                    ini_.source(), value->line, section, key, kMaxRecordBytes));
            }
        }
        return value;
    }

    void read(const std::string& section, const char* key, bool& out) const {
        if (const auto value = get(section, key)) {
            const std::string word = util::to_lower(value->text);
            if (word == "1" || word == "yes" || word == "true" || word == "on") {
                out = true;
            } else if (word == "0" || word == "no" || word == "false" || word == "off") {
                out = false;
            } else {
                fail(section, key, *value, "not a boolean");
            }
        }
    }

    void read(const std::string& section, const char* key, int& out) const {
        if (const auto value = get(section, key)) {
            const auto number = parse_int(value->text);
            if (!number) {
                fail(section, key, *value, "not an integer");
            }
            out = *number;
        }
    }

    void read(const std::string& section, const char* key, double& out) const {
        if (const auto value = get(section, key)) {
            const auto number = parse_float(value->text);
            if (!number) {
                fail(section, key, *value, "not a finite decimal number");
            }
            out = *number;
        }
    }

    void read(const std::string& section, const char* key, std::string& out) const {
        if (auto value = get(section, key)) {
            out = std::move(value->text);
        }
    }

    void read(const std::string& section, const char* key, std::optional<int>& out) const {
        if (const auto value = get(section, key)) {
            out = parse_device(value->text);
        }
    }

  private:
    [[noreturn]] void fail(const std::string& section, const char* key, const IniValue& value,
                           const char* what) const {
        throw ConfigError(fmt::format("{}, line {}: [{}] {}: {}: {}", ini_.source(), value.line,
                                      section, key, what, quote_for_message(value.text)));
    }

    // Optional sign and decimal digits, surrounding blanks allowed, within
    // the range of int.
    static std::optional<int> parse_int(std::string_view text) {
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
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return number;
    }

    // [+-] digits [. digits] [e [+-] digits], or with the digits only after
    // the point; surrounding blanks allowed; finite only.
    static std::optional<double> parse_float(std::string_view text) {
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
            while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]))) {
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

    static std::optional<int> parse_device(std::string_view text) {
        const std::string trimmed = util::trim(text);
        if (trimmed.empty() || trimmed.front() == '-') {
            return std::nullopt;
        }
        return parse_int(trimmed);
    }

    const IniFile& ini_;
    mutable size_t record_bytes_ = 0;
};

std::string written_value(const Config& config, const Setting& setting, const std::string& path) {
    struct Writer {
        const Config& config;
        const Setting& setting;
        const std::string& path;

        std::string operator()(bool Config::*member) const {
            return util::bool_text(config.*member);
        }
        std::string operator()(int Config::*member) const { return std::to_string(config.*member); }
        std::string operator()(double Config::*member) const {
            const double value = config.*member;
            if (!std::isfinite(value)) {
                throw ConfigError(fmt::format(
                    "cannot write settings file '{}': [{}] {} is not a finite number ({})", path,
                    setting.section, setting.key, util::format_float(value)));
            }
            return util::format_float(value);
        }
        std::string operator()(std::string Config::*member) const { return config.*member; }
        std::string operator()(DeviceField field) const {
            const auto& device = config.*field.member;
            return device ? std::to_string(*device) : std::string();
        }
    };
    return std::visit(Writer{config, setting, path}, setting.field);
}


// The record a parsed file gives, without the debug fields.
Config record_from(const IniFile& ini, const ValueReader& reader) {
    Config config;
    for (const Setting& setting : settings_table()) {
        if (!ini.has_section(setting.section)) {
            continue;
        }
        std::visit(
            [&](auto field) {
                if constexpr (std::is_same_v<decltype(field), DeviceField>) {
                    reader.read(setting.section, setting.key, config.*field.member);
                } else {
                    reader.read(setting.section, setting.key, config.*field);
                }
            },
            setting.field);
    }
    return config;
}

// Why the reader would not give `value` back as written, or nullptr. The
// reader strips blanks around every line and skips empty and comment lines
// among the continuation lines; a carriage return would end a line.
const char* unwritable_reason(std::string_view value) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    if (value.find('\r') != std::string_view::npos) {
        return "holds a carriage return";
    }
    size_t start = 0;
    for (bool first = true;; first = false) {
        const size_t end = std::min(value.find('\n', start), value.size());
        const std::string_view line = value.substr(start, end - start);
        if (!line.empty() && (blank(line.front()) || blank(line.back()))) {
            return "starts or ends a line with a blank";
        }
        if (!first && line.empty()) {
            return "holds an empty line after its first";
        }
        if (!first && (line.front() == ';' || line.front() == '#')) {
            return "holds a line starting with ';' or '#' after its first";
        }
        if (end == value.size()) {
            return nullptr;
        }
        start = end + 1;
    }
}

Config load_from(const std::string& path) {
    Config config;
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
        save_config(config, path);
        return config;
    }

    const IniFile ini = IniFile::parse(read_settings_file(path), path);
    const ValueReader reader(ini);
    config = record_from(ini, reader);

    if (const char* debug = std::getenv("NIMBUSWATCH_DEBUG");
        debug != nullptr && std::string_view(debug) == "1") {
        config.debug_mode = true;
        config.debug_ffmpeg = true;
        config.debug_eas = true;
    }
    if (ini.has_section("debug")) {
        reader.read("debug", "enabled", config.debug_mode);
        reader.read("debug", "ffmpeg", config.debug_ffmpeg);
        reader.read("debug", "eas", config.debug_eas);
        reader.read("debug", "log_file", config.debug_log_file);
    }
    return config;
}

}  // namespace

Config load_config(const std::string& path) {
    try {
        return load_from(path);
    } catch (const std::bad_alloc&) {
        throw ConfigError(
            fmt::format("cannot read settings file '{}': not enough memory for its values", path));
    }
}

void save_config(const Config& config, const std::string& path) {
    const auto refuse = [&](const Setting& setting, const std::string& why) {
        throw ConfigError(fmt::format("cannot write settings file '{}': [{}] {}: {}", path,
                                      setting.section, setting.key, why));
    };
    std::vector<IniSection> sections;
    const Setting* longest = nullptr;
    size_t longest_size = 0;
    for (const Setting& setting : settings_table()) {
        if (sections.empty() || sections.back().name != setting.section) {
            sections.push_back(IniSection{setting.section, {}});
        }
        std::string value = written_value(config, setting, path);
        if (const char* why = unwritable_reason(value)) {
            refuse(setting, fmt::format("the value {}, which the settings file cannot keep", why));
        }
        if (value.size() >= longest_size) {
            longest = &setting;
            longest_size = value.size();
        }
        sections.back().options.emplace_back(setting.key, std::move(value));
    }
    const std::string text = format_ini(
        {"Nimbuswatch Configuration File", "Generated automatically - edit as needed"}, sections);
    if (text.size() > kMaxSettingsFileBytes && longest != nullptr) {
        refuse(*longest, fmt::format("the file would be {} bytes, more than the {} a settings "
                                     "file may hold (this value alone is {} bytes)",
                                     text.size(), kMaxSettingsFileBytes, longest_size));
    }

    // What the reader would make of the text must be the record itself.
    const IniFile ini = IniFile::parse(text, path);
    const ValueReader reader(ini);
    const Config read_back = record_from(ini, reader);
    for (const Setting& setting : settings_table()) {
        const bool same = std::visit(
            [&](auto field) {
                if constexpr (std::is_same_v<decltype(field), DeviceField>) {
                    return config.*field.member == read_back.*field.member;
                } else {
                    return config.*field == read_back.*field;
                }
            },
            setting.field);
        if (!same) {
            refuse(setting,
                   fmt::format("the value would read back as {}",
                               quote_for_message(written_value(read_back, setting, path))));
        }
    }
    write_settings_file(path, text);
}

}  // namespace nimbuswatch::config
