// One header line -> parse_eas_header. A header it accepts must hold what
// its fields promise.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "detection/eas_decoder.h"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "accepted header breaks: %s\n", what);
        std::abort();
    }
}

bool all_digits(const std::string& text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    // A fixed "now" keeps runs repeatable; the year boundary is nearby.
    const auto now = nimbuswatch::util::TimePoint(std::chrono::seconds(1'735'600'000));
    const auto header = nimbuswatch::detection::parse_eas_header(line, now);
    if (!header) {
        return 0;
    }
    require(header->raw.rfind("ZCZC-", 0) == 0, "raw text does not start with ZCZC-");
    require(header->originator.size() == 3, "originator not three characters");
    require(header->event_code.size() == 3, "event code not three characters");
    require(!header->issuer.empty(), "no issuer");
    for (const auto& location : header->locations) {
        require(all_digits(location), "location with other characters than digits");
    }
    require(header->duration_minutes >= 0 && header->duration_minutes <= 99 * 60 + 99,
            "valid time out of range");
    require(!header->duration.empty() && !header->timestamp.empty(), "readable times missing");
    require(!header->is_expired || header->issue_datetime.has_value(),
            "expired without an issue time");
    return 0;
}
