/*
 * Forwards calls to the sender's internal operations, so tests can check names, colours, addresses
 * and a built payload without posting anything. The sample header and issue_time() describe the
 * same alert, so the local times a test expects follow from the zone in force when the payload is
 * built. That zone is process-wide state, which ScopedTimeZone changes and later puts back.
 */
#pragma once
// Helpers shared by the Discord notifier tests: a TZ override, an SAME
// header maker and access to the sender's internal operations.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "detection/eas_header.h"
#include "distribution/discord_webhook_sender.h"

namespace nimbuswatch::distribution {

class DiscordWebhookSenderPeer {
  public:
    static std::string event_name(const std::string& code) {
        return DiscordWebhookSender::_get_event_name(code);
    }
    static int color(const std::string& code) { return DiscordWebhookSender::_get_color(code); }
    static std::string originator_name(const std::string& code) {
        return DiscordWebhookSender::_get_originator_name(code);
    }
    static std::string thumbnail(const std::string& code, int color) {
        return DiscordWebhookSender::_get_thumbnail_url(code, color);
    }
    static std::string wfo_map(const std::string& issuer) {
        return DiscordWebhookSender::_get_wfo_map_url(issuer);
    }
    static std::string timestamp(const std::tm& t) {
        return DiscordWebhookSender::_format_timestamp(t);
    }
    static std::string payload(const DiscordWebhookSender& sender,
                               const detection::EASHeader& header) {
        return sender._build_payload(header);
    }
};

namespace testing_support {

// Sets TZ for the scope (POSIX form, "XST6" is UTC-6) and restores it.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            // Copied before setenv runs, because the pointer from getenv may no longer be valid
            // afterwards. An unset TZ leaves old_ empty, so the destructor can tell it from a TZ
            // set to an empty text.
            old_ = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore TZ a second time, perhaps while a later override is in force.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<std::string> old_;
};

// 21 January 2025, 23:30 UTC: the issue time used by most tests.
inline std::chrono::sys_seconds issue_time() {
    using namespace std::chrono;
    return sys_seconds{sys_days{year{2025} / January / 21} + hours{23} + minutes{30}};
}

// The raw text and the parsed fields are filled in separately and must agree: +0045 is 45 minutes,
// and 0212330 is day 021 at 23:30, the instant issue_time() returns.
inline detection::EASHeader tor_header() {
    detection::EASHeader h;
    h.raw = "ZCZC-WXR-TOR-048201-029077+0045-0212330-KXXX/NWS-";
    h.originator = "WXR";
    h.event_code = "TOR";
    h.locations = {"048201", "029077"};
    h.duration = "45 minutes";
    h.duration_minutes = 45;
    h.timestamp = "Day 021, 23:30 UTC";
    h.issue_datetime = issue_time();
    h.issuer = "KXXX/NWS-";
    return h;
}

}  // namespace testing_support
}  // namespace nimbuswatch::distribution
