#include "same/same_header.h"

namespace nimbuswatch::same {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_letter(char c) {
    return is_upper(c) || (c >= 'a' && c <= 'z');
}
bool is_sender_char(char c) {
    return is_letter(c) || is_digit(c) || c == '/' || c == '-' || c == ' ' || c == '.';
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
    if (!org || !all_of(*org, is_letter)) {
        return "originator is not three letters";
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
    const auto issued = field(7);
    if (!issued || !all_of(*issued, is_digit)) {
        return "issue time is not seven digits";
    }
    // The sender runs to the final "-" (it may hold "-" itself).
    if (text.size() < pos + 2) {
        return "sender field is cut short";
    }
    if (!text.ends_with('-')) {
        return "missing final -";
    }
    const auto sender = text.substr(pos, text.size() - 1 - pos);
    if (sender.size() > kMaxSenderChars) {
        return "sender field longer than 8 characters";
    }
    if (!all_of(sender, is_sender_char)) {
        return "sender field has characters outside A-Z a-z 0-9 / - . blank";
    }
    return std::nullopt;
}

}  // namespace nimbuswatch::same
