#include "monitor/discord_output.h"

#include <fmt/format.h>

#include <thread>

#include "monitor/nwr_recorder.h"
#include "monitor/program_log.h"

namespace nimbuswatch::monitor {

DiscordOutput::DiscordOutput(Station station, DiscordSendFn send, IssueFn report_issue)
    : station_(std::move(station)),
      send_(std::move(send)),
      report_issue_(std::move(report_issue)) {}

void DiscordOutput::Posts::finish() {
    {
        std::lock_guard lock(mutex);
        --in_flight;
    }
    cv.notify_all();
}

void DiscordOutput::on_alert_started(const routing::Alert& alert) {
    if (alert.is_tone()) {
        return;
    }
    std::shared_ptr<Posts> posts = posts_;
    {
        std::lock_guard lock(posts->mutex);
        ++posts->in_flight;
    }
    try {
        std::thread([posts, send = send_, report = report_issue_, station = station_,
                     header = alert.header] {
            try {
                const std::vector<std::string> urls = split_webhook_urls(station.webhook_url);
                if (send(urls, station.name, station.url, station.icon, header)) {
                    ProgramLog::instance().info("Discord webhook sent successfully");
                } else {
                    report("Discord",
                           "Failed to send webhook - check webhook URL and Discord connectivity");
                }
            } catch (const std::exception& e) {
                report("Discord", fmt::format("Webhook error: {}", e.what()));
            } catch (...) {
                report("Discord", "Webhook error: unknown failure");
            }
            posts->finish();
        }).detach();
    } catch (const std::exception& e) {
        posts->finish();
        report_issue_("Discord", fmt::format("Webhook error: {}", e.what()));
    }
}

void DiscordOutput::wait_for_posts() {
    std::unique_lock lock(posts_->mutex);
    posts_->cv.wait(lock, [&] { return posts_->in_flight == 0; });
}

bool DiscordOutput::wait_for_posts(std::chrono::milliseconds limit,
                                   const std::function<bool()>& give_up) {
    // Steady time: the wait is the user's, whatever the injected clock does.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(posts_->mutex);
    while (posts_->in_flight != 0) {
        if ((give_up && give_up()) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        posts_->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace nimbuswatch::monitor
