#pragma once
// Address and time helpers of the Discord notifier that do not depend on a
// sender. Pure functions; any thread.

#include <ctime>
#include <string>
#include <string_view>

namespace nimbuswatch::distribution {

// True for "http://host..." or "https://host..." with a non-empty host and no
// blanks or control characters.
bool is_absolute_http_url(std::string_view url);

// Event icon address: the EASData.json prefix of the code followed by "0x"
// and the colour in lower-case hex, else the icon service under `icon_base`
// ("{icon_base}/index.php?img={code}&hex=0x{digits}"). Empty when that is
// not an absolute http(s) address.
std::string thumbnail_url(const std::string& event_code, int color, std::string_view icon_base);

// "st", "nd", "rd" or "th" for a day of the month.
std::string ordinal_suffix(int day);

// "9:05 AM, January 22nd, 2025".
std::string format_alert_time(const std::tm& local_time);

// "Wed Jan 22 14:30:05 2025".
std::string format_received_time(const std::tm& local_time);

// "2025-01-22T20:30:05.123456" (the fraction left out when it is zero).
std::string format_utc_iso(std::time_t seconds, long microseconds);

}  // namespace nimbuswatch::distribution
