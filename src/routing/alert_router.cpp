#include "routing/alert_router.h"

#include <fmt/format.h>

namespace nimbuswatch::routing {

AlertRouter::AlertRouter(ErrorLog error_log) : error_log_(std::move(error_log)) {}

AlertRouter::~AlertRouter() = default;

void AlertRouter::add_output(std::unique_ptr<AlertOutput> output) {
    if (output) {
        outputs_.push_back(std::move(output));
    }
}

template <typename Call>
void AlertRouter::each_taker(const char* what, Call&& call) {
    for (AlertOutput* output : takers_) {
        try {
            call(*output);
        } catch (const std::exception& e) {
            if (error_log_) {
                error_log_(fmt::format("Alert {}: {} failed: {}", current_.name, what, e.what()));
            }
        } catch (...) {
            if (error_log_) {
                error_log_(fmt::format("Alert {}: {} failed", current_.name, what));
            }
        }
    }
}

void AlertRouter::alert_started(const Alert& alert) {
    std::lock_guard lock(mutex_);
    current_ = alert;
    takers_.clear();
    for (const auto& output : outputs_) {
        takers_.push_back(output.get());
    }
    live_ = true;
    each_taker("start", [&](AlertOutput& output) { output.on_alert_started(current_); });
}

void AlertRouter::alert_audio(std::span<const float> block) {
    std::lock_guard lock(mutex_);
    if (!live_) {
        return;
    }
    each_taker("audio", [&](AlertOutput& output) { output.on_alert_audio(block); });
}

void AlertRouter::alert_ended(AlertEnd how) {
    std::lock_guard lock(mutex_);
    if (!live_) {
        return;
    }
    live_ = false;
    each_taker("end", [&](AlertOutput& output) { output.on_alert_ended(current_, how); });
    if (how == AlertEnd::cancelled) {
        takers_.clear();
    }
}

void AlertRouter::alert_saved(const Alert& alert) {
    std::lock_guard lock(mutex_);
    if (takers_.empty() || alert.name != current_.name) {
        takers_.clear();
        return;
    }
    live_ = false;
    current_ = alert;
    each_taker("saved", [&](AlertOutput& output) { output.on_alert_saved(current_); });
    takers_.clear();
}

void AlertRouter::stop() {
    std::lock_guard lock(mutex_);
    for (const auto& output : outputs_) {
        try {
            output->stop();
        } catch (const std::exception& e) {
            if (error_log_) {
                error_log_(fmt::format("Stopping {} failed: {}", output->name(), e.what()));
            }
        } catch (...) {
        }
    }
}

}  // namespace nimbuswatch::routing
