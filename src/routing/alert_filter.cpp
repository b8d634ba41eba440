#include "routing/alert_filter.h"

#include <fmt/format.h>

#include <algorithm>

namespace nimbuswatch::routing {

namespace {

constexpr std::string_view kWholeCountry = "000000";

bool is_location_code(std::string_view code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

}  // namespace

bool is_test_event(std::string_view event_code) {
    return event_code == "RWT" || event_code == "RMT" || event_code == "DMO" || event_code == "NPT";
}

bool is_national_level(const detection::EASHeader& header) {
    const std::string& code = header.event_code;
    if (code == "EAN" || code == "EAT") {
        return true;
    }
    if (code == "NIC" || code == "NPT" || code == "RMT") {
        return std::find(header.locations.begin(), header.locations.end(), kWholeCountry) !=
               header.locations.end();
    }
    return false;
}

bool event_matches(std::string_view pattern, std::string_view event_code) {
    if (pattern.size() != event_code.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '?' && pattern[i] != event_code[i]) {
            return false;
        }
    }
    return true;
}

bool locations_overlap(std::string_view wanted, std::string_view heard) {
    if (!is_location_code(wanted) || !is_location_code(heard)) {
        return false;
    }
    if (wanted == kWholeCountry || heard == kWholeCountry) {
        return true;
    }
    if (wanted.substr(1, 2) != heard.substr(1, 2)) {
        return false;  // another state
    }
    const std::string_view wanted_county = wanted.substr(3);
    const std::string_view heard_county = heard.substr(3);
    if (wanted_county == "000" || heard_county == "000") {
        return true;  // the whole state holds every county of it
    }
    if (wanted_county != heard_county) {
        return false;
    }
    // The same county: the whole of it, or the same part.
    return wanted[0] == '0' || heard[0] == '0' || wanted[0] == heard[0];
}

FilterDecision AlertFilter::decide(const Alert& alert) const {
    if (alert.is_tone()) {
        if (!rules_.tone_only) {
            return {false, "attention tones without a SAME header are left out"};
        }
        return {};
    }
    const detection::EASHeader& header = alert.header;
    if (is_national_level(header)) {
        return {};
    }
    const std::string& code = header.event_code;
    if (!rules_.tests && is_test_event(code)) {
        return {false, fmt::format("test message {} (tests are left out)", code)};
    }
    const auto matches = [&](const std::string& pattern) { return event_matches(pattern, code); };
    if (!rules_.events.empty() &&
        std::none_of(rules_.events.begin(), rules_.events.end(), matches)) {
        return {false, fmt::format("event {} not in the filter", code)};
    }
    if (const auto it =
            std::find_if(rules_.exclude_events.begin(), rules_.exclude_events.end(), matches);
        it != rules_.exclude_events.end()) {
        return {false, fmt::format("event {} left out by the filter ({})", code, *it)};
    }
    if (!rules_.originators.empty() &&
        std::find(rules_.originators.begin(), rules_.originators.end(), header.originator) ==
            rules_.originators.end()) {
        return {false, fmt::format("originator {} not in the filter", header.originator)};
    }
    if (!rules_.locations.empty()) {
        for (const std::string& heard : header.locations) {
            for (const std::string& wanted : rules_.locations) {
                if (locations_overlap(wanted, heard)) {
                    return {};
                }
            }
        }
        if (header.locations.empty()) {
            return {false, "the header names no location"};
        }
        return {false, fmt::format("{} {} not in the filter",
                                   header.locations.size() == 1 ? "location" : "locations",
                                   joined(header.locations))};
    }
    return {};
}

}  // namespace nimbuswatch::routing
