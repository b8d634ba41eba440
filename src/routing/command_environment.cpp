#include "routing/command_environment.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "routing/alert_filter.h"

namespace nimbuswatch::routing {

namespace {

// A path as the child should get it: absolute (it may change directory),
// empty for none.
std::string path_text(const std::filesystem::path& path) {
    if (path.empty()) {
        return {};
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return (ec ? path : absolute).string();
}

std::string unix_text(const std::optional<std::chrono::sys_seconds>& t) {
    return t ? std::to_string(t->time_since_epoch().count()) : std::string();
}

// Codes whose significance is not their last letter.
struct Exception {
    const char* code;
    char significance;
};
constexpr std::array kExceptions = {
    Exception{"EAN", 'W'}, Exception{"EAT", 'S'}, Exception{"NIC", 'S'}, Exception{"ADR", 'S'},
    Exception{"NMN", 'S'}, Exception{"DMO", 'W'}, Exception{"TOR", 'W'}, Exception{"SVR", 'W'},
    Exception{"EVI", 'W'}, Exception{"CEM", 'W'}, Exception{"BLU", 'E'},
};

}  // namespace

Significance event_significance(std::string_view event_code) {
    char letter = event_code.empty() ? '\0' : event_code.back();
    for (const Exception& e : kExceptions) {
        if (event_code == e.code) {
            letter = e.significance;
        }
    }
    switch (letter) {
        case 'T':
            return {"T", 0};
        case 'S':
            return {"S", 1};
        case 'E':
            return {"E", 2};
        case 'A':
            return {"A", 3};
        case 'W':
            return {"W", 4};
        default:
            return {"", 5};
    }
}

Environment command_environment(const Alert& alert, CommandEvent event) {
    Environment env;
    const bool same = !alert.is_tone();
    const detection::EASHeader& h = alert.header;
    const auto when_same = [&](std::string value) { return same ? value : std::string(); };
    const Significance significance = event_significance(h.event_code);
    std::string event_name = alert.event_name;
    if (same && (event_name.empty() || event_name == "Unknown Event")) {
        // samedec's words for a code it does not know.
        static const std::array<const char*, 5> kLevels = {"Test", "Statement", "Emergency",
                                                           "Watch", "Warning"};
        event_name = significance.number < 5
                         ? fmt::format("Unrecognized {}", kLevels[significance.number])
                         : std::string("Unrecognized");
    }
    std::string locations;
    for (const std::string& code : h.locations) {
        locations += (locations.empty() ? "" : " ") + code;
    }
    env.emplace_back("SAMEDEC_RATE", std::to_string(alert.sample_rate_hz));
    env.emplace_back("SAMEDEC_MSG", when_same(h.raw));
    env.emplace_back("SAMEDEC_ORG", when_same(h.originator));
    env.emplace_back("SAMEDEC_ORIGINATOR", when_same(alert.originator_name));
    env.emplace_back("SAMEDEC_EVT", when_same(h.event_code));
    env.emplace_back("SAMEDEC_EVENT", when_same(event_name));
    env.emplace_back("SAMEDEC_SIGNIFICANCE", when_same(significance.code));
    env.emplace_back("SAMEDEC_SIG_NUM", when_same(std::to_string(significance.number)));
    env.emplace_back("SAMEDEC_LOCATIONS", when_same(locations));
    env.emplace_back("SAMEDEC_ISSUETIME", when_same(unix_text(h.issue_datetime)));
    env.emplace_back("SAMEDEC_PURGETIME", when_same(unix_text(alert.purge_time)));
    env.emplace_back("SAMEDEC_IS_NATIONAL", same && is_national_level(h) ? "Y" : "");
    env.emplace_back("NIMBUSWATCH_EVENT", event == CommandEvent::alert ? "alert" : "saved");
    env.emplace_back("NIMBUSWATCH_KIND", same ? "eas" : "tone");
    env.emplace_back("NIMBUSWATCH_RECORDING", path_text(alert.wav_path));
    if (event == CommandEvent::saved) {
        env.emplace_back("NIMBUSWATCH_ALERT_LOG", path_text(alert.alert_log_path));
        env.emplace_back("NIMBUSWATCH_RAW_LOG", path_text(alert.raw_log_path));
        env.emplace_back("NIMBUSWATCH_DURATION", fmt::format("{:.3f}", alert.duration_seconds));
    }
    return env;
}

std::vector<std::string> merged_environment(const std::vector<std::string>& inherited,
                                            const Environment& variables) {
    std::set<std::string> names;
    for (const auto& [name, value] : variables) {
        names.insert(name);
    }
    std::vector<std::string> merged;
    for (const std::string& entry : inherited) {
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos && names.contains(entry.substr(0, eq))) {
            continue;
        }
        merged.push_back(entry);
    }
    for (const auto& [name, value] : variables) {
        merged.push_back(name + "=" + value);
    }
    return merged;
}

}  // namespace nimbuswatch::routing
