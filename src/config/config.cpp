#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string_view>
#include <variant>
#include <vector>

#include "config/ini_file.h"
#include "config/setting_fields.h"
#include "config/settings_file.h"
#include "util/text.h"

namespace nimbuswatch::config {

namespace {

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

    // Sets the field from the file when the file has it. A value that breaks
    // the field's rule is replaced (by the default, or by what of it passes)
    // and reported in `problems`; without `problems` it is taken as it is.
    void read(const SettingField& field, Config& config, std::vector<std::string>* problems) const {
        const auto value = get(field.section, field.key);
        if (!value) {
            return;
        }
        const ValueCheck check = check_value(field, value->text);
        if (check.result == ValueCheck::Result::NotOfKind) {
            fail(field.section, field.key, *value, check.why.c_str());
        }
        if (check.result == ValueCheck::Result::BreaksRule && problems != nullptr) {
            problems->push_back(fmt::format("{}, line {}: [{}] {} = {} {}; {}", ini_.source(),
                                            value->line, field.section, field.key, check.shown,
                                            check.why, check.instead_note));
            store_value(field, check.instead, config);
            return;
        }
        store_value(field, value->text, config);
    }

    void read(const std::string& section, const char* key, bool& out) const {
        if (const auto value = get(section, key)) {
            const std::optional<bool> flag = parse_bool(value->text);
            if (!flag) {
                fail(section, key, *value, "not a boolean");
            }
            out = *flag;
        }
    }

    void read(const std::string& section, const char* key, std::string& out) const {
        if (auto value = get(section, key)) {
            out = std::move(value->text);
        }
    }

  private:
    [[noreturn]] void fail(const std::string& section, const char* key, const IniValue& value,
                           const char* what) const {
        throw ConfigError(fmt::format("{}, line {}: [{}] {}: {}: {}", ini_.source(), value.line,
                                      section, key, what, quote_for_message(value.text)));
    }

    const IniFile& ini_;
    mutable size_t record_bytes_ = 0;
};

// The record a parsed file gives, without the debug fields.
Config record_from(const IniFile& ini, const ValueReader& reader,
                   std::vector<std::string>* problems) {
    Config config;
    for (const SettingField& field : setting_fields()) {
        if (ini.has_section(field.section)) {
            reader.read(field, config, problems);
        }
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

Config load_from(const std::string& path, std::vector<std::string>& problems) {
    Config config;
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
        save_config(config, path);
        return config;
    }

    const IniFile ini = IniFile::parse(read_settings_file(path), path);
    const ValueReader reader(ini);
    config = record_from(ini, reader, &problems);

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

Config load_config(const std::string& path, std::vector<std::string>* problems) {
    std::vector<std::string> found;
    try {
        Config config = load_from(path, found);
        if (problems != nullptr) {
            *problems = std::move(found);
        }
        return config;
    } catch (const std::bad_alloc&) {
        throw ConfigError(
            fmt::format("cannot read settings file '{}': not enough memory for its values", path));
    }
}

void save_config(const Config& config, const std::string& path) {
    const auto refuse = [&](const SettingField& field, const std::string& why) {
        throw ConfigError(fmt::format("cannot write settings file '{}': [{}] {}: {}", path,
                                      field.section, field.key, why));
    };
    std::vector<IniSection> sections;
    const SettingField* longest = nullptr;
    size_t longest_size = 0;
    for (const SettingField& field : setting_fields()) {
        if (sections.empty() || sections.back().name != field.section) {
            sections.push_back(IniSection{field.section, {}});
        }
        if (const auto* member = std::get_if<double Config::*>(&field.member);
            member != nullptr && !std::isfinite(config.**member)) {
            refuse(field,
                   fmt::format("not a finite number ({})", util::format_float(config.**member)));
        }
        std::string value = value_text(field, config);
        if (const char* why = unwritable_reason(value)) {
            refuse(field, fmt::format("the value {}, which the settings file cannot keep", why));
        }
        if (value.size() >= longest_size) {
            longest = &field;
            longest_size = value.size();
        }
        sections.back().options.emplace_back(field.key, std::move(value));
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
    const Config read_back = record_from(ini, reader, nullptr);
    for (const SettingField& field : setting_fields()) {
        const bool same = std::visit(
            [&](auto member) { return config.*member == read_back.*member; }, field.member);
        if (!same) {
            refuse(field, fmt::format("the value would read back as {}",
                                      quote_for_message(value_text(field, read_back))));
        }
    }
    write_settings_file(path, text);
}

}  // namespace nimbuswatch::config
