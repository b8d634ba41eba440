#pragma once
// AlertOutput: something that acts on an alert (Discord, the alert speaker,
// the uploader, a command, MQTT). The router hands each alert that passes
// the output's filter to it.
//
// Threads: every call comes from the coordinator's recording control (the
// fan-out thread, the tone timer's thread or the thread that stops
// monitoring), one at a time, and must return at once: an output that does
// slow work owns its worker and a bounded queue. on_alert_audio comes from
// the fan-out thread for every block while an alert this output took is
// being recorded.

#include <span>
#include <string>

#include "routing/alert.h"

namespace nimbuswatch::routing {

// Why the live audio of an alert ended.
enum class AlertEnd {
    end_of_message,  // "NNNN", a tone recording's time, or monitoring stopped
    cancelled,       // a tone recording given up for a SAME alert: it is not saved
};

class AlertOutput {
  public:
    virtual ~AlertOutput() = default;

    // As the filter's log lines name it: "Discord", "the alert speaker".
    virtual std::string name() const = 0;

    virtual void on_alert_started(const Alert& alert) = 0;
    // One block of the alert's live audio (fan-out thread).
    virtual void on_alert_audio(std::span<const float> /*block*/) {}
    virtual void on_alert_ended(const Alert& /*alert*/, AlertEnd /*how*/) {}
    // The alert's files are on disk (the record carries their paths).
    virtual void on_alert_saved(const Alert& /*alert*/) {}
    // Monitoring stops: end what is under way within a bounded time.
    virtual void stop() {}
};

}  // namespace nimbuswatch::routing
