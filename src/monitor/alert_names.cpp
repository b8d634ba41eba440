#include "monitor/alert_names.h"

#include <exception>
#include <optional>

#include "distribution/event_names.h"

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
    const std::string key(code);
    std::optional<std::string> name;
    try {
        name = distribution::event_name_of(key);
    } catch (const std::exception&) {
        // A malformed data-file entry: the log still gets the built-in name.
        name = distribution::built_in_event_name(key);
    }
    return name.value_or("Unknown Event");
}

}  // namespace nimbuswatch::monitor
