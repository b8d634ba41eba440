#pragma once
// Discord's size limits for one embed, and the UTF-8 helpers that keep an
// embed within them (to_valid_utf8 is in util/text.h). Pure functions; any thread.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nimbuswatch::distribution {

inline constexpr std::size_t kTitleLimit = 256;
inline constexpr std::size_t kDescriptionLimit = 4096;
inline constexpr std::size_t kFieldNameLimit = 256;
inline constexpr std::size_t kFieldValueLimit = 1024;
inline constexpr std::size_t kFooterTextLimit = 2048;
inline constexpr std::size_t kAuthorNameLimit = 256;
inline constexpr std::size_t kEmbedTotalLimit = 6000;

// Length as Discord counts it (UTF-16 code units) of valid UTF-8 text.
std::size_t discord_length(std::string_view utf8);

// The text unchanged when it fits `limit`; otherwise its longest prefix that
// ends on a character boundary and leaves room for a final "…".
std::string shorten_to(std::string_view utf8, std::size_t limit);

// Shortens only the texts of the embed that break a limit, then, while the
// counted texts together pass kEmbedTotalLimit, the footer, the field values
// and the remaining texts, in that order.
void fit_embed_limits(nlohmann::ordered_json& embed);

}  // namespace nimbuswatch::distribution
