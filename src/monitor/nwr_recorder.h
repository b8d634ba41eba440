#pragma once
// NWRRecorder: the monitoring coordinator of one monitoring run.
//
// Builds the components the settings enable (SAME decoder bridge, tone
// detector, recorder), sets up the program log, opens the audio input and
// runs the fan-out of every block on one fan-out thread ("the audio
// thread"), turns decoder and tone events into recordings and alert files,
// keeps the issue list and stops everything again. Never restarted: each run
// builds a new coordinator. Everything that acts on an alert (Discord, the
// alert speaker, the uploader) is an output of its alert router: the
// coordinator builds one `routing::Alert` when an alert starts and when its
// files are saved, and the router hands it on.
//
// Threads: start() blocks on its caller's thread (the 0.1 s loop) and runs
// the fan-out thread and the input watchdog's thread (which reports a
// stalled input, reopens a sound card and raises the dead-air alarm while
// nothing arrives); the decoder and tone events arrive on the fan-out
// thread, which also closes a tone recording once it holds its length of
// audio; stop() may come from any thread. The Icecast streamer is started
// by start() on its caller's thread before the input opens, fed from the
// fan-out thread (which never waits on it), and stopped by stop();
// _init_icecast_streamer may run on the window's thread. Every recording
// transition runs under _recording_lock, taken once at each entry point
// (_on_eas_event, _on_tone_detected, the tone length's end, stop); the
// helpers below them expect it held.
//
// Time: whatever describes the audio (tone lengths, hold-off, pre-roll, a
// tone recording's length, the dead-air alarm) is counted in samples of the
// input, so a file or a pipe read faster than real time is treated as a
// sound card would be; the clock serves what happens outside the audio
// (file names and log times, the input watchdog, network waits).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/alert_audio_player.h"
#include "audio/audio_input.h"
#include "audio/block_ring.h"
#include "config/config.h"
#include "detection/eas_decoder.h"
#include "detection/eas_header.h"
#include "detection/tone_detector.h"
#include "distribution/icecast_streamer.h"
#include "monitor/dead_air_monitor.h"
#include "monitor/discord_output.h"
#include "monitor/error_throttle.h"
#include "monitor/health.h"
#include "monitor/input_watchdog.h"
#include "monitor/raw_rate_watch.h"
#include "monitor/window_interface.h"
#include "recording/audio_recorder.h"
#include "recording/recording_retention.h"
#include "routing/alert.h"
#include "routing/alert_router.h"
#include "util/clock.h"
#include "util/shared_slot.h"

namespace nimbuswatch::monitor {

// The fan-out's view of the SAME decoder bridge: process() writes a block
// and delivers the decoded events through the callback it was built with.
// Both run on the fan-out thread; stop() ends the decoder (its child) once
// the fan-out has ended.
class SameDecoderStage {
  public:
    virtual ~SameDecoderStage() = default;
    virtual void process(std::span<const float> block) = 0;
    // At the end of a finite input: delivers the events of the audio the
    // decoder still holds (after the fan-out has ended, on the caller's thread).
    virtual void finish() {}
    virtual void stop() {}
};

// The recording uploader's queue as the alert handling uses it. The
// coordinator owns it; queue_upload is called from the thread that closes a
// recording, start from the thread that runs start(), stop from any thread
// that stops monitoring.
class RecordingUploadQueue {
  public:
    virtual ~RecordingUploadQueue() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void queue_upload(const std::string& path, bool delete_after) = 0;
    // True while `path` waits for its upload or is being uploaded (the
    // recording retention's thread asks).
    virtual bool is_queued(const std::string& path) const = 0;
    // Receives each upload failure's message (on the uploader's thread).
    virtual void set_error_callback(std::function<void(const std::string&)> callback) = 0;
    // Receives "N uploads waiting (...)" while files wait for a retry, and ""
    // once none does (on the uploader's thread).
    virtual void set_waiting_callback(std::function<void(const std::string&)> /*callback*/) {}
};

struct NWRRecorderOptions {
    // Time source of the program log, file names and the input watchdog
    // (default: the system clock). Must outlive the coordinator.
    util::Clock* clock = nullptr;
    // Opens the audio input (default: the PortAudio input stream).
    std::function<std::unique_ptr<audio::AudioInput>(std::optional<int> device)> input_factory;
    // Options of the default SAME decoder bridge (its clock defaults to `clock`).
    detection::EASDecoderOptions decoder_options;
    // Builds the SAME decoder stage when eas_enabled (default: EASDecoder).
    std::function<std::unique_ptr<SameDecoderStage>(int sample_rate,
                                                    detection::EasEventCallback callback)>
        decoder_factory;
    // Builds the uploader for upload_mode "remote" / "both" (default: the
    // SFTP/FTP RecordingUploader).
    std::function<std::unique_ptr<RecordingUploadQueue>(const config::Config&)> uploader_factory;
    // Sends a Discord post (default: DiscordWebhookSender::send_eas_alert).
    DiscordSendFn discord_send;
    // Console output of the program log (standard error) and the stream of
    // the banner and the device list (standard output).
    std::FILE* console = stderr;
    std::FILE* out = stdout;
    // What the input factory opens, for the start message ("file alert.wav",
    // "standard input"); none: a sound card, named by its device index.
    std::optional<std::string> input_description;
    // Options of the Icecast streamer (its search list, waits, clock); the
    // coordinator sets the state callback itself.
    distribution::IcecastStreamerOptions icecast_options;
    // Blocks the ring between the input and the fan-out thread holds.
    std::size_t ring_capacity_blocks = 64;
    // What loading the settings refused (config::load_config's problems);
    // each is logged as an ERROR once the program log is set up.
    std::vector<std::string> settings_problems;
    // Raw input (standard input): warn when it arrives at another rate than
    // the sample rate (RawRateWatch).
    bool watch_input_rate = false;
    // When the input counts as stalled and how it is reopened (on `clock`).
    InputWatchdog::Options watchdog;
    // Called with the new value whenever the audio health changes (on the
    // thread that noticed: the fan-out or the watchdog's).
    std::function<void(const Health&)> on_health;
};

// The key of the standing "N uploads waiting" issue.
inline constexpr const char* kUploadsWaitingIssue = "uploads-waiting";

class NWRRecorder {
  public:
    // Throws when the sample rate is outside kMinSampleRate..kMaxSampleRate
    // (before anything is set up), or when the program log, the SAME decoder
    // bridge or the recorder cannot be set up (the message says what and where).
    explicit NWRRecorder(config::Config& config, WindowInterface* gui = nullptr,
                         NWRRecorderOptions options = {});
    ~NWRRecorder();

    NWRRecorder(const NWRRecorder&) = delete;
    NWRRecorder& operator=(const NWRRecorder&) = delete;

    // Runs monitoring until stop(), an interrupt request or the end of a
    // finite input, then stops (once). Rethrows a failure to open the input; throws
    // audio::AudioError (after an orderly stop) when a finite input could
    // not be read to its end.
    void start(std::optional<int> device_id = std::nullopt);
    // Ends monitoring; safe to call more than once and from any thread. The
    // first call of a run logs "Stopping Nimbuswatch..." / "Nimbuswatch
    // stopped" and stops the uploader; a later one only closes a recording
    // still open.
    void stop();
    void list_audio_devices();

    // (Re)creates the Icecast streamer from the settings; true when it is ready.
    bool _init_icecast_streamer();
    // Any thread.
    void _log_issue(const std::string& category, const std::string& message);
    // The fan-out of one block (fan-out thread).
    void _audio_callback(std::span<const float> block, std::uint32_t status);

    // Alert event handling: entry points (each takes _recording_lock).
    void _on_eas_event(const std::string& event, const detection::EasEventData& data);
    void _on_tone_detected(double duration_seconds);

    // Snapshot of the issue list.
    std::vector<IssueEntry> issues() const;
    // The monitor's health now (any thread).
    Health health() const;
    // Blocks until every Discord post started so far has finished (tests,
    // orderly shutdown).
    void wait_for_discord_posts();
    // The same, for at most `limit` and only while give_up() (polled every
    // 50 ms) is false; true when every post has finished.
    bool wait_for_discord_posts(std::chrono::milliseconds limit,
                                const std::function<bool()>& give_up = {});

    config::Config& config;
    WindowInterface* gui;
    std::atomic<bool> running{false};
    std::unique_ptr<SameDecoderStage> eas_decoder;
    std::unique_ptr<detection::ToneDetector> tone_detector;
    std::unique_ptr<recording::AudioRecorder> recorder;
    // Written under _recording_lock; read without it by the fan-out.
    std::atomic<bool> eas_recording{false};
    std::atomic<bool> tone_recording{false};
    std::optional<detection::EASHeader> current_eas_header;
    std::vector<std::string> raw_headers;
    int eom_count = 0;
    std::mutex _recording_lock;
    std::set<std::string> test_event_codes;
    std::unique_ptr<RecordingUploadQueue> uploader;
    // Deletes old recordings once an hour when a retention limit is set.
    std::unique_ptr<recording::RecordingRetention> retention;
    // Built for every run; plays only when alert_audio_enabled. Its
    // operations never wait, so the alert handling calls them on the
    // fan-out thread.
    std::unique_ptr<audio::AlertAudioPlayer> alert_audio;
    // The live stream, or none. Replaced only by _init_icecast_streamer (the
    // window's Connect); the fan-out takes its own reference for each block.
    util::SharedSlot<distribution::IcecastStreamer> icecast_streamer;

  private:
    struct Shared;
    class TransitionScope;
    struct RunInput;
    // How the wait of a run ended: by stop()/an interrupt, or by the end of a
    // finite input (with the reason when it broke off).
    struct RunEnd {
        bool input_ended = false;
        std::optional<std::string> input_failure;
    };

    // The steps of start().
    std::optional<int> _begin_run(std::optional<int> device_id);
    void _open_input(RunInput& run, std::optional<int> device);
    void _announce_monitoring();
    RunEnd _wait_for_end(RunInput& run);
    void _end_run(RunInput& run, const RunEnd& how);
    void _close_open_recordings();

    // Recording control; the caller holds _recording_lock.
    void _handle_header(const detection::EASHeader& header);
    void _handle_eom();
    void _start_eas_recording(const detection::EASHeader& header);
    void _stop_eas_recording();
    void _start_tone_recording();
    void _stop_tone_recording();
    // The fan-out has written the tone recording's length of audio.
    void _on_tone_length_reached();
    std::optional<std::filesystem::path> _close_recorder();
    void _set_state(const std::string& state, const std::optional<std::string>& event_code);
    // The record of the alert that opens as `base_name` (header: none for a tone).
    routing::Alert _new_alert(const std::string& base_name,
                              const detection::EASHeader* header) const;
    // The current alert's record with its saved files.
    routing::Alert _saved_alert(const std::filesystem::path& wav_path) const;
    void _build_outputs();

    // Alert record files.
    void _create_eas_log(const std::string& base_name, const detection::EASHeader& header,
                         const std::optional<std::string>& not_saved_reason);
    void _create_tone_log(const std::string& base_name);
    void _create_raw_same_log(const std::optional<std::filesystem::path>& wav_path,
                              const std::vector<std::string>& headers, int eoms);

    void _fanout_loop(std::stop_token stop, audio::BlockRing& ring, audio::AudioInput& input);
    void _report_dropped(std::uint64_t dropped);
    // Dead-air alarm: fan-out thread.
    void _check_dead_air(std::span<const float> block);
    // Raw input's arrival rate: fan-out thread.
    void _check_input_rate(std::size_t frames);
    void _report_silence();
    // A failure inside the fan-out, told at most once a second per kind.
    void _fanout_error(const std::string& kind, const std::string& message);
    void _flush_fanout_errors(bool all);
    // The input watchdog's hooks (its thread) and the end of a stall (fan-out).
    void _on_input_stalled(RunInput& run, std::chrono::milliseconds gone);
    bool _reopen_input(RunInput& run);
    void _on_input_restored(const InputWatchdog::StallEnd& end);
    void _publish_health();
    void _wake_loop();
    void _resume_tone_detector();
    void _post_icecast_status(bool connected);

    util::Clock& clock_;
    NWRRecorderOptions options_;
    std::shared_ptr<Shared> shared_;
    // Audio samples the open tone recording still takes before it closes
    // (set when it opens; counted down by the fan-out).
    std::atomic<std::int64_t> tone_samples_left_{0};
    // The tone detector belongs to the fan-out thread; a resume requested
    // from another thread while it runs is applied there before the next block.
    std::atomic<bool> fanout_running_{false};
    std::atomic<std::thread::id> fanout_thread_id_{};
    std::atomic<bool> detector_resume_pending_{false};
    // upload_mode "remote" in any letter case: uploaded files are deleted.
    bool upload_delete_after_ = false;
    // Set by the first stop() of a run.
    std::atomic<bool> stop_done_{false};

    std::mutex loop_mutex_;
    std::condition_variable loop_cv_;
    bool input_done_ = false;
    std::uint64_t pending_dropped_ = 0;
    std::optional<util::TimePoint> last_drop_report_;
    // Fan-out thread only.
    DeadAirMonitor dead_air_;
    std::optional<RawRateWatch> rate_watch_;
    // A SAME header was decoded: the input's rate is evidently right.
    std::atomic<bool> same_heard_{false};
    ErrorThrottle errors_;
    // The watchdog of the running input, for the fan-out (set before the
    // fan-out thread starts, cleared after it has ended).
    InputWatchdog* watchdog_ = nullptr;
    // A restoration already reported for this block (fan-out thread).
    bool restored_reported_ = false;

    // What the audio health is made of, and the value published last.
    std::atomic<bool> input_stalled_{false};
    std::atomic<bool> silence_alarm_{false};
    mutable std::mutex health_mutex_;
    AudioHealth published_audio_ = AudioHealth::ok;

    std::string receiver_id_;
    // The open recording's alert (under _recording_lock).
    routing::Alert current_alert_;
    // Declared after the components its outputs use, so it goes first.
    std::unique_ptr<routing::AlertRouter> router_;
    DiscordOutput* discord_ = nullptr;
};

// The file in the output directory that keeps the headers acted on, so that a
// repeat is recognised across a restart.
inline constexpr const char* kRepeatFileName = "notified_alerts.json";

// The sample rates a monitoring run takes: every rate a sound card offers.
inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 192000;
// Throws std::invalid_argument naming the accepted range for any other rate.
void check_sample_rate(int sample_rate);

// Pure helpers, exposed for the window and for tests.
std::vector<std::string> split_webhook_urls(const std::string& webhook_url);
// icecast_url when not empty, else station_url.
std::string discord_station_url(const config::Config& config);
std::string banner_text(bool eas_enabled, bool tone_enabled);
std::string format_device_list(const audio::DeviceList& devices);
// "['029077', '029043']", "[]" for none.
std::string format_locations(const std::vector<std::string>& locations);
// "EAS_<code or UNK>_<YYYYmmdd_HHMMSS>" / "TONE_1050Hz_<...>" (local time).
std::string eas_recording_name(const std::string& event_code, util::TimePoint when);
std::string tone_recording_name(util::TimePoint when);

}  // namespace nimbuswatch::monitor
