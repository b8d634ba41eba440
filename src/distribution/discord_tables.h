#pragma once
// Built-in tables of the Discord notifier: colours, keyword lists, event and
// originator names, state codes and part-of-county regions, and the two base
// addresses. Constant (constexpr, never destroyed, so post threads still
// running at program exit can read them); safe to read from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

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

// A constant code table and its look-up (absent keys give nullopt).
template <typename Key, std::size_t N>
using CodeTable = std::array<std::pair<Key, std::string_view>, N>;

template <typename Key, std::size_t N>
constexpr std::optional<std::string_view> lookup(const CodeTable<Key, N>& table,
                                                 std::type_identity_t<Key> key) {
    for (const auto& [k, v] : table) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

// Event names by SAME event code (56 entries).
inline constexpr CodeTable<std::string_view, 56> EAS_EVENTS{{
    {"EAN", "Emergency Action Notification"},
    {"EAT", "Emergency Action Termination"},
    {"NIC", "National Information Center"},
    {"NPT", "National Periodic Test"},
    {"RMT", "Required Monthly Test"},
    {"RWT", "Required Weekly Test"},
    {"ADR", "Administrative Message"},
    {"AVW", "Avalanche Warning"},
    {"AVA", "Avalanche Watch"},
    {"BZW", "Blizzard Warning"},
    {"CAE", "Child Abduction Emergency"},
    {"CDW", "Civil Danger Warning"},
    {"CEM", "Civil Emergency Message"},
    {"CFW", "Coastal Flood Warning"},
    {"CFA", "Coastal Flood Watch"},
    {"DSW", "Dust Storm Warning"},
    {"EQW", "Earthquake Warning"},
    {"EVI", "Evacuation Immediate"},
    {"EWW", "Extreme Wind Warning"},
    {"FFA", "Flash Flood Watch"},
    {"FFS", "Flash Flood Statement"},
    {"FFW", "Flash Flood Warning"},
    {"FLA", "Flood Watch"},
    {"FLS", "Flood Statement"},
    {"FLW", "Flood Warning"},
    {"FRW", "Fire Warning"},
    {"FSW", "Flash Freeze Warning"},
    {"HLS", "Hurricane Statement"},
    {"HMW", "Hazardous Materials Warning"},
    {"HUA", "Hurricane Watch"},
    {"HUW", "Hurricane Warning"},
    {"HWA", "High Wind Watch"},
    {"HWW", "High Wind Warning"},
    {"LAE", "Local Area Emergency"},
    {"LEW", "Law Enforcement Warning"},
    {"NUW", "Nuclear Power Plant Warning"},
    {"RHW", "Radiological Hazard Warning"},
    {"SMW", "Special Marine Warning"},
    {"SPS", "Special Weather Statement"},
    {"SPW", "Shelter in Place Warning"},
    {"SVA", "Severe Thunderstorm Watch"},
    {"SVR", "Severe Thunderstorm Warning"},
    {"SVS", "Severe Weather Statement"},
    {"TOA", "Tornado Watch"},
    {"TOE", "Tornado Emergency"},
    {"TOR", "Tornado Warning"},
    {"TRA", "Tropical Storm Watch"},
    {"TRW", "Tropical Storm Warning"},
    {"TSA", "Tsunami Watch"},
    {"TSW", "Tsunami Warning"},
    {"VOW", "Volcano Warning"},
    {"WFA", "Wild Fire Watch"},
    {"WFW", "Wild Fire Warning"},
    {"WSA", "Winter Storm Watch"},
    {"WSW", "Winter Storm Warning"},
    {"WWY", "Winter Weather Advisory"},
}};

// Originator names by SAME originator code.
inline constexpr CodeTable<std::string_view, 5> ORIGINATORS{{
    {"PEP", "Primary Entry Point"},
    {"CIV", "Civil Authorities"},
    {"WXR", "National Weather Service"},
    {"EAS", "EAS Participant"},
    {"EAN", "Emergency Action Notification"},
}};

// Two-digit state code -> postal abbreviation / state name (the same 56 codes).
inline constexpr CodeTable<std::string_view, 56> STATE_FIPS{{
    {"01", "AL"}, {"02", "AK"}, {"04", "AZ"}, {"05", "AR"}, {"06", "CA"}, {"08", "CO"},
    {"09", "CT"}, {"10", "DE"}, {"11", "DC"}, {"12", "FL"}, {"13", "GA"}, {"15", "HI"},
    {"16", "ID"}, {"17", "IL"}, {"18", "IN"}, {"19", "IA"}, {"20", "KS"}, {"21", "KY"},
    {"22", "LA"}, {"23", "ME"}, {"24", "MD"}, {"25", "MA"}, {"26", "MI"}, {"27", "MN"},
    {"28", "MS"}, {"29", "MO"}, {"30", "MT"}, {"31", "NE"}, {"32", "NV"}, {"33", "NH"},
    {"34", "NJ"}, {"35", "NM"}, {"36", "NY"}, {"37", "NC"}, {"38", "ND"}, {"39", "OH"},
    {"40", "OK"}, {"41", "OR"}, {"42", "PA"}, {"44", "RI"}, {"45", "SC"}, {"46", "SD"},
    {"47", "TN"}, {"48", "TX"}, {"49", "UT"}, {"50", "VT"}, {"51", "VA"}, {"53", "WA"},
    {"54", "WV"}, {"55", "WI"}, {"56", "WY"}, {"60", "AS"}, {"66", "GU"}, {"69", "MP"},
    {"72", "PR"}, {"78", "VI"},
}};
inline constexpr CodeTable<std::string_view, 56> STATE_NAMES{{
    {"01", "Alabama"},
    {"02", "Alaska"},
    {"04", "Arizona"},
    {"05", "Arkansas"},
    {"06", "California"},
    {"08", "Colorado"},
    {"09", "Connecticut"},
    {"10", "Delaware"},
    {"11", "District of Columbia"},
    {"12", "Florida"},
    {"13", "Georgia"},
    {"15", "Hawaii"},
    {"16", "Idaho"},
    {"17", "Illinois"},
    {"18", "Indiana"},
    {"19", "Iowa"},
    {"20", "Kansas"},
    {"21", "Kentucky"},
    {"22", "Louisiana"},
    {"23", "Maine"},
    {"24", "Maryland"},
    {"25", "Massachusetts"},
    {"26", "Michigan"},
    {"27", "Minnesota"},
    {"28", "Mississippi"},
    {"29", "Missouri"},
    {"30", "Montana"},
    {"31", "Nebraska"},
    {"32", "Nevada"},
    {"33", "New Hampshire"},
    {"34", "New Jersey"},
    {"35", "New Mexico"},
    {"36", "New York"},
    {"37", "North Carolina"},
    {"38", "North Dakota"},
    {"39", "Ohio"},
    {"40", "Oklahoma"},
    {"41", "Oregon"},
    {"42", "Pennsylvania"},
    {"44", "Rhode Island"},
    {"45", "South Carolina"},
    {"46", "South Dakota"},
    {"47", "Tennessee"},
    {"48", "Texas"},
    {"49", "Utah"},
    {"50", "Vermont"},
    {"51", "Virginia"},
    {"53", "Washington"},
    {"54", "West Virginia"},
    {"55", "Wisconsin"},
    {"56", "Wyoming"},
    {"60", "American Samoa"},
    {"66", "Guam"},
    {"69", "Northern Mariana Islands"},
    {"72", "Puerto Rico"},
    {"78", "U.S. Virgin Islands"},
}};

// Part digit of a location code -> region word ('1' -> "Northwest").
inline constexpr CodeTable<char, 9> PARTIAL_REGIONS{{
    {'1', "Northwest"},
    {'2', "North"},
    {'3', "Northeast"},
    {'4', "West"},
    {'5', "Central"},
    {'6', "East"},
    {'7', "Southwest"},
    {'8', "South"},
    {'9', "Southeast"},
}};

// Scheme and host of the alert icon image service; set at build time with the
// CMake setting NIMBUSWATCH_ICON_SERVICE_BASE_URL (empty: no service).
extern const std::string_view ICON_SERVICE_BASE_URL;
// Scheme and host of the National Weather Service web site (office warning maps).
inline constexpr std::string_view WFO_MAP_BASE_URL = "https://www.weather.gov";

}  // namespace nimbuswatch::distribution
