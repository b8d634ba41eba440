// Header fields and station texts -> the Discord embed: the body must be
// valid JSON, ASCII only, and keep every size limit of an embed.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "detection/eas_header.h"
#include "distribution/discord_webhook_sender.h"
#include "distribution/embed_limits.h"
#include "util/clock.h"

namespace nimbuswatch::distribution {

// The sender lets this class reach the payload builder.
class DiscordWebhookSenderPeer {
  public:
    static std::string payload(const DiscordWebhookSender& sender,
                               const detection::EASHeader& header) {
        return sender._build_payload(header);
    }
};

}  // namespace nimbuswatch::distribution

namespace {

using nimbuswatch::distribution::discord_length;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "embed breaks: %s\n", what);
        std::abort();
    }
}

std::size_t counted(const nlohmann::json& object, const char* key, std::size_t limit,
                    const char* what) {
    if (!object.is_object() || !object.contains(key)) {
        return 0;
    }
    require(object[key].is_string(), what);
    const std::size_t length = discord_length(object[key].get<std::string>());
    require(length <= limit, what);
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static nimbuswatch::util::ManualClock clock;
    FuzzedDataProvider in(data, size);

    nimbuswatch::detection::EASHeader header;
    header.originator = in.ConsumeRandomLengthString(16);
    header.event_code = in.ConsumeRandomLengthString(16);
    const std::size_t locations = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    for (std::size_t i = 0; i < locations; ++i) {
        header.locations.push_back(in.ConsumeRandomLengthString(12));
    }
    header.duration = in.ConsumeRandomLengthString(64);
    header.duration_minutes = in.ConsumeIntegral<int>();
    if (in.ConsumeBool()) {
        // Any time the header parser can give: its year is next to the clock's.
        header.issue_datetime = std::chrono::sys_seconds(
            std::chrono::seconds(in.ConsumeIntegralInRange<std::int64_t>(0, 4'100'000'000LL)));
    }
    header.issuer = in.ConsumeRandomLengthString(32);
    header.raw = in.ConsumeRandomLengthString(400);
    clock.set(nimbuswatch::util::TimePoint(
        std::chrono::seconds(in.ConsumeIntegralInRange<std::int64_t>(0, 4'000'000'000LL))));
    std::string station_name = in.ConsumeRandomLengthString(600);
    std::string station_url = in.ConsumeRandomLengthString(200);
    std::string station_icon = in.ConsumeRandomLengthString(200);
    std::string footer_icon = in.ConsumeRandomLengthString(200);
    std::string footer_text = in.ConsumeRemainingBytesAsString();

    nimbuswatch::distribution::DiscordWebhookSender sender({}, station_name, station_url,
                                                           station_icon, footer_text, footer_icon);
    sender.set_clock(clock);
    const std::string body =
        nimbuswatch::distribution::DiscordWebhookSenderPeer::payload(sender, header);
    for (const char c : body) {
        require(static_cast<unsigned char>(c) < 0x80, "body not ASCII");
    }
    const auto json = nlohmann::json::parse(body, nullptr, false);
    require(!json.is_discarded(), "body not valid JSON");
    require(json.contains("embeds") && json["embeds"].is_array() && json["embeds"].size() == 1,
            "not one embed");
    const auto& embed = json["embeds"][0];
    namespace lim = nimbuswatch::distribution;
    std::size_t total = counted(embed, "title", lim::kTitleLimit, "title too long");
    total += counted(embed, "description", lim::kDescriptionLimit, "description too long");
    if (embed.contains("footer")) {
        total += counted(embed["footer"], "text", lim::kFooterTextLimit, "footer too long");
    }
    if (embed.contains("author")) {
        total += counted(embed["author"], "name", lim::kAuthorNameLimit, "author too long");
    }
    require(embed.contains("fields") && embed["fields"].is_array(), "no fields");
    require(embed["fields"].size() <= 25, "more than 25 fields");
    for (const auto& field : embed["fields"]) {
        total += counted(field, "name", lim::kFieldNameLimit, "field name too long");
        total += counted(field, "value", lim::kFieldValueLimit, "field value too long");
        require(!field["name"].get<std::string>().empty(), "empty field name");
        require(!field["value"].get<std::string>().empty(), "empty field value");
    }
    require(total <= lim::kEmbedTotalLimit, "embed texts together too long");
    return 0;
}
