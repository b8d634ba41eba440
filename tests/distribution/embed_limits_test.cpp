/*
 * Checks the helpers that repair and shorten text so that an embed stays within Discord's limits.
 * Strings hold UTF-8 bytes while lengths are counted in UTF-16 units, so many cases use characters
 * where the two differ. fit_embed_limits changes the embed in place; it is tried with single texts
 * that are too long and then with a total that is too large.
 */
#include "distribution/embed_limits.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace nimbuswatch::distribution {
namespace {

using util::to_valid_utf8;

// Bad input gives one replacement character per byte here: three for the encoded surrogate and two
// for the cut sequence.
TEST(EmbedLimits, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"Caf\xE9", "Caf\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // UTF-16 surrogate
        {"\xF0\x9F\x8C\xA9", "\xF0\x9F\x8C\xA9"},
        {"ab\xE2\x80", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut sequence at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_valid_utf8(c.in), c.out);
    }
}

// The ellipsis counts towards the limit, so seven letters at limit 6 keep five. At limit 3, "a"
// and the ellipsis leave one unit, too little for a character of two, so the result is only two
// units long.
TEST(EmbedLimits, ShortensAtCharacterBoundariesWithEllipsis) {
    const std::string e = "\xC3\xA9";          // é, one unit
    const std::string s = "\xF0\x9F\x8C\xA9";  // 🌩, two units
    const std::string dots = "\xE2\x80\xA6";
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const Case cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcde" + dots},
        {e + e + e + e, 3, e + e + dots},
        {"a" + s + s, 4, "a" + s + dots},
        {"a" + s + s, 3, "a" + dots},  // the pair is not split
        {"abc", 1, dots},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto out = shorten_to(c.in, c.limit);
        EXPECT_EQ(out, c.out);
        EXPECT_LE(discord_length(out), c.limit);
    }
    EXPECT_EQ(discord_length(e + s + "x"), 4u);
}

// The title goes from 300 to 256 and the first value from 1500 to 1024. The total is then far
// below 6000, so nothing else may change.
TEST(EmbedLimits, OnlyWhatBreaksALimitIsShortened) {
    nlohmann::ordered_json embed;
    embed["title"] = std::string(300, 'T');
    embed["description"] = "short";
    embed["fields"] = nlohmann::ordered_json::array();
    embed["fields"].push_back(
        {{"name", "A"}, {"value", std::string(1500, 'a')}, {"inline", false}});
    embed["fields"].push_back({{"name", "B"}, {"value", "unchanged"}, {"inline", false}});
    embed["author"] = {{"name", "me"}};
    embed["footer"] = {{"text", "foot"}};
    fit_embed_limits(embed);
    EXPECT_EQ(discord_length(embed["title"].get<std::string>()), 256u);
    EXPECT_EQ(discord_length(embed["fields"][0]["value"].get<std::string>()), 1024u);
    EXPECT_EQ(embed["fields"][1]["value"], "unchanged");
    EXPECT_EQ(embed["description"], "short");
    EXPECT_EQ(embed["footer"]["text"], "foot");
}

// Each text is within its own limit, but together they come to 6205, which is 205 over the total
// of 6000. The footer alone gives up the difference.
TEST(EmbedLimits, TotalOverLimitShortensFooterFirst) {
    nlohmann::ordered_json embed;
    embed["title"] = "t";
    embed["fields"] = nlohmann::ordered_json::array();
    for (int i = 0; i < 4; ++i) {
        embed["fields"].push_back(
            {{"name", "n"}, {"value", std::string(1000, 'v')}, {"inline", false}});
    }
    embed["author"] = {{"name", std::string(200, 'a')}};
    embed["footer"] = {{"text", std::string(2000, 'f')}};
    fit_embed_limits(embed);
    // 1 + 4 * 1001 + 200 = 4205, so the footer keeps 1795.
    EXPECT_EQ(discord_length(embed["footer"]["text"].get<std::string>()), 1795u);
    EXPECT_EQ(embed["fields"][3]["value"], std::string(1000, 'v'));
    EXPECT_EQ(embed["author"]["name"], std::string(200, 'a'));
}

}  // namespace
}  // namespace nimbuswatch::distribution
