#pragma once
// AlertRouter: hands each alert to the outputs whose filter takes it, and
// the alert's live audio, end and saved files to the same outputs. A repeat
// (the same header acted on before, before its purge time) goes to none.
// Every decision is logged at INFO: which outputs take an alert, and for
// each one that does not, why.
//
// Owns its outputs and the repeat store. add_output is called while the
// coordinator is built; alert_started, alert_ended and alert_saved come
// from the coordinator's recording control one at a time (the fan-out
// thread, the tone timer's thread or the thread that stops monitoring);
// alert_audio from the fan-out thread. A short lock keeps the current
// alert's outputs consistent between them; every output call returns at once.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "routing/alert.h"
#include "routing/alert_filter.h"
#include "routing/alert_output.h"
#include "routing/repeat_store.h"
#include "routing/routing_log.h"

namespace nimbuswatch::routing {

struct AlertRouterOptions {
    RoutingLog log;
    // The headers acted on; none: no repeat is recognised.
    std::unique_ptr<RepeatStore> repeats;
    // True: a repeat is acted on again (it is still recorded as one).
    bool act_on_repeats = false;
    // A time as the log shows it (default: seconds since the epoch).
    std::function<std::string(util::TimePoint)> time_text;
};

class AlertRouter {
  public:
    // How long a header whose purge time is unknown or already past counts
    // for repeats (valid time +0000, an issue time that is no time).
    static constexpr std::chrono::hours kRepeatFallback{1};

    explicit AlertRouter(AlertRouterOptions options = {});
    ~AlertRouter();

    AlertRouter(const AlertRouter&) = delete;
    AlertRouter& operator=(const AlertRouter&) = delete;

    // `filter` decides which alerts the output takes (default: every one).
    void add_output(std::unique_ptr<AlertOutput> output, AlertFilter filter = {});
    // An output that sees every alert heard, repeats too, and is never
    // named in the decisions (the window's list of alerts).
    void add_observer(std::unique_ptr<AlertOutput> output);

    // A new alert; the one before it, if still open, is dropped. Returns the
    // record as routed: a repeat carries repeat_of.
    Alert alert_started(const Alert& alert);
    // The current alert's live audio, to the outputs that took it.
    void alert_audio(std::span<const float> block);
    // The current alert's live audio ends (once per alert). A cancelled alert
    // is closed here: it has no files.
    void alert_ended(AlertEnd how);
    // The current alert's files are saved; `alert` is its record with them.
    // Closes the alert.
    void alert_saved(const Alert& alert);
    // Stops every output (monitoring ends).
    void stop();

    // The outputs that take the current alert, by name (tests, the window).
    std::vector<std::string> current_outputs();
    RepeatStore* repeats() { return options_.repeats.get(); }

  private:
    struct Route {
        std::unique_ptr<AlertOutput> output;
        AlertFilter filter;
        bool observer = false;
    };

    template <typename Call>
    void each_taker(const char* what, Call&& call);
    void log(LogLevel level, const std::string& line) const;
    // The outputs that take the current alert (only the observers for a
    // repeat), each decision logged.
    void choose_outputs(bool acted_on_before);

    AlertRouterOptions options_;
    std::vector<Route> routes_;

    std::mutex mutex_;
    Alert current_;
    // The outputs that took the current alert; empty when none is open.
    std::vector<AlertOutput*> takers_;
    bool live_ = false;
};

}  // namespace nimbuswatch::routing
