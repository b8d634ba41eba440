#pragma once
// The lists of SAME codes that the alert filter settings hold: entries
// separated by commas and/or blanks ("TOR, SVR ??W"). Pure functions, any
// thread.

#include <string>
#include <string_view>
#include <vector>

namespace nimbuswatch::config {

struct CodeList {
    std::vector<std::string> codes;  // in order, letters in upper case
    std::string bad;                 // the first entry that is not a code; empty when all are
    bool ok() const { return bad.empty(); }
};

// Event codes or patterns: three characters of A-Z and "?" (one character),
// in any case: "TOR", "??W".
CodeList parse_event_patterns(std::string_view text);
// Location codes PSSCCC: six digits.
CodeList parse_location_codes(std::string_view text);
// Originator codes: three letters ("WXR", "CIV").
CodeList parse_originator_codes(std::string_view text);

}  // namespace nimbuswatch::config
