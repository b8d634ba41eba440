#include "same/same_header.h"

namespace nimbuswatch::same {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_sender_char(char c) {
    return is_upper(c) || is_digit(c) || c == '/' || c == '-' || c == ' ';
}

int number(std::string_view digits) {
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    for (char c : s) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::size_t> header_extent(std::string_view text) {
    if (!text.starts_with("ZCZC")) {
        return std::nullopt;
    }
    const auto plus = text.find('+');
    if (plus == std::string_view::npos || text.size() < plus + 23) {
        return std::nullopt;
    }
    return plus + 23;
}

std::optional<std::string> header_problem(std::string_view text) {
    if (text.size() > kMaxHeaderChars) {
        return "longer than 268 characters";
    }
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            return "non-printable character";
        }
    }
    if (!text.starts_with("ZCZC-")) {
        return "does not start with ZCZC-";
    }
    std::size_t pos = 5;
    auto field = [&](std::size_t size) -> std::optional<std::string_view> {
        if (text.size() < pos + size + 1 || text[pos + size] != '-') {
            return std::nullopt;
        }
        auto f = text.substr(pos, size);
        pos += size + 1;
        return f;
    };
    const auto org = field(3);
    if (!org || !all_of(*org, is_upper)) {
        return "originator is not three capital letters";
    }
    const auto event = field(3);
    if (!event || !all_of(*event, is_upper)) {
        return "event code is not three capital letters";
    }
    int locations = 0;
    while (true) {
        if (text.size() < pos + 7) {
            return "location field is cut short";
        }
        if (!all_of(text.substr(pos, 6), is_digit)) {
            return "location code is not six digits";
        }
        ++locations;
        if (locations > kMaxLocations) {
            return "more than 31 location codes";
        }
        const char sep = text[pos + 6];
        pos += 7;
        if (sep == '+') {
            break;
        }
        if (sep != '-') {
            return "location codes are not separated by -";
        }
    }
    const auto valid = field(4);
    if (!valid || !all_of(*valid, is_digit)) {
        return "valid time is not four digits";
    }
    if (number(valid->substr(2, 2)) > 59) {
        return "valid time minutes above 59";
    }
    const auto issued = field(7);
    if (!issued || !all_of(*issued, is_digit)) {
        return "issue time is not seven digits";
    }
    const int day = number(issued->substr(0, 3));
    if (day < 1 || day > 366) {
        return "issue day outside 001..366";
    }
    if (number(issued->substr(3, 2)) > 23 || number(issued->substr(5, 2)) > 59) {
        return "issue time is not a valid HHMM";
    }
    if (text.size() < pos + 9) {
        return "sender field is cut short";
    }
    if (!all_of(text.substr(pos, 8), is_sender_char)) {
        return "sender field has characters outside A-Z 0-9 / - blank";
    }
    if (text[pos + 8] != '-') {
        return "missing final -";
    }
    if (text.size() != pos + 9) {
        return "text after the final -";
    }
    return std::nullopt;
}

}  // namespace nimbuswatch::same
