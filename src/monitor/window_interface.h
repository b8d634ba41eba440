#pragma once
// WindowInterface: what the monitoring coordinator calls on the main window.
//
// The coordinator calls post() from its threads (audio thread, tone timer,
// Discord posts, the thread that stops monitoring); the window runs the
// function on its event loop. update_vu_meter, add_issue (with
// set_standing_issue), update_icecast_status and update_health are optional: the coordinator uses
// one only when the matching offers_...() answers true, and always through post().
// set_recording_state is called directly on the coordinator's thread; the
// window posts it to its event loop itself. alert_started and alert_saved
// (when offers_alerts() answers true) come from the recording control's
// thread through the window's alert output and must return at once.

#include <functional>
#include <optional>
#include <string>

#include "monitor/health.h"
#include "routing/alert.h"

namespace nimbuswatch::monitor {

class WindowInterface {
  public:
    virtual ~WindowInterface() = default;

    // Runs `fn` on the window's event loop (no delay). May throw; the
    // coordinator ignores a failure to post.
    virtual void post(std::function<void()> fn) = 0;

    virtual bool offers_update_vu_meter() const { return false; }
    virtual bool offers_add_issue() const { return false; }
    virtual bool offers_update_icecast_status() const { return false; }
    virtual bool offers_update_health() const { return false; }

    virtual void update_vu_meter(double /*level*/) {}
    virtual void add_issue(const std::string& /*category*/, const std::string& /*message*/) {}
    // The one standing issue of `key` (shown until replaced; an empty
    // message removes it). Offered with add_issue.
    virtual void set_standing_issue(const std::string& /*key*/, const std::string& /*category*/,
                                    const std::string& /*message*/) {}
    virtual void update_icecast_status(bool /*connected*/) {}
    // The monitor's health changed (its audio part).
    virtual void update_health(const Health& /*health*/) {}
    // state: "idle", "eas", "test" or "tone"; event code with "eas"/"test".
    virtual void set_recording_state(const std::string& /*state*/,
                                     const std::optional<std::string>& /*event_code*/) {}

    // When true, the fan-out thread hands each block's level to feed_level()
    // instead of posting update_vu_meter: the window collects the levels and
    // shows them at its own pace. feed_level must return at once.
    virtual bool offers_level_feed() const { return false; }
    virtual void feed_level(double /*level*/) {}

    virtual bool offers_alerts() const { return false; }
    // Every alert's start (its recording opens) and its saved files.
    virtual void alert_started(const routing::Alert& /*alert*/) {}
    virtual void alert_saved(const routing::Alert& /*alert*/) {}
};

}  // namespace nimbuswatch::monitor
