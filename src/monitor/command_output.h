#pragma once
// CommandOutput: the user's commands as an alert output. For each alert it
// takes, the "on alert" command starts when the alert starts, with samedec's
// child-program environment and the alert's live audio on its standard
// input (raw signed 16-bit mono at SAMEDEC_RATE) until the end of the
// message; the "on saved" command starts when the alert's files are saved.
// Each start is a CommandRun of its own, so a command that hangs never holds
// up the next alert. A command that cannot be found or started is an issue
// (category "Command").
//
// Threads: every call comes from the router, one at a time (see
// AlertOutput); stop() waits, bounded, for the children to end.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/command_run.h"
#include "routing/alert_output.h"
#include "routing/command_environment.h"
#include "routing/routing_log.h"
#include "util/clock.h"

namespace nimbuswatch::monitor {

class CommandOutput final : public routing::AlertOutput {
  public:
    // Runs of one command at the same time, at most; more are refused.
    static constexpr std::size_t kMaxRuns = 8;
    // At stop: from EOF to SIGTERM.
    static constexpr std::chrono::seconds kStopGrace{3};

    struct Options {
        std::string on_alert;  // command lines as the settings hold them; empty: none
        std::string on_saved;
        util::Clock* clock = nullptr;
        routing::RoutingLog log;
        // An issue in category "Command"; any thread.
        std::function<void(const std::string&)> issue;
        // Overrides for tests: linger, the queue's size, the inherited environment.
        std::chrono::milliseconds linger{std::chrono::minutes(10)};
        std::size_t queue_seconds = 30;
        std::optional<std::vector<std::string>> inherited_environment;
    };

    explicit CommandOutput(Options options);
    ~CommandOutput() override;

    std::string name() const override { return "the commands"; }
    void on_alert_started(const routing::Alert& alert) override;
    void on_alert_audio(std::span<const float> block) override;
    void on_alert_ended(const routing::Alert& alert, routing::AlertEnd how) override;
    void on_alert_saved(const routing::Alert& alert) override;
    void stop() override;

    // True when at least one command is set and found.
    bool has_commands() const { return on_alert_.has_value() || on_saved_.has_value(); }
    // The runs still going (tests).
    std::size_t running() const;

  private:
    struct Command {
        std::vector<std::string> argv;  // argv[0] resolved
        std::string name;               // the program's file name
    };
    std::optional<Command> parse(const std::string& line, const char* key);
    CommandRun* start(const Command& command, const routing::Alert& alert,
                      routing::CommandEvent event);
    void reap();

    Options options_;
    std::optional<Command> on_alert_;
    std::optional<Command> on_saved_;
    std::vector<std::unique_ptr<CommandRun>> runs_;
    // The run that takes the current alert's audio.
    CommandRun* live_ = nullptr;
};

}  // namespace nimbuswatch::monitor
