#pragma once
// SAME header syntax: "ZCZC-ORG-EEE-PSSCCC(-PSSCCC)*+TTTT-JJJHHMM-LLLLLLLL-".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbuswatch::same {

inline constexpr std::size_t kMaxHeaderChars = 268;
inline constexpr int kMaxLocations = 31;
inline constexpr std::size_t kMaxSenderChars = 8;

// Why text is not one complete SAME header, or none when it is. Only the
// syntax is checked, not what the fields mean (a day 000 or an hour 24 is for
// the reader of the header to judge): ORG of three letters, EEE of three
// capitals; 1..31 location codes of six digits; a valid time of four digits;
// an issue time of seven digits; a sender of 1..8 characters from A-Z, a-z,
// 0-9, "/", "-", "." and blank; the final "-".
std::optional<std::string> header_problem(std::string_view text);
inline bool is_valid_header(std::string_view text) {
    return !header_problem(text);
}

// Where a header starting at text[0] ends (one past its final "-"): the
// position of its first "+" plus 23, when text is at least that long and
// starts with "ZCZC"; none otherwise. Says nothing about validity.
std::optional<std::size_t> header_extent(std::string_view text);

}  // namespace nimbuswatch::same
