#pragma once
// AlertFilter: decides whether an output takes an alert, by event code or
// pattern, by SAME location (areas that overlap), by originator, for test
// messages and for attention tones without a header. National-level
// messages pass every filter. Immutable once built; decide() is pure and
// may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "detection/eas_header.h"
#include "routing/alert.h"

namespace nimbuswatch::routing {

// What a filter takes. Codes in upper case; an empty list takes everything.
struct FilterRules {
    std::vector<std::string> events = {};          // codes or patterns, "?" = any one character
    std::vector<std::string> exclude_events = {};  // ... left out even when taken above
    std::vector<std::string> locations = {};       // PSSCCC
    std::vector<std::string> originators = {};     // "WXR", ...
    bool tests = true;                             // RWT, RMT, DMO, NPT
    bool tone_only = true;                         // attention tones without a header
};

struct FilterDecision {
    bool pass = true;
    // Why the alert was left out ("location 048201 not in the filter"); empty when it passes.
    std::string reason;
};

class AlertFilter {
  public:
    AlertFilter() = default;  // takes everything
    explicit AlertFilter(FilterRules rules) : rules_(std::move(rules)) {}

    FilterDecision decide(const Alert& alert) const;
    const FilterRules& rules() const { return rules_; }

  private:
    FilterRules rules_;
};

// The event codes the test switch covers.
bool is_test_event(std::string_view event_code);
// A national-level message, which no filter may hold back: an EAN or EAT
// (whatever its locations), or an NIC, NPT or RMT for the whole country
// (location 000000).
bool is_national_level(const detection::EASHeader& header);
// "TOR" matches "TOR", "T?R", "??R", "???".
bool event_matches(std::string_view pattern, std::string_view event_code);
// Whether the areas of two SAME location codes PSSCCC overlap: P = part of
// the county (0 = all of it), SS = state, CCC = county (000 = the whole
// state); 000000 = the whole country.
bool locations_overlap(std::string_view wanted, std::string_view heard);

}  // namespace nimbuswatch::routing
