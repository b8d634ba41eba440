#include "monitor/command_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "util/command_line.h"
#include "util/subprocess.h"

extern char** environ;

namespace nimbuswatch::monitor {

namespace {

std::vector<std::string> own_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    return env;
}

}  // namespace

CommandOutput::CommandOutput(Options options) : options_(std::move(options)) {
    if (options_.clock == nullptr) {
        options_.clock = &util::SystemClock::instance();
    }
    on_alert_ = parse(options_.on_alert, "on_alert");
    on_saved_ = parse(options_.on_saved, "on_saved");
}

CommandOutput::~CommandOutput() {
    stop();
}

std::optional<CommandOutput::Command> CommandOutput::parse(const std::string& line,
                                                           const char* key) {
    const util::CommandLine words = util::split_command_line(line);
    if (!words.ok()) {
        options_.issue(fmt::format("Command [commands] {} is not used: it {}", key, words.error));
        return std::nullopt;
    }
    if (words.words.empty()) {
        return std::nullopt;
    }
    const auto program = util::find_program(words.words.front());
    if (!program) {
        options_.issue(fmt::format(
            "Command [commands] {} is not used: '{}' is not a program that can be started", key,
            words.words.front()));
        return std::nullopt;
    }
    Command command{words.words, std::filesystem::path(words.words.front()).filename().string()};
    command.argv.front() = program->string();
    return command;
}

void CommandOutput::reap() {
    std::erase_if(runs_, [this](const std::unique_ptr<CommandRun>& run) {
        return run->finished() && run.get() != live_;
    });
}

std::size_t CommandOutput::running() const {
    return static_cast<std::size_t>(std::count_if(
        runs_.begin(), runs_.end(), [](const auto& run) { return !run->finished(); }));
}

CommandRun* CommandOutput::start(const Command& command, const routing::Alert& alert,
                                 routing::CommandEvent event) {
    reap();
    const std::string subject = "alert " + alert.name;
    if (running() >= kMaxRuns) {
        options_.issue(fmt::format("Command {} for {} not started: {} earlier runs are still going",
                                   command.name, subject, running()));
        return nullptr;
    }
    CommandRun::Options run;
    run.argv = command.argv;
    run.environment = routing::merged_environment(
        options_.inherited_environment ? *options_.inherited_environment : own_environment(),
        routing::command_environment(alert, event));
    run.with_audio = event == routing::CommandEvent::alert;
    run.name = command.name;
    run.subject = subject;
    run.queue_samples = options_.queue_seconds * static_cast<std::size_t>(alert.sample_rate_hz);
    run.linger = options_.linger;
    run.clock = options_.clock;
    run.log = options_.log;
    run.issue = options_.issue;
    try {
        runs_.push_back(std::make_unique<CommandRun>(std::move(run)));
    } catch (const std::exception& e) {
        options_.issue(fmt::format("Command {} for {} could not be started: {}", command.name,
                                   subject, e.what()));
        return nullptr;
    }
    options_.log(routing::LogLevel::info, fmt::format("Command {} started for {} (pid {})",
                                                      command.name, subject, runs_.back()->pid()));
    return runs_.back().get();
}

void CommandOutput::on_alert_started(const routing::Alert& alert) {
    if (live_ != nullptr) {
        live_->end_input();
        live_ = nullptr;
    }
    if (on_alert_) {
        live_ = start(*on_alert_, alert, routing::CommandEvent::alert);
    }
}

void CommandOutput::on_alert_audio(std::span<const float> block) {
    if (live_ != nullptr) {
        live_->feed(block);
    }
}

void CommandOutput::on_alert_ended(const routing::Alert& /*alert*/, routing::AlertEnd /*how*/) {
    if (live_ != nullptr) {
        live_->end_input();
        live_ = nullptr;
    }
}

void CommandOutput::on_alert_saved(const routing::Alert& alert) {
    if (on_saved_) {
        start(*on_saved_, alert, routing::CommandEvent::saved);
    }
}

void CommandOutput::stop() {
    live_ = nullptr;
    for (const auto& run : runs_) {
        run->stop(kStopGrace);
    }
    // What is queued goes out, then EOF; after the grace a child is
    // terminated, and killed after that.
    for (const auto& run : runs_) {
        run->wait_finished(kStopGrace + std::chrono::seconds(3));
    }
    runs_.clear();
}

}  // namespace nimbuswatch::monitor
