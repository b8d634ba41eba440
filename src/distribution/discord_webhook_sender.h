#pragma once
// DiscordWebhookSender: posts one SAME alert to Discord webhooks as an embed.
//
// A sender is used by one thread; several senders may post at once on
// different threads. The data tables are loaded once per process, on first
// use, thread-safely (discord_data.h). Every message goes to standard output;
// none of them shows a webhook address or its token.

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "detection/eas_header.h"
#include "util/clock.h"

namespace nimbuswatch::distribution {

class DiscordWebhookSender {
  public:
    DiscordWebhookSender(std::vector<std::string> webhook_urls,
                         std::string station_name = "Nimbuswatch Logger",
                         std::string station_url = "", std::string station_icon = "",
                         std::string footer_text = "Nimbuswatch Logger - EAS Decoder",
                         std::string footer_icon = "");

    // Posts the embed to every address, in order. True when every post
    // succeeded; false at once (nothing sent) when there is no address.
    // Throws when a data-file entry has the wrong shape.
    bool send_eas_alert(const detection::EASHeader& header);

    const std::vector<std::string>& webhook_urls() const { return webhook_urls_; }

    // The clock for the current time in the embed and for the wait after a
    // 429 answer (default: the system clock). It must outlive the sender.
    void set_clock(util::Clock& clock) { clock_ = &clock; }

  private:
    friend class DiscordWebhookSenderPeer;  // tests

    std::vector<std::string> webhook_urls_;
    std::string station_name_;
    std::string station_url_;
    std::string station_icon_;
    std::string footer_text_;
    std::string footer_icon_;
    util::Clock* clock_;

    static std::string _get_event_name(const std::string& event_code);
    static int _get_color(const std::string& event_code);
    static std::string _get_originator_name(const std::string& originator);
    // Empty when the address would not be an absolute http(s) URL.
    static std::string _get_thumbnail_url(const std::string& event_code, int color);
    // Empty when the issuer is no known weather office.
    static std::string _get_wfo_map_url(const std::string& issuer);
    static std::string _format_timestamp(const std::tm& local_time);
    // The JSON body (UTF-8, ASCII only) for the header.
    std::string _build_payload(const detection::EASHeader& header) const;
    bool _send_webhook(const std::string& url, const std::string& body);
};

// Readable place text of one SAME location code ("048201" -> "Harris, TX").
std::string fips_to_county(const std::string& code);

}  // namespace nimbuswatch::distribution
