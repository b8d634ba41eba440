#include "distribution/embed_limits.h"

#include <vector>

namespace nimbuswatch::distribution {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    std::size_t n = 0;
    char32_t code = 0;
    if (b0 < 0x80) {
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        code = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        code = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    const bool overlong = (n == 3 && code < 0x800) || (n == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) {
        return 0;
    }
    return n;
}

// Every counted text of the embed, in the order they are shortened when the
// total is too large.
std::vector<nlohmann::ordered_json*> counted_texts(nlohmann::ordered_json& embed) {
    std::vector<nlohmann::ordered_json*> texts;
    const auto add = [&](nlohmann::ordered_json& object, const char* key) {
        if (object.is_object() && object.contains(key) && object[key].is_string()) {
            texts.push_back(&object[key]);
        }
    };
    if (embed.contains("footer")) {
        add(embed["footer"], "text");
    }
    if (embed.contains("fields")) {
        // The place list first: the summary repeats it.
        for (auto& field : embed["fields"]) {
            if (field.value("name", "") == "Affected Counties") {
                add(field, "value");
            }
        }
        for (auto& field : embed["fields"]) {
            if (field.value("name", "") != "Affected Counties") {
                add(field, "value");
            }
        }
        for (auto& field : embed["fields"]) {
            add(field, "name");
        }
    }
    if (embed.contains("author")) {
        add(embed["author"], "name");
    }
    add(embed, "description");
    add(embed, "title");
    return texts;
}

void cap(nlohmann::ordered_json& object, const char* key, std::size_t limit) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) {
        object[key] = shorten_to(object[key].get_ref<const std::string&>(), limit);
    }
}

}  // namespace

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t discord_length(std::string_view utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80) {
            units += b >= 0xF0 ? 2 : 1;  // four-byte sequences are surrogate pairs
        }
    }
    return units;
}

std::string shorten_to(std::string_view utf8, std::size_t limit) {
    if (discord_length(utf8) <= limit) {
        return std::string(utf8);
    }
    if (limit == 0) {
        return {};
    }
    const std::size_t room = limit - 1;  // one unit for the ellipsis
    std::size_t units = 0;
    std::size_t end = 0;
    while (end < utf8.size()) {
        std::size_t n = 1;
        while (end + n < utf8.size() &&
               (static_cast<unsigned char>(utf8[end + n]) & 0xC0) == 0x80) {
            ++n;
        }
        const std::size_t w = static_cast<unsigned char>(utf8[end]) >= 0xF0 ? 2 : 1;
        if (units + w > room) {
            break;
        }
        units += w;
        end += n;
    }
    return std::string(utf8.substr(0, end)) + std::string(kEllipsis);
}

void fit_embed_limits(nlohmann::ordered_json& embed) {
    cap(embed, "title", kTitleLimit);
    cap(embed, "description", kDescriptionLimit);
    if (embed.contains("fields")) {
        for (auto& field : embed["fields"]) {
            cap(field, "name", kFieldNameLimit);
            cap(field, "value", kFieldValueLimit);
        }
    }
    if (embed.contains("footer")) {
        cap(embed["footer"], "text", kFooterTextLimit);
    }
    if (embed.contains("author")) {
        cap(embed["author"], "name", kAuthorNameLimit);
    }

    auto texts = counted_texts(embed);
    std::size_t total = 0;
    for (const auto* t : texts) {
        total += discord_length(t->get_ref<const std::string&>());
    }
    for (auto* t : texts) {
        if (total <= kEmbedTotalLimit) {
            break;
        }
        const std::size_t length = discord_length(t->get_ref<const std::string&>());
        if (length <= 1) {
            continue;
        }
        const std::size_t excess = total - kEmbedTotalLimit;
        const std::size_t target = length > excess + 1 ? length - excess : 1;
        *t = shorten_to(t->get_ref<const std::string&>(), target);
        total = total - length + discord_length(t->get_ref<const std::string&>());
    }
}

}  // namespace nimbuswatch::distribution
