#pragma once
// Fakes for the coordinator's edges: the window, the audio input, the SAME
// decoder stage and the uploader; plus a coordinator fixture.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_input.h"
#include "config/config.h"
#include "detection/eas_header.h"
#include "monitor/nwr_recorder.h"
#include "monitor/program_log.h"
#include "monitor/window_interface.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace nimbuswatch::monitor::testing {

// Runs posted functions at once, on the posting thread; records every call.
class FakeWindow : public WindowInterface {
  public:
    using State = std::pair<std::string, std::optional<std::string>>;

    void post(std::function<void()> fn) override { fn(); }
    bool offers_update_vu_meter() const override { return true; }
    bool offers_add_issue() const override { return true; }
    bool offers_update_icecast_status() const override { return true; }
    bool offers_alerts() const override { return true; }

    void alert_started(const routing::Alert& alert) override {
        std::lock_guard lock(mutex_);
        alerts_started_.push_back(alert);
    }
    void alert_saved(const routing::Alert& alert) override {
        std::lock_guard lock(mutex_);
        alerts_saved_.push_back(alert);
    }
    std::vector<routing::Alert> alerts_started() const {
        std::lock_guard lock(mutex_);
        return alerts_started_;
    }
    std::vector<routing::Alert> alerts_saved() const {
        std::lock_guard lock(mutex_);
        return alerts_saved_;
    }

    void update_vu_meter(double level) override {
        std::lock_guard lock(mutex_);
        levels_.push_back(level);
    }
    void add_issue(const std::string& category, const std::string& message) override {
        std::lock_guard lock(mutex_);
        issues_.emplace_back(category, message);
    }
    void set_standing_issue(const std::string& key, const std::string& category,
                            const std::string& message) override {
        std::lock_guard lock(mutex_);
        standing_.push_back({key, category, message});
    }
    std::vector<std::vector<std::string>> standing_issues() const {
        std::lock_guard lock(mutex_);
        return standing_;
    }
    void update_icecast_status(bool connected) override {
        std::lock_guard lock(mutex_);
        icecast_.push_back(connected);
    }
    std::vector<bool> icecast_states() const {
        std::lock_guard lock(mutex_);
        return icecast_;
    }
    void set_recording_state(const std::string& state,
                             const std::optional<std::string>& event_code) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            states_.emplace_back(state, event_code);
            hook = on_state;
        }
        if (hook) {
            hook(state);
        }
    }

    std::vector<State> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::vector<double> levels() const {
        std::lock_guard lock(mutex_);
        return levels_;
    }
    std::vector<std::pair<std::string, std::string>> issues() const {
        std::lock_guard lock(mutex_);
        return issues_;
    }

    // Called inside set_recording_state, on the coordinator's thread.
    std::function<void(const std::string& state)> on_state;

  private:
    mutable std::mutex mutex_;
    std::vector<State> states_;
    std::vector<double> levels_;
    std::vector<std::pair<std::string, std::string>> issues_;
    std::vector<std::vector<std::string>> standing_;
    std::vector<bool> icecast_;
    std::vector<routing::Alert> alerts_started_;
    std::vector<routing::Alert> alerts_saved_;
};

// Delivers prepared blocks on its own thread, then reports the end (or,
// when endless, keeps the input open until stopped).
class FakeInput : public audio::AudioInput {
  public:
    struct Item {
        std::vector<float> samples;
        std::uint32_t status = 0;
    };

    explicit FakeInput(std::vector<Item> items, bool endless = false, bool use_try_push = false)
        : items_(std::move(items)), endless_(endless), use_try_push_(use_try_push) {}
    ~FakeInput() override { stop(); }

    void start(audio::BlockRing& ring) override {
        if (fail_with) {
            throw audio::AudioError(*fail_with);
        }
        thread_ = std::jthread([this, &ring](std::stop_token stop) {
            for (const auto& item : items_) {
                if (use_try_push_) {
                    ring.try_push(item.samples, item.status);
                } else if (!ring.push_wait(item.samples, stop, item.status)) {
                    return;
                }
            }
            if (after_push) {
                after_push();
            }
            if (!endless_) {
                finished_ = true;
            }
        });
    }
    void stop() override {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }
    bool finished() const override { return finished_.load(); }
    std::optional<std::string> failure() const override {
        return finished_.load() ? end_failure : std::nullopt;
    }
    std::string name() const override { return "test input"; }

    std::optional<std::string> fail_with;
    // Reported through failure() once the items have been delivered.
    std::optional<std::string> end_failure;
    std::function<void()> after_push;

  private:
    std::vector<Item> items_;
    bool endless_;
    bool use_try_push_;
    std::atomic<bool> finished_{false};
    std::jthread thread_;
};

// Fires scripted events while processing the block with the given index.
class FakeDecoderStage : public SameDecoderStage {
  public:
    using Event = std::pair<std::string, detection::EasEventData>;

    FakeDecoderStage(detection::EasEventCallback callback, std::map<int, std::vector<Event>> script,
                     std::function<void(int)> on_block = {})
        : callback_(std::move(callback)),
          script_(std::move(script)),
          on_block_(std::move(on_block)) {}

    void process(std::span<const float> /*block*/) override {
        if (on_block_) {
            on_block_(index_);
        }
        if (auto it = script_.find(index_); it != script_.end()) {
            for (const auto& [event, data] : it->second) {
                callback_(event, data);
            }
        }
        ++index_;
    }

  private:
    detection::EasEventCallback callback_;
    std::map<int, std::vector<Event>> script_;
    std::function<void(int)> on_block_;
    int index_ = 0;
};

class FakeUploader : public RecordingUploadQueue {
  public:
    struct Upload {
        std::string path;
        bool delete_after;
        bool done = false;
    };
    void start() override {}
    void stop() override {}
    void queue_upload(const std::string& path, bool delete_after) override {
        std::lock_guard lock(mutex_);
        uploads_.push_back({path, delete_after});
    }
    // Every queued file counts as waiting until the test says it is done.
    bool is_queued(const std::string& path) const override {
        std::lock_guard lock(mutex_);
        return std::any_of(uploads_.begin(), uploads_.end(),
                           [&](const Upload& u) { return u.path == path && !u.done; });
    }
    void mark_done(const std::string& path) {
        std::lock_guard lock(mutex_);
        for (Upload& u : uploads_) {
            u.done = u.done || u.path == path;
        }
    }
    void set_error_callback(std::function<void(const std::string&)> callback) override {
        error_callback = std::move(callback);
    }
    void set_waiting_callback(std::function<void(const std::string&)> callback) override {
        waiting_callback = std::move(callback);
    }
    std::vector<Upload> uploads() const {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::function<void(const std::string&)> error_callback;
    std::function<void(const std::string&)> waiting_callback;

  private:
    mutable std::mutex mutex_;
    std::vector<Upload> uploads_;
};

inline detection::EASHeader make_header(const std::string& event_code, bool is_first = true,
                                        int burst = 1, bool expired = false) {
    detection::EASHeader h;
    h.raw = "ZCZC-WXR-" + event_code + "-029077-029043+0030-1051700-KXXX/NWS-";
    h.originator = "WXR";
    h.event_code = event_code;
    h.locations = {"029077", "029043"};
    h.duration = "30 minutes";
    h.duration_minutes = 30;
    h.timestamp = "Day 105, 17:00 UTC";
    h.issuer = "KXXX/NWS-";
    h.is_first = is_first;
    h.burst_num = burst;
    h.is_expired = expired;
    return h;
}

// Everything written to a stream so far.
inline std::string read_stream(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) {
        text.append(buf, n);
    }
    return text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

// Waits (bounded in real time, as a safety net only) until `done` holds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A coordinator on a manual clock in a temporary output directory, both
// detectors off by default, console output captured in a temporary file.
class CoordinatorTest : public ::testing::Test {
  protected:
    CoordinatorTest() {
        setenv("TZ", "UTC", 1);
        tzset();
        config.output_dir = (dir / "out").string();
        config.eas_enabled = false;
        config.tone_enabled = false;
        config.pre_buffer_seconds = 0.0;
        console = std::tmpfile();
        out = std::tmpfile();
    }
    ~CoordinatorTest() override {
        if (recorder) {
            recorder->wait_for_discord_posts();
        }
        recorder.reset();
        // The program log outlives coordinators; detach the streams closed here.
        ProgramLog::instance().replace_outputs(util::SystemClock::instance(), {});
        std::fclose(console);
        std::fclose(out);
    }

    NWRRecorderOptions options() {
        NWRRecorderOptions o;
        o.clock = &clock;
        o.console = console;
        o.out = out;
        o.discord_send = [this](const std::vector<std::string>& urls, const std::string& name,
                                const std::string& url, const std::string& icon,
                                const detection::EASHeader& header) {
            std::lock_guard lock(discord_mutex);
            discord_calls.push_back({urls, name, url, icon, header.event_code});
            if (discord_throw) {
                throw std::runtime_error(*discord_throw);
            }
            return discord_result;
        };
        o.icecast_options.ffmpeg_candidates = ffmpeg_candidates;
        o.icecast_options.reconnect_delay = util::Seconds(0.05);
        // Long enough for a refused ffmpeg to have ended on a busy machine.
        o.icecast_options.start_check = util::Seconds(1.5);
        o.icecast_options.clock = &util::SystemClock::instance();
        o.uploader_factory = [this](const config::Config&) {
            auto up = std::make_unique<FakeUploader>();
            uploader = up.get();
            return up;
        };
        return o;
    }

    // Where the Icecast streamer looks for ffmpeg: nowhere unless a test says so.
    std::optional<std::vector<std::string>> ffmpeg_candidates =
        std::vector<std::string>{"/nonexistent/ffmpeg"};

    NWRRecorder& build(WindowInterface* window = nullptr) {
        recorder = std::make_unique<NWRRecorder>(config, window, options());
        return *recorder;
    }

    std::filesystem::path out_dir() const { return config.output_dir; }
    std::string program_log() const {
        return test::read_file(program_log_path(out_dir(), clock.now()));
    }
    std::vector<std::string> program_log_lines() const { return lines_of(program_log()); }
    // Messages of the file log (text after "NWRRecorder: "), with the level.
    std::vector<std::string> messages() const {
        std::vector<std::string> out_lines;
        for (const auto& line : program_log_lines()) {
            const auto level_start = line.find(" [");
            const auto marker = line.find("NWRRecorder: ");
            if (level_start == std::string::npos || marker == std::string::npos) {
                continue;
            }
            const auto level_end = line.find(']', level_start);
            out_lines.push_back(line.substr(level_start + 2, level_end - level_start - 2) + " " +
                                line.substr(marker + 13));
        }
        return out_lines;
    }
    std::size_t count_message(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& m : messages()) {
            n += m == message ? 1 : 0;
        }
        return n;
    }
    std::vector<std::filesystem::path> files_in(const std::filesystem::path& where,
                                                const std::string& extension) const {
        std::vector<std::filesystem::path> found;
        if (!std::filesystem::exists(where)) {
            return found;
        }
        for (const auto& entry : std::filesystem::directory_iterator(where)) {
            const std::string name = entry.path().filename().string();
            if (name.size() >= extension.size() &&
                name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
                found.push_back(entry.path());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    struct DiscordCall {
        std::vector<std::string> urls;
        std::string station_name;
        std::string station_url;
        std::string station_icon;
        std::string event_code;
    };

    test::TempDir dir;
    util::ManualClock clock;  // 2023-11-14 22:13:20 UTC
    config::Config config;
    std::FILE* console = nullptr;
    std::FILE* out = nullptr;
    std::mutex discord_mutex;
    std::vector<DiscordCall> discord_calls;
    bool discord_result = true;
    std::optional<std::string> discord_throw;
    FakeUploader* uploader = nullptr;
    std::unique_ptr<NWRRecorder> recorder;
};

}  // namespace nimbuswatch::monitor::testing
