#pragma once
// AlertRouter: hands each alert to the outputs that take it, and the
// alert's live audio, end and saved files to the same outputs.
//
// Owns its outputs. add_output is called while the coordinator is built;
// alert_started, alert_ended and alert_saved come from the coordinator's
// recording control one at a time (the fan-out thread, the tone timer's
// thread or the thread that stops monitoring); alert_audio from the fan-out
// thread. A short lock keeps the current alert's outputs consistent between
// them; every output call returns at once.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "routing/alert.h"
#include "routing/alert_output.h"

namespace nimbuswatch::routing {

class AlertRouter {
  public:
    // Receives a line when an output call fails (an output never fails the
    // recording control).
    using ErrorLog = std::function<void(const std::string& line)>;

    explicit AlertRouter(ErrorLog error_log = {});
    ~AlertRouter();

    AlertRouter(const AlertRouter&) = delete;
    AlertRouter& operator=(const AlertRouter&) = delete;

    void add_output(std::unique_ptr<AlertOutput> output);

    // A new alert; the one before it, if still open, is dropped.
    void alert_started(const Alert& alert);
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

    const std::vector<std::unique_ptr<AlertOutput>>& outputs() const { return outputs_; }

  private:
    template <typename Call>
    void each_taker(const char* what, Call&& call);

    ErrorLog error_log_;
    std::vector<std::unique_ptr<AlertOutput>> outputs_;

    std::mutex mutex_;
    Alert current_;
    // The outputs that took the current alert; empty when none is open.
    std::vector<AlertOutput*> takers_;
    bool live_ = false;
};

}  // namespace nimbuswatch::routing
