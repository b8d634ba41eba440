#include "config/code_lists.h"

#include <cctype>

#include "util/text.h"

namespace nimbuswatch::config {

namespace {

std::vector<std::string> entries(std::string_view text) {
    std::vector<std::string> out;
    std::string entry;
    for (const char c : text) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0) {
            if (!entry.empty()) {
                out.push_back(std::move(entry));
                entry.clear();
            }
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) {
        out.push_back(std::move(entry));
    }
    return out;
}

template <typename Valid>
CodeList parse(std::string_view text, std::size_t length, Valid valid) {
    CodeList list;
    for (std::string& entry : entries(text)) {
        std::string code = util::to_upper(entry);
        bool good = code.size() == length;
        for (const char c : code) {
            good = good && valid(c);
        }
        if (!good) {
            list.bad = std::move(entry);
            return list;
        }
        list.codes.push_back(std::move(code));
    }
    return list;
}

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

}  // namespace

CodeList parse_event_patterns(std::string_view text) {
    return parse(text, 3, [](char c) { return is_upper(c) || c == '?'; });
}

CodeList parse_location_codes(std::string_view text) {
    return parse(text, 6, [](char c) { return c >= '0' && c <= '9'; });
}

CodeList parse_originator_codes(std::string_view text) {
    return parse(text, 3, is_upper);
}

}  // namespace nimbuswatch::config
