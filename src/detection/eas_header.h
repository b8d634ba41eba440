#pragma once
// Records passed with the SAME decoder's events.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nimbuswatch::detection {

// One decoded SAME header ("ZCZC-ORG-EEE-PSSCCC+TTTT-JJJHHMM-LLLLLLLL-").
struct EASHeader {
    std::string raw;                     // the line as read, trimmed
    std::string originator;              // "WXR"
    std::string event_code;              // "TOR"
    std::vector<std::string> locations;  // "029077", ...
    std::string duration;                // readable valid time: "30 minutes", "1h 30m"
    int duration_minutes = 0;
    std::string timestamp;  // readable issue time: "Day 105, 17:00 UTC"
    std::optional<std::chrono::sys_seconds> issue_datetime;  // UTC, to the minute
    std::string issuer;                                      // "KXXX/NWS-"
    bool is_expired = false;
    bool is_first = true;
    int burst_num = 1;
};

// The end-of-message record.
struct EndOfMessage {
    std::string marker = "NNNN";
};

using EasEventData = std::variant<EASHeader, EndOfMessage>;
// Called as callback("header", EASHeader) or callback("eom", EndOfMessage).
using EasEventCallback = std::function<void(const std::string& event, const EasEventData& data)>;

}  // namespace nimbuswatch::detection
