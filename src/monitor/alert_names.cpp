#include "monitor/alert_names.h"

#include <exception>
#include <optional>

#include "distribution/discord_tables.h"
#include "distribution/event_names.h"

namespace nimbuswatch::monitor {

namespace {

// The alert log's originator names (the Discord post words some of them
// differently, for its own sentence).
constexpr distribution::CodeTable<std::string_view, 5> kOriginators{{
    {"PEP", "Primary Entry Point System"},
    {"CIV", "Civil Authorities"},
    {"WXR", "National Weather Service"},
    {"EAS", "Emergency Alert System Participant"},
    {"EAN", "Emergency Action Notification Network"},
}};

}  // namespace

std::string originator_name(std::string_view code) {
    return std::string(distribution::lookup(kOriginators, code).value_or("Unknown Originator"));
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
