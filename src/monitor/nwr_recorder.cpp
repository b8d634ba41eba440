#include "monitor/nwr_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <set>
#include <stdexcept>

#include <unistd.h>

#include "config/code_lists.h"
#include "config/filter_settings.h"
#include "distribution/discord_webhook_sender.h"
#include "distribution/recording_uploader.h"
#include "monitor/command_output.h"
#include "monitor/interrupt.h"
#include "monitor/local_time.h"
#include "monitor/nwr_recorder_shared.h"
#include "monitor/program_log.h"
#include "monitor/speaker_output.h"
#include "monitor/upload_output.h"
#include "monitor/window_output.h"
#include "util/text.h"

namespace nimbuswatch::monitor {

namespace {

std::chrono::milliseconds seconds_setting(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

distribution::RecordingUploaderOptions uploader_options(const config::Config& config) {
    distribution::RecordingUploaderOptions o;
    o.timeouts.connect = seconds_setting(config.upload_connect_timeout);
    o.timeouts.stall = seconds_setting(config.upload_stall_timeout);
    o.key_file = config.upload_key_file;
    o.key_passphrase = config.upload_key_passphrase;
    o.ca_file = config.upload_ca_file;
    o.retry.max_age = std::chrono::seconds(std::llround(config.upload_max_age_days * 86400.0));
    return o;
}

// The recording uploader behind the alert handling's queue.
class RecordingUploaderQueue final : public RecordingUploadQueue {
  public:
    explicit RecordingUploaderQueue(const config::Config& config)
        : uploader_(
              config.upload_mode, config.upload_protocol, config.upload_host, config.upload_port,
              config.upload_username, config.upload_password, config.upload_path, config.output_dir,
              [](distribution::UploadLogLevel level, const std::string& line) {
                  // Failures come back as "FTP/SFTP" issues, which are
                  // logged at ERROR already; the uploader's own line
                  // stays in the log file only.
                  ProgramLog& log = ProgramLog::instance();
                  if (level == distribution::UploadLogLevel::info) {
                      log.info(line);
                  } else if (level == distribution::UploadLogLevel::warning) {
                      log.warning(line);
                  } else {
                      log.debug(line);
                  }
              },
              uploader_options(config)) {}
    void start() override { uploader_.start(); }
    void stop() override { uploader_.stop(); }
    void queue_upload(const std::string& path, bool delete_after) override {
        uploader_.queue_upload(path, delete_after);
    }
    bool is_queued(const std::string& path) const override { return uploader_.is_queued(path); }
    void set_error_callback(std::function<void(const std::string&)> callback) override {
        uploader_.set_error_callback(std::move(callback));
    }
    void set_waiting_callback(std::function<void(const std::string&)> callback) override {
        uploader_.set_waiting_callback(std::move(callback));
    }

  private:
    distribution::RecordingUploader uploader_;
};

ProgramLog& logger() {
    return ProgramLog::instance();
}

// The default SAME decoder stage: the samedec bridge.
class EASDecoderStage final : public SameDecoderStage {
  public:
    EASDecoderStage(int sample_rate, detection::EasEventCallback callback,
                    detection::EASDecoderOptions options)
        : decoder_(sample_rate, std::move(callback), std::move(options)) {}
    void process(std::span<const float> block) override { decoder_.process(block); }
    void finish() override { decoder_.finish(); }
    void stop() override { decoder_.stop(); }

  private:
    detection::EASDecoder decoder_;
};

// A list of the filter that does not parse (only a record edited past the
// settings' checks) is left out: the filter then takes more, never less.
std::vector<std::string> filter_list(const config::CodeList& list, const char* what,
                                     const char* output) {
    if (list.ok()) {
        return list.codes;
    }
    logger().error(fmt::format("The {} filter's {} list is not used: '{}' is not a code", output,
                               what, list.bad));
    return {};
}

routing::AlertFilter alert_filter_for(const config::Config& config, const char* output) {
    const config::FilterSettings s = config::filter_settings_for(config, output);
    routing::FilterRules rules;
    rules.events = filter_list(config::parse_event_patterns(s.events), "events", output);
    rules.exclude_events =
        filter_list(config::parse_event_patterns(s.exclude_events), "exclude_events", output);
    rules.locations = filter_list(config::parse_location_codes(s.locations), "locations", output);
    rules.originators =
        filter_list(config::parse_originator_codes(s.originators), "originators", output);
    rules.tests = s.tests;
    rules.tone_only = s.tone_only;
    return routing::AlertFilter(std::move(rules));
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

bool default_discord_send(const std::vector<std::string>& urls, const std::string& station_name,
                          const std::string& station_url, const std::string& station_icon,
                          const detection::EASHeader& header) {
    distribution::DiscordWebhookSender sender(urls, station_name, station_url, station_icon);
    return sender.send_eas_alert(header);
}

}  // namespace

// The input of one run, its watchdog and the fan-out thread that takes its
// blocks. The input is opened and closed under input_mutex (the run's
// thread and the watchdog's reopen).
struct NWRRecorder::RunInput {
    std::unique_ptr<audio::AudioInput> input;
    std::unique_ptr<audio::BlockRing> ring;
    std::unique_ptr<InputWatchdog> watchdog;
    std::mutex input_mutex;
    std::jthread fanout;

    // Stops the watchdog (a reopen in progress ends first), the input, then
    // the fan-out (which may still be handling a block).
    void end() {
        if (watchdog) {
            watchdog->stop();
        }
        if (input) {
            std::lock_guard lock(input_mutex);
            try {
                input->stop();
            } catch (...) {
            }
        }
        if (fanout.joinable()) {
            fanout.request_stop();
            fanout.join();
        }
    }
};

void NWRRecorder::Shared::log_issue(const std::string& category, const std::string& message) {
    {
        std::lock_guard lock(issues_mutex);
        issues.push_back({clock.load()->now(), category, message, {}});
    }
    logger().error(fmt::format("[{}] {}", category, message));
    if (gui != nullptr && gui->offers_add_issue()) {
        try {
            WindowInterface* window = gui;
            gui->post([window, category, message] { window->add_issue(category, message); });
        } catch (...) {
            // Posting to the window never fails the caller.
        }
    }
}

void NWRRecorder::Shared::set_standing_issue(const std::string& key, const std::string& category,
                                             const std::string& message) {
    bool was_there = false;
    {
        std::lock_guard lock(issues_mutex);
        const auto it = std::find_if(issues.begin(), issues.end(),
                                     [&](const IssueEntry& e) { return e.key == key; });
        was_there = it != issues.end();
        if (was_there) {
            issues.erase(it);
        }
        if (!message.empty()) {
            issues.push_back({clock.load()->now(), category, message, key});
        }
    }
    if (!message.empty()) {
        logger().warning(fmt::format("[{}] {}", category, message));
    } else if (was_there) {
        logger().info(fmt::format("[{}] nothing waits any more", category));
    }
    if (gui != nullptr && gui->offers_add_issue()) {
        try {
            WindowInterface* window = gui;
            gui->post([window, key, category, message] {
                window->set_standing_issue(key, category, message);
            });
        } catch (...) {
            // Posting to the window never fails the caller.
        }
    }
}

NWRRecorder::NWRRecorder(config::Config& cfg, WindowInterface* window, NWRRecorderOptions options)
    : config(cfg),
      gui(window),
      clock_(options.clock != nullptr ? *options.clock : util::SystemClock::instance()),
      options_(std::move(options)),
      dead_air_(cfg.sample_rate),
      errors_(clock_) {
    running = false;
    check_sample_rate(config.sample_rate);
    if (options_.watch_input_rate) {
        rate_watch_.emplace(config.sample_rate, clock_);
    }
    setup_program_log(config.output_dir, config.station_name, clock_, options_.console);
    try {
        for (const std::string& problem : options_.settings_problems) {
            logger().error(problem);
        }
        shared_ = std::make_shared<Shared>(gui, clock_);
        if (!options_.input_factory) {
            options_.input_factory = [&cfg](std::optional<int> device) {
                return audio::make_portaudio_input(device, cfg.sample_rate, cfg.block_size);
            };
        }
        if (!options_.discord_send) {
            options_.discord_send = default_discord_send;
        }

        if (config.eas_enabled) {
            auto callback = [this](const std::string& event, const detection::EasEventData& data) {
                _on_eas_event(event, data);
            };
            if (options_.decoder_factory) {
                eas_decoder = options_.decoder_factory(config.sample_rate, callback);
            } else {
                detection::EASDecoderOptions decoder_options = options_.decoder_options;
                if (decoder_options.clock == nullptr) {
                    decoder_options.clock = &clock_;
                }
                if (!decoder_options.on_failure) {
                    std::weak_ptr<Shared> weak = shared_;
                    decoder_options.on_failure = [weak](const std::string& message) {
                        if (auto shared = weak.lock()) {
                            shared->log_issue("EAS decoder", message);
                        }
                    };
                }
                eas_decoder = std::make_unique<EASDecoderStage>(config.sample_rate, callback,
                                                                std::move(decoder_options));
            }
        }

        if (config.tone_enabled) {
            tone_detector = std::make_unique<detection::ToneDetector>(
                config.sample_rate, 1050.0, config.tone_threshold, config.tone_min_duration,
                [this](double duration) { _on_tone_detected(duration); }, config.tone_tolerance_hz,
                config.tone_record_duration, config.tone_snr_threshold,
                config.tone_prominence_threshold, config.tone_smooth_frames);
        }

        recorder = std::make_unique<recording::AudioRecorder>(config.sample_rate, config.output_dir,
                                                              config.pre_buffer_seconds);
        if (config.channels != 1) {
            logger().warning(fmt::format(
                "channels is set to {}, but the input is taken as one channel: recordings are "
                "written mono (1 channel)",
                config.channels));
        }

        eas_recording = false;
        tone_recording = false;
        current_eas_header.reset();
        raw_headers.clear();
        eom_count = 0;
        test_event_codes = {"RMT", "RWT", "DMO", "NPT"};

        alert_audio = std::make_unique<audio::AlertAudioPlayer>(
            config.alert_audio_enabled, config.alert_audio_device,
            [](const std::string& line) { logger().info(line); }, config.alert_audio_clip_path);

        const std::string upload_mode = util::to_lower(util::trim(config.upload_mode));
        upload_delete_after_ = upload_mode == "remote";
        if (upload_mode != "local" && upload_mode != "remote" && upload_mode != "both") {
            shared_->log_issue(
                "FTP/SFTP",
                fmt::format("Unknown upload mode '{}' (accepted: local, remote, both): nothing "
                            "will be uploaded",
                            config.upload_mode));
        } else if (upload_mode != "local") {
            try {
                uploader = options_.uploader_factory
                               ? options_.uploader_factory(config)
                               : std::make_unique<RecordingUploaderQueue>(config);
                logger().info(fmt::format("Recording uploader initialized (mode: {}, protocol: {})",
                                          upload_mode, config.upload_protocol));
                std::weak_ptr<Shared> weak = shared_;
                uploader->set_error_callback([weak](const std::string& message) {
                    if (auto shared = weak.lock()) {
                        shared->log_issue("FTP/SFTP", message);
                    }
                });
                uploader->set_waiting_callback([weak](const std::string& message) {
                    if (auto shared = weak.lock()) {
                        shared->set_standing_issue(kUploadsWaitingIssue, "FTP/SFTP", message);
                    }
                });
            } catch (const std::exception& e) {
                // Also an issue: the user expects uploads that will not happen.
                const std::string message =
                    fmt::format("Failed to initialize uploader: {}", e.what());
                logger().error(message);
                shared_->log_issue("FTP/SFTP", message);
                uploader.reset();
            }
        }

        _build_outputs();

        const recording::RetentionLimits limits{config.retention_days, config.retention_max_gb};
        if (limits.any()) {
            // Without an uploader this run, the files an earlier run left
            // waiting in the upload queue are kept all the same.
            std::set<std::string> journal_files;
            if (!uploader) {
                for (auto& file : distribution::UploadQueue::paths_in(
                         distribution::UploadQueue::journal_file(config.output_dir))) {
                    journal_files.insert(std::move(file));
                }
            }
            // Never the file being recorded, nor one still waiting for upload.
            retention = std::make_unique<recording::RecordingRetention>(
                config.output_dir, limits, clock_,
                [](const std::string& line) { logger().info(line); },
                [this,
                 journal_files = std::move(journal_files)](const std::filesystem::path& file) {
                    const auto open = recorder->current_path();
                    if (open && open->lexically_normal() == file.lexically_normal()) {
                        return true;
                    }
                    if (uploader) {
                        return uploader->is_queued(file.string());
                    }
                    return journal_files.count(distribution::UploadQueue::normal_path(file)) > 0;
                });
            logger().info(fmt::format(
                "Recording retention: older than {:g} days deleted, folder kept under {:g} GB "
                "(0 = no limit), checked hourly",
                config.retention_days, config.retention_max_gb));
        }

        _init_icecast_streamer();

        logger().info("Nimbuswatch initialized");
        logger().info(fmt::format("Sample rate: {} Hz", config.sample_rate));
        logger().info(fmt::format("Output directory: {}", config.output_dir));
        logger().info(fmt::format("Detectors enabled: SAME={}, 1050Hz={}",
                                  util::bool_text(config.eas_enabled),
                                  util::bool_text(config.tone_enabled)));
    } catch (...) {
        ProgramLog::instance().release_clock(clock_);
        throw;
    }
}

NWRRecorder::~NWRRecorder() {
    retention.reset();
    if (uploader) {
        try {
            uploader->stop();
        } catch (...) {
        }
    }
    if (auto streamer = icecast_streamer.exchange(nullptr)) {
        try {
            streamer->stop();
            streamer->_stop_ffmpeg();
        } catch (...) {
        }
        // Joined here: its threads report through this coordinator's log.
        streamer.reset();
    }
    shared_->clock.store(&util::SystemClock::instance());
    ProgramLog::instance().release_clock(clock_);
}

void NWRRecorder::_build_outputs() {
    receiver_id_ = host_name();
    const routing::RoutingLog log = [](routing::LogLevel level, const std::string& line) {
        switch (level) {
            case routing::LogLevel::info:
                logger().info(line);
                break;
            case routing::LogLevel::warning:
                logger().warning(line);
                break;
            case routing::LogLevel::error:
                logger().error(line);
                break;
        }
    };
    routing::AlertRouterOptions router_options;
    router_options.log = log;
    router_options.repeats = std::make_unique<routing::RepeatStore>(
        std::filesystem::path(config.output_dir) / kRepeatFileName, router_options.log);
    router_options.act_on_repeats = config.act_on_repeats;
    router_options.time_text = [](util::TimePoint t) {
        return format_local(t, "%Y-%m-%d %H:%M:%S");
    };
    router_ = std::make_unique<routing::AlertRouter>(std::move(router_options));
    // Their order is the order in which they act on an alert.
    if (config.alert_audio_enabled) {
        router_->add_output(std::make_unique<SpeakerOutput>(*alert_audio),
                            alert_filter_for(config, "speaker"));
    }
    if (config.webhook_enabled && !config.webhook_url.empty()) {
        std::shared_ptr<Shared> shared = shared_;
        auto discord = std::make_unique<DiscordOutput>(
            DiscordOutput::Station{config.webhook_url, config.station_name,
                                   discord_station_url(config), config.station_icon},
            options_.discord_send,
            [shared](const std::string& category, const std::string& message) {
                shared->log_issue(category, message);
            });
        discord_ = discord.get();
        router_->add_output(std::move(discord), alert_filter_for(config, "discord"));
    }
    if (uploader) {
        router_->add_output(std::make_unique<UploadOutput>(*uploader, upload_delete_after_),
                            alert_filter_for(config, "upload"));
    }
    if (!config.command_on_alert.empty() || !config.command_on_saved.empty()) {
        CommandOutput::Options command_options;
        command_options.on_alert = config.command_on_alert;
        command_options.on_saved = config.command_on_saved;
        command_options.clock = &clock_;
        command_options.log = log;
        std::shared_ptr<Shared> shared = shared_;
        command_options.issue = [shared](const std::string& message) {
            shared->log_issue("Command", message);
        };
        auto commands = std::make_unique<CommandOutput>(std::move(command_options));
        if (commands->has_commands()) {
            router_->add_output(std::move(commands), alert_filter_for(config, "command"));
        }
    }
    if (gui != nullptr && gui->offers_alerts()) {
        // The window shows every alert heard, repeats too: no filter.
        router_->add_observer(std::make_unique<WindowOutput>(*gui));
    }
}

bool NWRRecorder::_init_icecast_streamer() {
    if (!config.icecast_enabled) {
        return false;
    }
    // A streamer of an earlier Connect is ended here, on the caller's thread,
    // never by the fan-out dropping the last reference.
    if (auto old = icecast_streamer.exchange(nullptr)) {
        try {
            old->stop();
        } catch (...) {
        }
    }
    try {
        logger().info(fmt::format("Initializing Icecast streamer (enabled={}, host={}:{})",
                                  util::bool_text(config.icecast_enabled), config.icecast_host,
                                  config.icecast_port));
        std::weak_ptr<Shared> weak = shared_;
        // The ffmpeg search at construction reports its outcome once, below;
        // its own lines only reach the log.
        auto issues_on = std::make_shared<std::atomic<bool>>(false);
        auto log_filter = [weak, issues_on](const std::string& line) {
            logger().info(line);
            if (!issues_on->load()) {
                return;
            }
            const std::string lower = util::to_lower(line);
            // A streamer that gave up is a problem the user must see, not
            // only a log line.
            if (lower.find("critical") != std::string::npos ||
                lower.find("ffmpeg not found") != std::string::npos ||
                lower.find("failed to start") != std::string::npos ||
                lower.find("write error") != std::string::npos ||
                lower.find("max reconnect attempts reached") != std::string::npos) {
                std::string message = line;
                const std::string prefix = "[Icecast] ";
                for (std::size_t pos; (pos = message.find(prefix)) != std::string::npos;) {
                    message.erase(pos, prefix.size());
                }
                if (auto shared = weak.lock()) {
                    shared->log_issue("Icecast", message);
                }
            }
        };
        distribution::IcecastStreamerOptions streamer_options = options_.icecast_options;
        if (streamer_options.clock == nullptr) {
            streamer_options.clock = &clock_;
        }
        if (!streamer_options.abandon_start) {
            // A Ctrl+C or SIGTERM while the stream starts (before monitoring
            // begins) ends the wait for a server that does not answer.
            streamer_options.abandon_start = [] { return pending_interrupt() != 0; };
        }
        streamer_options.state_callback = [weak](bool connected) {
            auto shared = weak.lock();
            if (!shared || shared->gui == nullptr || !shared->gui->offers_update_icecast_status()) {
                return;
            }
            try {
                WindowInterface* window = shared->gui;
                window->post([window, connected] { window->update_icecast_status(connected); });
            } catch (...) {
                // Posting to the window never fails the caller.
            }
        };
        auto streamer = std::make_shared<distribution::IcecastStreamer>(
            config.icecast_host, config.icecast_port, config.icecast_mount, config.icecast_username,
            config.icecast_password, config.sample_rate, config.channels, config.icecast_bitrate,
            config.icecast_name, config.icecast_description, config.icecast_genre,
            config.icecast_url, log_filter, std::move(streamer_options));
        issues_on->store(true);
        if (streamer->is_available()) {
            const std::string mount = streamer->mount();
            icecast_streamer.store(std::move(streamer));
            logger().info(
                fmt::format("✓ Icecast streamer initialized (FFmpeg found, target: {}:{}{})",
                            config.icecast_host, config.icecast_port, mount));
            return true;
        }
        logger().warning(
            "✗ Icecast streamer: ffmpeg not found - streaming will not work unless "
            "installed");
        _log_issue("Icecast", "FFmpeg not found - streaming will not work unless installed");
        return false;
    } catch (const std::exception& e) {
        logger().error(fmt::format("Failed to initialize Icecast streamer: {}", e.what()));
        logger().error(fmt::format("Icecast streamer set-up failed: {}", e.what()));
        _log_issue("Icecast", fmt::format("Failed to initialize Icecast streamer: {}", e.what()));
        icecast_streamer.store(nullptr);
        return false;
    }
}

void NWRRecorder::_post_icecast_status(bool connected) {
    if (gui == nullptr || !gui->offers_update_icecast_status()) {
        return;
    }
    try {
        WindowInterface* window = gui;
        gui->post([window, connected] { window->update_icecast_status(connected); });
    } catch (...) {
        // Posting to the window never fails the caller.
    }
}

void NWRRecorder::_log_issue(const std::string& category, const std::string& message) {
    shared_->log_issue(category, message);
}

std::vector<IssueEntry> NWRRecorder::issues() const {
    std::lock_guard lock(shared_->issues_mutex);
    return shared_->issues;
}

void NWRRecorder::wait_for_discord_posts() {
    if (discord_ != nullptr) {
        discord_->wait_for_posts();
    }
}

bool NWRRecorder::wait_for_discord_posts(std::chrono::milliseconds limit,
                                         const std::function<bool()>& give_up) {
    return discord_ == nullptr || discord_->wait_for_posts(limit, give_up);
}

void NWRRecorder::_audio_callback(std::span<const float> block, std::uint32_t status) {
    if (status != 0) {
        logger().warning(fmt::format("Audio status: {}", audio::status_text(status)));
    }

    double sum = 0.0;
    for (const float sample : block) {
        sum += std::fabs(static_cast<double>(sample));
    }
    const double level = block.empty() ? 0.0 : sum / static_cast<double>(block.size());
    if (gui != nullptr && gui->offers_level_feed()) {
        gui->feed_level(level);
    } else if (gui != nullptr && gui->offers_update_vu_meter()) {
        try {
            WindowInterface* window = gui;
            gui->post([window, level] { window->update_vu_meter(level); });
        } catch (...) {
            // Posting to the window never fails the caller.
        }
    }

    _check_dead_air(block);
    _check_input_rate(block.size());

    if (eas_decoder) {
        try {
            eas_decoder->process(block);
        } catch (const std::exception& e) {
            _fanout_error("SAME decoder error", e.what());
        }
    }

    if (tone_detector) {
        try {
            if (detector_resume_pending_.exchange(false)) {
                tone_detector->resume(6.0);
            }
            tone_detector->process(block);
        } catch (const std::exception& e) {
            _fanout_error("Tone detector error", e.what());
        }
    }

    // Every block, so that the recorder's pre-roll always holds the latest
    // audio; the recorder writes to a file only while one is open, which
    // the events above have already opened or closed for this block.
    try {
        recorder->write_audio(block);
        // A tone recording lasts its length of audio, however fast it comes.
        if (tone_recording) {
            const auto frames = static_cast<std::int64_t>(block.size());
            if (tone_samples_left_.fetch_sub(frames) <= frames) {
                _on_tone_length_reached();
            }
        }
    } catch (const recording::RecorderError& e) {
        if (const auto line = errors_.report("Recording failed, audio was not saved", e.what())) {
            _log_issue("Recording", *line);
        }
    } catch (const std::exception& e) {
        _fanout_error("Recorder error", e.what());
    }

    if (eas_recording || tone_recording) {
        router_->alert_audio(block);
    }

    if (const auto streamer = icecast_streamer.load(); streamer && streamer->is_connected()) {
        try {
            streamer->feed_audio(block);
        } catch (const std::exception& e) {
            _fanout_error("Icecast feed error", e.what());
        }
    }
}

void NWRRecorder::_check_dead_air(std::span<const float> block) {
    try {
        switch (dead_air_.process(block)) {
            case DeadAirMonitor::Event::silent:
                _report_silence();
                break;
            case DeadAirMonitor::Event::restored:
                // A block that ended a stall has told of the restoration already.
                if (!restored_reported_) {
                    logger().info(fmt::format("Audio input restored after {}",
                                              format_silence_duration(dead_air_.silent_for())));
                }
                silence_alarm_ = false;
                _publish_health();
                break;
            case DeadAirMonitor::Event::none:
                break;
        }
        if (watchdog_ != nullptr) {
            watchdog_->note_silence(dead_air_.current_silence());
        }
    } catch (const std::exception& e) {
        _fanout_error("Audio level check failed", e.what());
    }
}

void NWRRecorder::_fanout_error(const std::string& kind, const std::string& message) {
    if (const auto line = errors_.report(kind, message)) {
        logger().error(*line);
    }
}

void NWRRecorder::_flush_fanout_errors(bool all) {
    for (const auto& line : all ? errors_.flush_all() : errors_.flush()) {
        logger().error(line);
    }
}

void NWRRecorder::_report_silence() {
    const std::string message = "Audio input silent for 5 minutes - check the receiver";
    logger().warning(message);
    _log_issue("Audio", message);
    silence_alarm_ = true;
    _publish_health();
}

void NWRRecorder::_on_input_stalled(RunInput& run, std::chrono::milliseconds gone) {
    input_stalled_ = true;
    const std::string name = run.input->name();
    const std::string message =
        run.input->reopenable()
            ? fmt::format("Audio input stopped delivering audio (device: {}) - trying to reopen it",
                          name)
            : fmt::format(
                  "Audio input stopped delivering audio ({}) - no audio for {}; it cannot be "
                  "reopened, waiting for it to resume",
                  name, format_silence_duration(gone));
    _log_issue("Audio", message);
    if (gui != nullptr && gui->offers_update_vu_meter()) {
        try {
            WindowInterface* window = gui;
            gui->post([window] { window->update_vu_meter(0.0); });
        } catch (...) {
            // Posting to the window never fails the caller.
        }
    }
    _publish_health();
}

bool NWRRecorder::_reopen_input(RunInput& run) {
    std::lock_guard lock(run.input_mutex);
    if (!running || !run.watchdog->stalled()) {
        return false;
    }
    try {
        const int left_behind = run.input->streams_left_behind();
        run.input->stop();
        if (run.input->streams_left_behind() > left_behind) {
            _log_issue("Audio",
                       "The audio input's stream could not be closed (the sound system no "
                       "longer answers it); it is left behind, may keep a processor core busy "
                       "and is gone once Nimbuswatch is restarted");
        }
        run.input->start(*run.ring);
        logger().info(
            fmt::format("Audio input reopened (device: {}), waiting for audio", run.input->name()));
        return true;
    } catch (const std::exception& e) {
        const std::string message = fmt::format("Audio input cannot be reopened yet: {}", e.what());
        // Told once per stall; the attempts go on (at growing intervals).
        if (run.watchdog->reopen_attempts() == 1) {
            logger().warning(message);
        } else {
            logger().debug(message);
        }
        return false;
    }
}

void NWRRecorder::_on_input_restored(const InputWatchdog::StallEnd& end) {
    input_stalled_ = false;
    dead_air_.add_gap(end.gone, end.silence_alarmed);
    logger().info(fmt::format("Audio input restored after {}", format_silence_duration(end.gone)));
    restored_reported_ = true;
    _publish_health();
}

Health NWRRecorder::health() const {
    Health health;
    health.audio = input_stalled_   ? AudioHealth::no_input
                   : silence_alarm_ ? AudioHealth::silent
                                    : AudioHealth::ok;
    health.issues = issues();
    return health;
}

void NWRRecorder::_publish_health() {
    // Under the lock, so that two threads publish their changes in order.
    std::lock_guard lock(health_mutex_);
    Health now = health();
    if (now.audio == published_audio_) {
        return;
    }
    published_audio_ = now.audio;
    logger().info(fmt::format("Audio health: {}", audio_health_name(now.audio)));
    if (options_.on_health) {
        try {
            options_.on_health(now);
        } catch (const std::exception& e) {
            logger().error(fmt::format("Health report failed: {}", e.what()));
        }
    }
    if (gui != nullptr && gui->offers_update_health()) {
        try {
            WindowInterface* window = gui;
            gui->post([window, now] { window->update_health(now); });
        } catch (...) {
            // Posting to the window never fails the caller.
        }
    }
}

void NWRRecorder::_check_input_rate(std::size_t frames) {
    if (!rate_watch_) {
        return;
    }
    if (same_heard_.load()) {
        rate_watch_.reset();
        return;
    }
    if (const std::optional<std::string> warning = rate_watch_->process(frames)) {
        logger().warning(*warning);
        _log_issue("Audio", *warning);
    }
}

void NWRRecorder::_wake_loop() {
    { std::lock_guard lock(loop_mutex_); }
    loop_cv_.notify_all();
}

void NWRRecorder::_report_dropped(std::uint64_t dropped) {
    pending_dropped_ += dropped;
    if (pending_dropped_ == 0) {
        return;
    }
    const util::TimePoint now = clock_.now();
    if (last_drop_report_ && now - *last_drop_report_ < std::chrono::seconds(1)) {
        return;
    }
    logger().warning(
        fmt::format("Audio status: {} audio block{} dropped (processing fell behind the input)",
                    pending_dropped_, pending_dropped_ == 1 ? "" : "s"));
    pending_dropped_ = 0;
    last_drop_report_ = now;
}

void NWRRecorder::_fanout_loop(std::stop_token stop, audio::BlockRing& ring,
                               audio::AudioInput& input) {
    fanout_thread_id_ = std::this_thread::get_id();
    fanout_running_ = true;
    audio::Block block;
    block.samples.assign(ring.max_frames(), 0.0f);
    while (!stop.stop_requested()) {
        const bool got = ring.pop(block, std::chrono::milliseconds(20));
        try {
            _report_dropped(ring.take_dropped());
            _flush_fanout_errors(false);
        } catch (const std::exception& e) {
            _fanout_error("Audio status report failed", e.what());
        }
        if (got) {
            try {
                if (watchdog_ != nullptr) {
                    if (const auto end = watchdog_->block_arrived()) {
                        _on_input_restored(*end);
                    }
                }
                _audio_callback(block.view(), block.status);
            } catch (const std::exception& e) {
                _fanout_error("Error in audio processing", e.what());
            }
            restored_reported_ = false;
            continue;
        }
        // finished() before empty(): every block was pushed before the input
        // reported its end.
        if (input.finished() && ring.empty()) {
            {
                std::lock_guard lock(loop_mutex_);
                input_done_ = true;
            }
            loop_cv_.notify_all();
            break;
        }
    }
    try {
        _flush_fanout_errors(true);
    } catch (...) {
    }
    fanout_running_ = false;
}

void NWRRecorder::start(std::optional<int> device_id) {
    const std::optional<int> device = _begin_run(device_id);
    RunInput run;
    try {
        _open_input(run, device);
    } catch (const std::exception& e) {
        logger().error(fmt::format("Error in audio stream: {}", e.what()));
        run.end();
        watchdog_ = nullptr;
        stop();
        throw;
    }
    _announce_monitoring();
    const RunEnd how = _wait_for_end(run);
    _end_run(run, how);
}

std::optional<int> NWRRecorder::_begin_run(std::optional<int> device_id) {
    running = true;
    stop_done_ = false;
    {
        std::lock_guard lock(loop_mutex_);
        input_done_ = false;
    }
    if (uploader) {
        uploader->start();
    }
    if (retention) {
        retention->start();
    }
    if (const auto streamer = icecast_streamer.load()) {
        if (streamer->start()) {
            logger().info("Icecast live stream started");
            _post_icecast_status(true);
        } else if (pending_interrupt() == 0) {
            // (A start given up for a Ctrl+C is no problem of the stream.)
            _log_issue("Icecast",
                       "Failed to start Icecast stream - check FFmpeg and server settings");
        }
    }
    const std::optional<int> device = device_id ? device_id : config.audio_device;
    logger().info("Starting Nimbuswatch...");
    if (options_.input_description) {
        logger().info(fmt::format("Audio input: {}", *options_.input_description));
    } else {
        logger().info(fmt::format("Using audio device: {}",
                                  device ? std::to_string(*device) : std::string("default")));
    }
    return device;
}

void NWRRecorder::_open_input(RunInput& run, std::optional<int> device) {
    run.input = options_.input_factory(device);
    if (!run.input) {
        throw audio::AudioError("no audio input could be opened");
    }
    run.ring = std::make_unique<audio::BlockRing>(
        std::max<std::size_t>(options_.ring_capacity_blocks, 1),
        static_cast<std::size_t>(std::max(config.block_size, 1)));
    InputWatchdog::Hooks hooks;
    hooks.on_stalled = [this, &run](std::chrono::milliseconds gone) {
        _on_input_stalled(run, gone);
    };
    if (run.input->reopenable()) {
        hooks.reopen = [this, &run] { return _reopen_input(run); };
    }
    hooks.on_silent = [this] { _report_silence(); };
    run.watchdog = std::make_unique<InputWatchdog>(clock_, options_.watchdog, std::move(hooks));
    watchdog_ = run.watchdog.get();
    run.fanout = std::jthread([this, ring = run.ring.get(), input = run.input.get()](
                                  std::stop_token stop) { _fanout_loop(stop, *ring, *input); });
    run.input->start(*run.ring);
    run.watchdog->start();
}

void NWRRecorder::_announce_monitoring() {
    logger().info("Nimbuswatch is now monitoring...");
    logger().info("Press Ctrl+C to stop");
    if (options_.out != nullptr) {
        const std::string banner = banner_text(config.eas_enabled, config.tone_enabled);
        (void)std::fwrite(banner.data(), 1, banner.size(), options_.out);
        (void)std::fflush(options_.out);
    }
}

NWRRecorder::RunEnd NWRRecorder::_wait_for_end(RunInput& run) {
    std::unique_lock lock(loop_mutex_);
    while (running) {
        if (const int signo = pending_interrupt(); signo != 0) {
            clear_interrupt();
            lock.unlock();
            logger().info(signo == SIGTERM ? "Termination signal received"
                                           : "Keyboard interrupt received");
            return {};
        }
        if (input_done_) {
            lock.unlock();
            RunEnd how{.input_ended = true, .input_failure = run.input->failure()};
            if (how.input_failure) {
                logger().error(fmt::format("Error in audio stream: {}", *how.input_failure));
            } else {
                logger().info("End of audio input reached");
            }
            return how;
        }
        loop_cv_.wait_for(lock, std::chrono::milliseconds(100),
                          [&] { return !running || input_done_; });
    }
    return {};
}

void NWRRecorder::_end_run(RunInput& run, const RunEnd& how) {
    run.end();
    watchdog_ = nullptr;
    if (how.input_ended && eas_decoder) {
        // The decoder may still hold the last seconds of a file (its final
        // bursts): let it finish them before the run closes its recording.
        try {
            eas_decoder->finish();
        } catch (const std::exception& e) {
            logger().error(fmt::format("SAME decoder error: {}", e.what()));
        }
    }
    stop();
    // The run is over (a coordinator is not restarted): the samedec child
    // need not outlive it until the coordinator is destroyed.
    if (eas_decoder) {
        try {
            eas_decoder->stop();
        } catch (const std::exception& e) {
            logger().error(fmt::format("Error stopping the SAME decoder: {}", e.what()));
        }
    }
    if (how.input_failure) {
        throw audio::AudioError(*how.input_failure);
    }
}

void NWRRecorder::_close_open_recordings() {
    TransitionScope scope(*this);
    if (eas_recording) {
        _stop_eas_recording();
    }
    if (tone_recording) {
        _stop_tone_recording();
    }
}

void NWRRecorder::stop() {
    running = false;
    _wake_loop();
    if (stop_done_.exchange(true)) {
        // Stopped already: only a recording the fan-out opened after that
        // (its last blocks) is still closed.
        _close_open_recordings();
        return;
    }
    logger().info("Stopping Nimbuswatch...");
    _close_open_recordings();
    router_->stop();
    if (retention) {
        retention->stop();
    }
    if (uploader) {
        try {
            uploader->stop();
            logger().info("Recording uploader stopped");
        } catch (const std::exception& e) {
            logger().error(fmt::format("Error stopping uploader: {}", e.what()));
        }
    }
    if (const auto streamer = icecast_streamer.load()) {
        try {
            logger().info("Stopping Icecast stream...");
            streamer->stop();
            logger().info("Icecast live stream stopped");
            _post_icecast_status(false);
        } catch (const std::exception& e) {
            logger().error(fmt::format("Error stopping Icecast streamer: {}", e.what()));
            if (streamer->has_process()) {
                try {
                    streamer->_stop_ffmpeg();
                } catch (...) {
                }
            }
        }
    }
    logger().info("Nimbuswatch stopped");
}

void NWRRecorder::list_audio_devices() {
    const std::string text = format_device_list(audio::list_devices());
    if (options_.out != nullptr) {
        (void)std::fwrite(text.data(), 1, text.size(), options_.out);
        (void)std::fflush(options_.out);
    }
}

void check_sample_rate(int sample_rate) {
    if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
        throw std::invalid_argument(fmt::format(
            "Sample rate {} Hz is not supported: use a rate from {} to {} Hz (for example "
            "-r 22050 or sample_rate = 48000)",
            sample_rate, kMinSampleRate, kMaxSampleRate));
    }
}

std::string banner_text(bool eas_enabled, bool tone_enabled) {
    std::string t = "\n" + util::kRule60 + "\n";
    t += "NIMBUSWATCH - Monitoring Active\n";
    t += util::kRule60 + "\n";
    t += "Listening for:\n";
    if (eas_enabled) {
        t += "  - EAS SAME headers (ZCZC...NNNN)\n";
    }
    if (tone_enabled) {
        t += "  - 1050Hz attention tones (>4 seconds)\n";
    }
    t += "\n";
    t += "Press Ctrl+C to stop monitoring\n";
    t += util::kRule60 + "\n";
    t += "\n";
    return t;
}

std::string format_device_list(const audio::DeviceList& devices) {
    std::string t = "\n" + util::kRule60 + "\n";
    t += "Available Audio Input Devices\n";
    t += util::kRule60 + "\n";
    bool any = false;
    for (const auto& device : devices.devices) {
        if (device.max_input_channels <= 0) {
            continue;
        }
        any = true;
        t += fmt::format("  [{}] {}{}\n", device.index, device.name,
                         device.index == devices.default_input ? " (DEFAULT)" : "");
        t += fmt::format("      Channels: {}, Sample Rate: {}\n", device.max_input_channels,
                         util::format_float(device.default_samplerate));
    }
    if (!any) {
        t += "  No audio input device was found. Check that the receiver's\n"
             "  sound card or USB audio adapter is plugged in and listed by\n"
             "  \"arecord -l\", that this user may record from it (group\n"
             "  \"audio\"), and that the sound server (PulseAudio or\n"
             "  PipeWire), if one is used, runs for this user. A receiver\n"
             "  piped in (rtl_fm ... | nimbuswatch --input - -r 22050) or a\n"
             "  recording (--input FILE) needs no sound card.\n";
    }
    t += util::kRule60 + "\n";
    t += "\n";
    return t;
}

}  // namespace nimbuswatch::monitor
