#include "distribution/discord_format.h"

#include <fmt/format.h>

#include <array>

#include "distribution/discord_data.h"
#include "util/text.h"

namespace nimbuswatch::distribution {

namespace {

constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
constexpr std::array<const char*, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

const char* month_name(int month) {
    return month >= 0 && month < 12 ? kMonths[static_cast<std::size_t>(month)] : "?";
}

}  // namespace

bool is_absolute_http_url(std::string_view url) {
    std::size_t host_start = 0;
    if (util::starts_with_ci(url, "https://")) {
        host_start = 8;
    } else if (util::starts_with_ci(url, "http://")) {
        host_start = 7;
    } else {
        return false;
    }
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    const std::size_t host_end = url.find_first_of("/?#", host_start);
    const std::size_t host_length =
        (host_end == std::string_view::npos ? url.size() : host_end) - host_start;
    return host_length > 0;
}

std::string thumbnail_url(const std::string& event_code, int color, std::string_view icon_base) {
    const std::string digits = fmt::format("{:x}", color);
    std::string url;
    const auto& eas_data = discord_data().EAS_DATA;
    const nlohmann::json* entry =
        eas_data.contains(event_code) ? &eas_data.at(event_code) : nullptr;
    if (entry != nullptr && entry->is_array() && entry->size() >= 2) {
        if (!entry->at(1).is_string()) {
            throw std::runtime_error("EASData.json: the icon address of " + event_code +
                                     " is not a text");
        }
        url = entry->at(1).get<std::string>() + "0x" + digits;
    } else {
        url = std::string(icon_base) + "/index.php?img=" + util::to_lower(event_code) + "&hex=0x" +
              digits;
    }
    return is_absolute_http_url(url) ? url : std::string();
}

std::string ordinal_suffix(int day) {
    if (day % 100 >= 11 && day % 100 <= 13) {
        return "th";
    }
    switch (day % 10) {
        case 1:
            return "st";
        case 2:
            return "nd";
        case 3:
            return "rd";
        default:
            return "th";
    }
}

std::string format_alert_time(const std::tm& t) {
    const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    return fmt::format("{}:{:02d} {}, {} {}{}, {}", hour12, t.tm_min, t.tm_hour < 12 ? "AM" : "PM",
                       month_name(t.tm_mon), t.tm_mday, ordinal_suffix(t.tm_mday),
                       t.tm_year + 1900);
}

std::string format_received_time(const std::tm& t) {
    const char* day =
        t.tm_wday >= 0 && t.tm_wday < 7 ? kShortDays[static_cast<std::size_t>(t.tm_wday)] : "?";
    const char* month =
        t.tm_mon >= 0 && t.tm_mon < 12 ? kShortMonths[static_cast<std::size_t>(t.tm_mon)] : "?";
    return fmt::format("{} {} {:02d} {:02d}:{:02d}:{:02d} {}", day, month, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec, t.tm_year + 1900);
}

std::string format_utc_iso(std::time_t seconds, long microseconds) {
    std::tm t{};
    if (gmtime_r(&seconds, &t) == nullptr) {
        return {};
    }
    std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.tm_year + 1900,
                                   t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (microseconds != 0) {
        text += fmt::format(".{:06d}", microseconds);
    }
    return text;
}

}  // namespace nimbuswatch::distribution
