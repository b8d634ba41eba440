#include "distribution/discord_webhook_sender.h"

#include "distribution/event_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "distribution/discord_data.h"
#include "distribution/discord_format.h"
#include "distribution/discord_tables.h"
#include "distribution/embed_limits.h"
#include "net/http_client.h"
#include "util/text.h"

namespace nimbuswatch::distribution {

using util::to_valid_utf8;

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::chrono::milliseconds kPostTimeout{10'000};
constexpr double kMaxRetryAfterSeconds = 30.0;
constexpr double kDefaultRetryAfterSeconds = 1.0;

// The header's text made valid UTF-8, or the fallback for an empty one.
std::string text_or(const std::string& value, const char* fallback) {
    return to_valid_utf8(util::or_default(value, fallback));
}

template <typename List>
bool any_in(const std::string& text, const List& words) {
    for (const auto word : words) {
        if (text.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string originator_prefix(const std::string& originator, const std::string& name) {
    if (originator == "WXR") {
        return "The National Weather Service";
    }
    if (originator == "EAS") {
        return "An EAS Participant";
    }
    if (originator == "CIV") {
        return "A Civil Authority";
    }
    return name;
}

// A text of a data-file table, or nullopt when the key is absent.
std::optional<std::string> table_text(const nlohmann::json& table, const std::string& key,
                                      const char* file) {
    if (!table.contains(key)) {
        return std::nullopt;
    }
    const auto& value = table.at(key);
    if (!value.is_string()) {
        throw std::runtime_error(fmt::format("{}: the entry {} is not a text", file, key));
    }
    return to_valid_utf8(value.get<std::string>());
}

std::optional<std::tm> local_time(std::time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        return std::nullopt;
    }
    return tm;
}

// Removes the webhook address, its path and every long path segment (the id
// and the token) from a text, and any control characters.
std::string redact(const std::string& text, const std::string& url) {
    std::string out;
    for (const char c : text) {
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    std::vector<std::string> secrets{url};
    const auto scheme_end = url.find("://");
    const auto path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    if (path_start != std::string::npos) {
        secrets.push_back(url.substr(path_start));
        for (const auto& segment : util::split(url.substr(path_start), '/')) {
            for (const auto& piece : util::split(segment, '?')) {
                if (piece.size() >= 8) {
                    secrets.push_back(piece);
                }
            }
        }
    }
    for (const auto& secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        for (auto pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos)) {
            out.replace(pos, secret.size(), "[redacted]");
            pos += 10;
        }
    }
    return out;
}

double retry_after_seconds(const std::string& header) {
    const std::string text = util::trim(header);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return kDefaultRetryAfterSeconds;
    }
    return std::clamp(value, 0.0, kMaxRetryAfterSeconds);
}

}  // namespace

DiscordWebhookSender::DiscordWebhookSender(std::vector<std::string> webhook_urls,
                                           std::string station_name, std::string station_url,
                                           std::string station_icon, std::string footer_text,
                                           std::string footer_icon)
    : station_name_(std::move(station_name)),
      station_url_(std::move(station_url)),
      station_icon_(std::move(station_icon)),
      footer_text_(std::move(footer_text)),
      footer_icon_(std::move(footer_icon)),
      clock_(&util::SystemClock::instance()) {
    for (const auto& url : webhook_urls) {
        std::string trimmed = util::trim(url);
        if (!trimmed.empty()) {
            webhook_urls_.push_back(std::move(trimmed));
        }
    }
    discord_data();
}

std::string DiscordWebhookSender::_get_event_name(const std::string& event_code) {
    if (auto name = event_name_of(event_code)) {
        return *name;
    }
    return "Unknown Alert (" + to_valid_utf8(event_code) + ")";
}

int DiscordWebhookSender::_get_color(const std::string& event_code) {
    const std::string name = util::to_lower(_get_event_name(event_code));
    if (any_in(name, EAN_KEYWORDS)) {
        return COLORS.ean;
    }
    if (any_in(name, WARNING_KEYWORDS)) {
        return COLORS.warning;
    }
    if (any_in(name, WATCH_KEYWORDS)) {
        return COLORS.watch;
    }
    if (any_in(name, ADVISORY_KEYWORDS)) {
        return COLORS.advisory;
    }
    return COLORS.unknown;
}

std::string DiscordWebhookSender::_get_originator_name(const std::string& originator) {
    const auto name = lookup(ORIGINATORS, originator);
    return name ? std::string(*name) : to_valid_utf8(originator);
}

std::string DiscordWebhookSender::_get_thumbnail_url(const std::string& event_code, int color) {
    return thumbnail_url(event_code, color, ICON_SERVICE_BASE_URL);
}

std::string DiscordWebhookSender::_get_wfo_map_url(const std::string& issuer) {
    if (issuer.empty()) {
        return {};
    }
    std::string station = util::to_upper(util::trim(issuer.substr(0, issuer.find('/'))));
    while (!station.empty() && station.back() == '-') {
        station.pop_back();
    }
    if (station.empty()) {
        return {};
    }
    std::string office;
    if (auto mapped = table_text(discord_data().WFO_STATION_MAP, station, "wfo_station_map.json")) {
        office = *mapped;
    } else if (station.size() == 4 && (station[0] == 'K' || station[0] == 'W')) {
        office = util::to_lower(station.substr(1));
    }
    // The office becomes part of an address: letters and digits only.
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (office.empty() || !std::all_of(office.begin(), office.end(), plain)) {
        return {};
    }
    return std::string(WFO_MAP_BASE_URL) + "/wwamap/png/" + office + ".png";
}

std::string DiscordWebhookSender::_format_timestamp(const std::tm& local) {
    return format_alert_time(local);
}

std::string DiscordWebhookSender::_build_payload(const detection::EASHeader& header) const {
    const std::string event_code = header.event_code.empty() ? "UNK" : header.event_code;
    const std::string originator = text_or(header.originator, "Unknown");
    const std::string duration = text_or(header.duration, "Unknown");
    const std::string issuer = text_or(header.issuer, "Unknown");
    const std::string raw = text_or(header.raw, "N/A");

    const std::string event_name = _get_event_name(event_code);
    const int color = _get_color(event_code);
    const std::string originator_name = _get_originator_name(originator);

    std::string counties = "Unknown Location";
    if (!header.locations.empty()) {
        counties.clear();
        for (std::size_t i = 0; i < header.locations.size(); ++i) {
            counties += (i == 0 ? "" : "; ") + to_valid_utf8(fips_to_county(header.locations[i]));
        }
        if (counties.empty()) {
            counties = "Unknown Location";  // Discord refuses an empty field
        }
    }

    tzset();  // honour a TZ changed since the last conversion
    const auto now = clock_->now();
    const std::time_t now_seconds = std::chrono::system_clock::to_time_t(now);
    const std::time_t start = header.issue_datetime
                                  ? std::chrono::system_clock::to_time_t(*header.issue_datetime)
                                  : now_seconds;
    const auto start_tm = local_time(start);
    const std::string start_str = start_tm ? _format_timestamp(*start_tm) : "Unknown";
    std::string end_str = "Unknown";
    const std::int64_t duration_seconds = static_cast<std::int64_t>(header.duration_minutes) * 60;
    if (start_tm && (duration_seconds >= 0
                         ? start <= std::numeric_limits<std::time_t>::max() - duration_seconds
                         : start >= std::numeric_limits<std::time_t>::min() - duration_seconds)) {
        if (const auto end_tm = local_time(start + duration_seconds)) {
            end_str = _format_timestamp(*end_tm);
        }
    }

    const auto received = local_time(now_seconds);
    const long micros =
        static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                              now - std::chrono::system_clock::from_time_t(now_seconds))
                              .count());

    const auto field = [](const char* name, const std::string& value) {
        ordered_json f;
        f["name"] = name;
        f["value"] = value;
        f["inline"] = false;
        return f;
    };
    ordered_json fields = ordered_json::array();
    fields.push_back(field(
        "EAS Text Data:",
        fmt::format("{} has issued a {} for {} beginning at {} and ending at {}. Message from {}.",
                    originator_prefix(originator, originator_name), event_name, counties, start_str,
                    end_str, issuer)));
    if (!header.locations.empty()) {
        fields.push_back(field("Affected Counties", counties));
    }
    fields.push_back(field("Alert Details",
                           fmt::format("**Originator:** {} ({})\n**Duration:** {}\n**Issuer:** {}",
                                       originator_name, originator, duration, issuer)));
    fields.push_back(field("EAS Protocol Data", "`" + raw + "`"));

    ordered_json embed;
    embed["title"] = "**" + event_name + "**";
    embed["description"] =
        "Received Alert at " + (received ? format_received_time(*received) : std::string("?"));
    embed["color"] = color;
    embed["timestamp"] = format_utc_iso(now_seconds, micros);
    embed["fields"] = std::move(fields);
    ordered_json author;
    author["name"] = "Nimbuswatch - " + to_valid_utf8(station_name_);
    if (!station_url_.empty()) {
        author["url"] = to_valid_utf8(station_url_);
    }
    if (!station_icon_.empty()) {
        author["icon_url"] = to_valid_utf8(station_icon_);
    }
    embed["author"] = std::move(author);
    ordered_json footer;
    footer["text"] = to_valid_utf8(footer_text_);
    if (!footer_icon_.empty()) {
        footer["icon_url"] = to_valid_utf8(footer_icon_);
    }
    embed["footer"] = std::move(footer);
    if (const std::string thumbnail = _get_thumbnail_url(event_code, color); !thumbnail.empty()) {
        embed["thumbnail"] = ordered_json{{"url", thumbnail}};
    }
    if (const std::string map = _get_wfo_map_url(header.issuer); !map.empty()) {
        embed["image"] = ordered_json{{"url", map}};
    }
    fit_embed_limits(embed);

    ordered_json payload;
    payload["embeds"] = ordered_json::array({std::move(embed)});
    return payload.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

bool DiscordWebhookSender::_send_webhook(const std::string& url, const std::string& body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Nimbuswatch/1.0"}};
    request.body = body;
    request.connect_timeout = kPostTimeout;
    request.read_timeout = kPostTimeout;
    request.max_body_bytes = 1024 * 1024;

    net::HttpResponse response = net::perform(request);
    if (response.answered() && response.status == 429) {
        // Rate limited: one more try after the time the service asks for.
        const double wait = retry_after_seconds(response.header("Retry-After"));
        util::print_line("Webhook rate limited (HTTP 429); retrying in " +
                         util::format_float(wait) + " s");
        const auto delay =
            std::chrono::duration_cast<std::chrono::system_clock::duration>(util::Seconds(wait));
        clock_->wait_until(clock_->now() + delay, std::stop_token{});
        response = net::perform(request);
    }
    if (response.ok()) {
        return true;
    }

    std::string error;
    if (response.answered()) {
        const std::string reason = redact(response.reason, url);
        if (response.status >= 400 && response.status < 600) {
            util::print_line(fmt::format("HTTP Error: {} - {}", response.status, reason));
        }
        error = fmt::format("HTTP Error {}: {}", response.status, reason);
    } else {
        error = redact(response.error, url);
        if (response.connect_failed()) {
            util::print_line("URL Error: " + error);
        }
    }
    util::print_line("Failed to send to webhook: " + error);
    return false;
}

bool DiscordWebhookSender::send_eas_alert(const detection::EASHeader& header) {
    if (webhook_urls_.empty()) {
        return false;
    }
    const std::string body = _build_payload(header);
    bool all_sent = true;
    for (const auto& url : webhook_urls_) {
        all_sent = _send_webhook(url, body) && all_sent;
    }
    return all_sent;
}

std::string fips_to_county(const std::string& code) {
    if (code.size() < 5) {
        return code;
    }
    const auto& data = discord_data();
    const std::string c = code.size() < 6 ? std::string(6 - code.size(), '0') + code : code;
    const char p = c[0];
    const std::string ss = c.substr(1, 2);
    const std::string ccc = c.substr(3);

    const auto abbr = lookup(STATE_FIPS, ss);
    const std::string st = util::to_upper(abbr ? std::string(*abbr) : ss);
    const auto name = lookup(STATE_NAMES, ss);
    const std::string state_name = name ? std::string(*name) : "State " + ss;
    const auto region = lookup(PARTIAL_REGIONS, p);

    if (p == '0' && ccc == "000") {
        return "All of " + state_name;
    }
    if (region && ccc == "000") {
        return std::string(*region) + " " + state_name;
    }
    if (p == '0' || region) {
        const auto county = table_text(data.FIPS_COUNTIES, c, "fips_counties.json");
        if (p == '0') {
            return county ? *county + ", " + st : c + " (" + st + ")";
        }
        return county ? std::string(*region) + " " + *county + " County, " + st
                      : std::string(*region) + " " + c + " (" + st + ")";
    }
    return c + " (" + st + ")";
}

}  // namespace nimbuswatch::distribution
