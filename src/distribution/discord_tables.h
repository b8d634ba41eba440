#pragma once
// Built-in tables of the Discord notifier: colours, keyword lists, event and
// originator names, state codes and part-of-county regions, and the two base
// addresses. Constant for the life of the program; safe to read from any thread.

#include <array>
#include <map>
#include <string_view>

namespace nimbuswatch::distribution {

// Embed colour (24-bit RGB) of each severity class.
struct ColorTable {
    int ean = 0x000000;
    int warning = 0xFF0000;
    int watch = 0xFF6600;
    int advisory = 0xFFCC00;
    int unknown = 0x797979;
};
inline constexpr ColorTable COLORS{};

// Lower-case words looked for anywhere in the lower-cased event name, the
// lists tried in this order: EAN, warning, watch, advisory.
inline constexpr std::array<std::string_view, 2> EAN_KEYWORDS{"action", "center"};
inline constexpr std::array<std::string_view, 7> WARNING_KEYWORDS{
    "warning", "emergency", "alert", "evacuation", "notification", "tornado", "immediate"};
inline constexpr std::array<std::string_view, 1> WATCH_KEYWORDS{"watch"};
inline constexpr std::array<std::string_view, 8> ADVISORY_KEYWORDS{
    "demo",           "test",     "advisory",    "statement",
    "administrative", "practice", "transmitter", "network"};

// Event names by SAME event code (56 entries).
extern const std::map<std::string_view, std::string_view> EAS_EVENTS;
// Originator names by SAME originator code.
extern const std::map<std::string_view, std::string_view> ORIGINATORS;
// Two-digit state code -> postal abbreviation / state name (the same 56 codes).
extern const std::map<std::string_view, std::string_view> STATE_FIPS;
extern const std::map<std::string_view, std::string_view> STATE_NAMES;
// Part digit of a location code -> region word ("1" -> "Northwest").
extern const std::map<char, std::string_view> PARTIAL_REGIONS;

// Scheme and host of the alert icon image service; set at build time with the
// CMake setting NIMBUSWATCH_ICON_SERVICE_BASE_URL (empty: no service).
extern const std::string_view ICON_SERVICE_BASE_URL;
// Scheme and host of the National Weather Service web site (office warning maps).
inline constexpr std::string_view WFO_MAP_BASE_URL = "https://www.weather.gov";

}  // namespace nimbuswatch::distribution
