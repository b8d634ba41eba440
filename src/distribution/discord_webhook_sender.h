#pragma once
// DiscordWebhookSender: posts one SAME alert to Discord webhooks as an embed.
//
// A sender is used by one thread; several senders may post at once on
// different threads. The data tables are loaded once per process, on first
// use, thread-safely.

#include <string>
#include <vector>

#include "detection/eas_header.h"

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
    bool send_eas_alert(const detection::EASHeader& header);

    const std::vector<std::string>& webhook_urls() const { return webhook_urls_; }

private:
    std::vector<std::string> webhook_urls_;
    std::string station_name_;
    std::string station_url_;
    std::string station_icon_;
    std::string footer_text_;
    std::string footer_icon_;
};

// Readable place text of one SAME location code ("048201" -> "Harris, TX").
std::string fips_to_county(const std::string& code);

}  // namespace nimbuswatch::distribution
