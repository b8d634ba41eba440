#include "monitor/alert_names.h"

#include <algorithm>
#include <array>
#include <utility>

namespace nimbuswatch::monitor {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

constexpr std::array<Entry, 5> kOriginators{{
    {"PEP", "Primary Entry Point System"},
    {"CIV", "Civil Authorities"},
    {"WXR", "National Weather Service"},
    {"EAS", "Emergency Alert System Participant"},
    {"EAN", "Emergency Action Notification Network"},
}};

constexpr std::array<Entry, 55> kEvents{{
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

template <std::size_t N>
std::string lookup(const std::array<Entry, N>& table, std::string_view code,
                   std::string_view fallback) {
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const Entry& entry) { return entry.first == code; });
    return std::string(it != table.end() ? it->second : fallback);
}

}  // namespace

std::string originator_name(std::string_view code) {
    return lookup(kOriginators, code, "Unknown Originator");
}

std::string event_name(std::string_view code) {
    return lookup(kEvents, code, "Unknown Event");
}

std::size_t event_name_count() {
    return kEvents.size();
}

}  // namespace nimbuswatch::monitor
