#include "config/ini_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "config/config_error.h"
#include "config/settings_file.h"
#include "util/text.h"

namespace nimbuswatch::config {

namespace {

// Interpolation depth that counts as a circular reference.
constexpr int kMaxInterpolationDepth = 10;
// Work one value's interpolation may take: every byte it copies counts one,
// every reference it follows kReferenceWork. Bounds the time of references
// that expand to nothing, which the size limit alone does not.
constexpr size_t kMaxInterpolationWork = 16 * kMaxValueBytes;
constexpr size_t kReferenceWork = 64;
// Longest part of a line quoted in an error message.
constexpr size_t kMaxQuotedLine = 100;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view strip_blanks(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_blank(text[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Splits on "\n", "\r\n" and a lone "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

}  // namespace

std::string quote_for_message(std::string_view line) {
    std::string out = "'";
    for (size_t i = 0; i < line.size() && i < kMaxQuotedLine; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += line.size() > kMaxQuotedLine ? "'..." : "'";
    return out;
}

IniFile IniFile::parse(std::string_view text, const std::string& source) {
    IniFile ini;
    ini.source_ = source;
    const auto fail = [&](int line_no, const std::string& what) {
        throw ConfigError(fmt::format("{}, line {}: {}", source, line_no, what));
    };

    std::set<std::string> seen_sections;
    Section* section = nullptr;
    std::string section_name;
    Option* option = nullptr;
    size_t option_indent = 0;

    const auto lines = split_lines(text);
    for (size_t index = 0; index < lines.size(); ++index) {
        const int line_no = static_cast<int>(index) + 1;
        const std::string_view line = lines[index];
        const std::string_view content = strip_blanks(line);
        if (content.empty() || content.front() == '#' || content.front() == ';') {
            continue;
        }
        const size_t indent = line.find_first_not_of(" \t\v\f");
        if (option != nullptr && indent > option_indent) {
            option->raw += '\n';
            option->raw += content;
            continue;
        }
        option = nullptr;

        if (content.front() == '[') {
            if (content.size() < 3 || content.back() != ']') {
                fail(line_no, "not a valid section header: " + quote_for_message(line));
            }
            section_name = std::string(content.substr(1, content.size() - 2));
            if (!seen_sections.insert(section_name).second) {
                fail(line_no, fmt::format("section [{}] is given twice", section_name));
            }
            section =
                section_name == kDefaultSection ? &ini.defaults_ : &ini.sections_[section_name];
            continue;
        }

        const size_t delimiter = content.find_first_of("=:");
        if (delimiter == std::string_view::npos) {
            fail(line_no,
                 "neither a comment, a section header nor an option: " + quote_for_message(line));
        }
        const std::string key = util::to_lower(strip_blanks(content.substr(0, delimiter)));
        if (key.empty()) {
            fail(line_no, "option without a key: " + quote_for_message(line));
        }
        if (section == nullptr) {
            fail(line_no, fmt::format("option '{}' comes before any section header", key));
        }
        if (section->count(key) != 0) {
            fail(line_no,
                 fmt::format("option '{}' is given twice in section [{}]", key, section_name));
        }
        option = &(*section)[key];
        option->raw = std::string(strip_blanks(content.substr(delimiter + 1)));
        option->line = line_no;
        option_indent = indent;
    }
    return ini;
}

bool IniFile::has_section(const std::string& name) const {
    return sections_.count(name) != 0;
}

const IniFile::Option* IniFile::find(const std::string& section, const std::string& key) const {
    if (section != kDefaultSection) {
        const auto it = sections_.find(section);
        if (it == sections_.end()) {
            return nullptr;
        }
        const auto opt = it->second.find(key);
        if (opt != it->second.end()) {
            return &opt->second;
        }
    }
    const auto opt = defaults_.find(key);
    return opt == defaults_.end() ? nullptr : &opt->second;
}

std::optional<IniValue> IniFile::get(const std::string& section, std::string_view key) const {
    const std::string name = util::to_lower(key);
    const Option* option = find(section, name);
    if (option == nullptr) {
        return std::nullopt;
    }
    Expansion expansion{section, name, *option, kMaxInterpolationWork};
    return IniValue{interpolate(expansion, name, *option, 1), option->line};
}

void IniFile::charge(Expansion& expansion, size_t work, size_t size) const {
    if (size > kMaxValueBytes) {
        throw ConfigError(fmt::format(
            "{}, line {}: the value of '{}' in section [{}] expands to more than {} bytes", source_,
            expansion.option.line, expansion.key, expansion.section, kMaxValueBytes));
    }
    if (work > expansion.work_left) {
        throw ConfigError(
            fmt::format("{}, line {}: the value of '{}' in section [{}] takes too many %(...)s "
                        "references to expand",
                        source_, expansion.option.line, expansion.key, expansion.section));
    }
    expansion.work_left -= work;
}

std::string IniFile::interpolate(Expansion& expansion, const std::string& key, const Option& option,
                                 int depth) const {
    const std::string& section = expansion.section;
    if (depth > kMaxInterpolationDepth) {
        throw ConfigError(
            fmt::format("{}, line {}: the value of '{}' in section [{}] nests %(...)s references "
                        "more than {} deep (a circular reference?)",
                        source_, option.line, key, section, kMaxInterpolationDepth));
    }
    const std::string& raw = option.raw;
    std::string out;
    out.reserve(std::min(raw.size(), kMaxValueBytes));
    // The next ")" at or after a position; remembered so that many "%(" without
    // a reference do not rescan the rest of the value each time.
    size_t next_close = 0;
    bool next_close_known = false;
    const auto close_from = [&](size_t from) {
        if (!next_close_known || (next_close != std::string::npos && next_close < from)) {
            next_close = raw.find(')', from);
            next_close_known = true;
        }
        return next_close;
    };
    const auto append = [&](std::string_view text) {
        charge(expansion, text.size(), out.size() + text.size());
        out += text;
    };
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%' || i + 1 == raw.size()) {
            // Copy the run of plain text up to the next "%" at once.
            const size_t end = std::min(raw.find('%', i + 1), raw.size());
            append(std::string_view(raw).substr(i, end - i));
            i = end - 1;
            continue;
        }
        if (raw[i + 1] == '%') {
            append("%");
            ++i;
            continue;
        }
        if (raw[i + 1] == '(') {
            const size_t close = close_from(i + 2);
            if (close != std::string::npos && close > i + 2 && close + 1 < raw.size() &&
                raw[close + 1] == 's') {
                const std::string name = util::to_lower(raw.substr(i + 2, close - i - 2));
                const Option* target = find(section, name);
                if (target == nullptr) {
                    throw ConfigError(fmt::format(
                        "{}, line {}: the value of '{}' in section [{}] refers to '%({})s', "
                        "but there is no key '{}' in [{}] or [{}]",
                        source_, option.line, key, section, name, name, section, kDefaultSection));
                }
                charge(expansion, kReferenceWork, out.size());
                append(interpolate(expansion, name, *target, depth + 1));
                i = close + 1;
                continue;
            }
        }
        append("%");
    }
    return out;
}

std::string escape_ini_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '%') {
            out += "%%";
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
                ++i;
            }
            out += "\n    ";
        } else {
            out += c;
        }
    }
    return out;
}

std::string format_ini(const std::vector<std::string>& comments,
                       const std::vector<IniSection>& sections) {
    std::string out;
    for (const auto& comment : comments) {
        out += "; " + comment + "\n";
    }
    out += "\n";
    for (const auto& section : sections) {
        out += "[" + section.name + "]\n";
        for (const auto& [key, value] : section.options) {
            out += key + " = " + escape_ini_value(value) + "\n";
        }
        out += "\n";
    }
    return out;
}

}  // namespace nimbuswatch::config
