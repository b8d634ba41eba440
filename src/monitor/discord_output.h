#pragma once
// DiscordOutput: posts each SAME alert to the Discord webhooks, on a thread
// of its own per post (attention tones without a header are not posted).
// on_alert_started returns at once; a post thread may outlive the output
// (it holds what it needs). A failed post becomes a "Discord" issue.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detection/eas_header.h"
#include "routing/alert_output.h"

namespace nimbuswatch::monitor {

// Posts one alert; true when every webhook accepted it. Runs on a Discord
// post thread.
using DiscordSendFn =
    std::function<bool(const std::vector<std::string>& webhook_urls,
                       const std::string& station_name, const std::string& station_url,
                       const std::string& station_icon, const detection::EASHeader& header)>;

// Reports an issue (category, message); any thread.
using IssueFn = std::function<void(const std::string& category, const std::string& message)>;

class DiscordOutput final : public routing::AlertOutput {
  public:
    struct Station {
        std::string webhook_url;  // one or more addresses separated by commas
        std::string name;
        std::string url;
        std::string icon;
    };

    DiscordOutput(Station station, DiscordSendFn send, IssueFn report_issue);

    std::string name() const override { return "Discord"; }
    void on_alert_started(const routing::Alert& alert) override;

    // Blocks until every post started so far has finished.
    void wait_for_posts();
    // The same, for at most `limit` and only while give_up() (polled every
    // 50 ms) is false; true when every post has finished.
    bool wait_for_posts(std::chrono::milliseconds limit, const std::function<bool()>& give_up);

  private:
    struct Posts {
        std::mutex mutex;
        std::condition_variable cv;
        int in_flight = 0;
        void finish();
    };

    Station station_;
    DiscordSendFn send_;
    IssueFn report_issue_;
    std::shared_ptr<Posts> posts_ = std::make_shared<Posts>();
};

}  // namespace nimbuswatch::monitor
