#pragma once
// Small text helpers shared by every subsystem.

#include <string>
#include <string_view>
#include <vector>

namespace nimbuswatch::util {

// A real number as the shortest text that reads back to the same value,
// always with a fractional part: 180.0, 0.3, 4.02, 1e+16.
std::string format_float(double value);

// "True" / "False", the way messages and the settings file write booleans.
inline const char* bool_text(bool value) {
    return value ? "True" : "False";
}

std::string trim(std::string_view text);
// `value`, or `fallback` when it is empty.
std::string or_default(const std::string& value, std::string_view fallback);
// A line of 60 "=", the rule of the banner, the device list and the logs.
inline const std::string kRule60(60, '=');
// Writes `line` and a line feed to standard output and flushes, as one write
// under a lock (whole lines from any thread); output failures are ignored,
// since the windowed program may have no console.
void print_line(std::string_view line);
// The text with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD / removed.
std::string to_valid_utf8(std::string_view text);
std::string drop_invalid_utf8(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
bool starts_with_ci(std::string_view text, std::string_view prefix);
std::vector<std::string> split(std::string_view text, char separator);

}  // namespace nimbuswatch::util
