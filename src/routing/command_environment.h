#pragma once
// The environment a command gets for an alert: samedec's child-program
// variables (SAMEDEC_RATE, SAMEDEC_MSG, SAMEDEC_ORG, SAMEDEC_ORIGINATOR,
// SAMEDEC_EVT, SAMEDEC_EVENT, SAMEDEC_SIGNIFICANCE, SAMEDEC_SIG_NUM,
// SAMEDEC_LOCATIONS, SAMEDEC_ISSUETIME, SAMEDEC_PURGETIME,
// SAMEDEC_IS_NATIONAL) with samedec's meanings, so scripts written for its
// child programs work unchanged, and NIMBUSWATCH_EVENT, NIMBUSWATCH_KIND,
// NIMBUSWATCH_RECORDING (and, when saved, NIMBUSWATCH_ALERT_LOG,
// NIMBUSWATCH_RAW_LOG, NIMBUSWATCH_DURATION). Pure functions, any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "routing/alert.h"

namespace nimbuswatch::routing {

using Environment = std::vector<std::pair<std::string, std::string>>;

// What the command is run for.
enum class CommandEvent {
    alert,  // the alert starts; its audio follows on standard input
    saved,  // its files are saved
};

// The variables for `alert`, in a fixed order; paths are made absolute. A
// tone-only alert has every SAME variable empty (SAMEDEC_RATE excepted).
Environment command_environment(const Alert& alert, CommandEvent event);

// samedec's significance of an event code: "T" test, "S" statement,
// "E" emergency, "A" watch, "W" warning, "" unknown; and its number
// (0 to 4, 5 for unknown).
struct Significance {
    std::string code;
    int number = 5;
};
Significance event_significance(std::string_view event_code);

// `inherited` ("NAME=value" entries, as environ holds them) with every
// variable of `variables` set to its value: the complete environment of the child.
std::vector<std::string> merged_environment(const std::vector<std::string>& inherited,
                                            const Environment& variables);

}  // namespace nimbuswatch::routing
