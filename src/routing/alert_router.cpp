#include "routing/alert_router.h"

#include <fmt/format.h>

namespace nimbuswatch::routing {

AlertRouter::AlertRouter(AlertRouterOptions options) : options_(std::move(options)) {
    if (!options_.time_text) {
        options_.time_text = [](util::TimePoint t) {
            return std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
        };
    }
}

AlertRouter::~AlertRouter() = default;

void AlertRouter::add_output(std::unique_ptr<AlertOutput> output, AlertFilter filter) {
    if (output) {
        routes_.push_back({std::move(output), std::move(filter), false});
    }
}

void AlertRouter::add_observer(std::unique_ptr<AlertOutput> output) {
    if (output) {
        routes_.push_back({std::move(output), AlertFilter{}, true});
    }
}

void AlertRouter::log(LogLevel level, const std::string& line) const {
    if (options_.log) {
        options_.log(level, line);
    }
}

template <typename Call>
void AlertRouter::each_taker(const char* what, Call&& call) {
    for (AlertOutput* output : takers_) {
        try {
            call(*output);
        } catch (const std::exception& e) {
            log(LogLevel::error, fmt::format("Alert {}: {} failed for {}: {}", current_.name, what,
                                             output->name(), e.what()));
        } catch (...) {
            log(LogLevel::error,
                fmt::format("Alert {}: {} failed for {}", current_.name, what, output->name()));
        }
    }
}

void AlertRouter::choose_outputs(bool acted_on_before) {
    const bool national = !current_.is_tone() && is_national_level(current_.header);
    if (acted_on_before) {
        log(LogLevel::info,
            fmt::format("Alert {} is a repeat of the alert received at {}: no output acts on it",
                        current_.name, options_.time_text(*current_.repeat_of)));
    } else if (national) {
        log(LogLevel::info,
            fmt::format("Alert {} is a national-level message ({}): it passes every filter",
                        current_.name, current_.header.event_code));
    }
    std::string names;
    for (const Route& route : routes_) {
        if (route.observer) {
            takers_.push_back(route.output.get());
            continue;
        }
        if (acted_on_before) {
            continue;
        }
        const FilterDecision decision = national ? FilterDecision{} : route.filter.decide(current_);
        if (decision.pass) {
            takers_.push_back(route.output.get());
            names += (names.empty() ? "" : ", ") + route.output->name();
        } else {
            log(LogLevel::info, fmt::format("Alert {} not sent to {}: {}", current_.name,
                                            route.output->name(), decision.reason));
        }
    }
    if (!names.empty()) {
        log(LogLevel::info, fmt::format("Alert {} goes to {}", current_.name, names));
    }
}

Alert AlertRouter::alert_started(const Alert& alert) {
    std::lock_guard lock(mutex_);
    current_ = alert;
    takers_.clear();
    live_ = true;
    RepeatStore* repeats = options_.repeats.get();
    const bool has_header = !alert.is_tone() && !alert.raw_header().empty();
    if (repeats != nullptr && has_header) {
        current_.repeat_of = repeats->find(alert.raw_header(), alert.started_at);
    }
    choose_outputs(current_.repeat_of && !options_.act_on_repeats);
    each_taker("start", [&](AlertOutput& output) { output.on_alert_started(current_); });
    if (repeats != nullptr && has_header && !current_.repeat_of) {
        util::TimePoint keep_until = alert.started_at + kRepeatFallback;
        if (alert.purge_time && *alert.purge_time > alert.started_at) {
            keep_until = *alert.purge_time;
        }
        repeats->remember(alert.raw_header(), alert.started_at, keep_until);
    }
    return current_;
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
    const std::optional<util::TimePoint> repeat_of = current_.repeat_of;
    current_ = alert;
    current_.repeat_of = repeat_of;
    each_taker("saved", [&](AlertOutput& output) { output.on_alert_saved(current_); });
    takers_.clear();
}

void AlertRouter::stop() {
    std::lock_guard lock(mutex_);
    for (const Route& route : routes_) {
        try {
            route.output->stop();
        } catch (const std::exception& e) {
            log(LogLevel::error,
                fmt::format("Stopping {} failed: {}", route.output->name(), e.what()));
        } catch (...) {
            log(LogLevel::error, fmt::format("Stopping {} failed", route.output->name()));
        }
    }
}

std::vector<std::string> AlertRouter::current_outputs() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (AlertOutput* output : takers_) {
        names.push_back(output->name());
    }
    return names;
}

}  // namespace nimbuswatch::routing
