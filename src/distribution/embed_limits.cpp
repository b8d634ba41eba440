#include "distribution/embed_limits.h"

#include <vector>

namespace nimbuswatch::distribution {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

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
