#include "distribution/icecast_streamer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/paths.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace nimbuswatch::distribution {

namespace {

constexpr const char* kMask = "****";
constexpr auto kQueueWait = std::chrono::milliseconds(1000);
constexpr auto kWriterJoinWait = std::chrono::seconds(2);
constexpr auto kErrorOutputWait = std::chrono::milliseconds(500);
constexpr const char* kRefusedLogin = "authentication refused by the server";

std::string seconds_text(util::Seconds value) {
    return fmt::format("{}", value.count());
}

std::string executable_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

bool runs_installed() {
#ifdef NIMBUSWATCH_INSTALLED_DIR
    std::error_code ec;
    return std::filesystem::equivalent(util::program_dir(), NIMBUSWATCH_INSTALLED_DIR, ec);
#else
    return false;
#endif
}

std::string current_dir() {
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        return;
    }
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::string trim_trailing(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t')) {
        text.pop_back();
    }
    return text;
}

util::TimePoint::duration to_clock(util::Seconds s) {
    return std::chrono::duration_cast<util::TimePoint::duration>(s);
}

template <typename Sample>
void feed(PcmBlockQueue& queue, const std::atomic<bool>& running, std::span<const Sample> samples) {
    if (running.load(std::memory_order_relaxed) && !samples.empty()) {
        (void)queue.push_samples(samples);
    }
}

}  // namespace

// One start()..stop(): its stop token and the writer's end.
struct IcecastStreamer::Run {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable cv;
    bool writer_done = false;

    bool stopping() const { return stop.stop_requested(); }
    void finish() {
        {
            std::lock_guard lock(mutex);
            writer_done = true;
        }
        cv.notify_all();
    }
    bool wait_finished(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return writer_done; });
    }
};

IcecastStreamer::IcecastStreamer(std::string host, int port, std::string mount,
                                 std::string username, std::string password, int sample_rate,
                                 int /*channels: the blocks are always mono*/, int bitrate,
                                 std::string stream_name, std::string stream_description,
                                 std::string stream_genre, std::string stream_url,
                                 IcecastLogCallback log_callback, IcecastStreamerOptions options)
    : host_(std::move(host)),
      port_(port),
      mount_(normalize_icecast_mount(mount)),
      username_(normalize_icecast_username(username)),
      password_(std::move(password)),
      sample_rate_(sample_rate),
      bitrate_(bitrate),
      stream_name_(std::move(stream_name)),
      stream_description_(std::move(stream_description)),
      stream_genre_(std::move(stream_genre)),
      stream_url_(std::move(stream_url)),
      log_callback_(std::move(log_callback)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : util::SystemClock::instance()),
      live_child_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    if (options_.debug) {
        debug_ = *options_.debug;
    } else {
        const char* env = std::getenv("NIMBUSWATCH_DEBUG");
        debug_ = env != nullptr && std::string_view(env) == "1";
    }
    locate_ffmpeg();
}

IcecastStreamer::~IcecastStreamer() {
    try {
        stop();
    } catch (...) {
    }
    std::lock_guard lock(start_lock_);
    if (writer_.joinable()) {
        writer_.join();
    }
    std::lock_guard child_lock(child_mutex_);
    child_.reset();
    connection_.reset();
}

void IcecastStreamer::log(const std::string& message) const {
    const std::string line = masked("[Icecast] " + message);
    try {
        if (log_callback_) {
            log_callback_(line);
        } else {
            const std::string text = line + "\n";
            (void)std::fwrite(text.data(), 1, text.size(), stdout);
            (void)std::fflush(stdout);
        }
    } catch (...) {
        // Reporting never fails the streamer.
    }
}

std::string IcecastStreamer::masked(std::string text) const {
    replace_all(text, password_, kMask);
    return text;
}

std::string IcecastStreamer::target() const {
    return fmt::format("{}:{}{}", host_, port_, mount_);
}

void IcecastStreamer::locate_ffmpeg() {
    std::vector<std::string> candidates;
    if (options_.ffmpeg_candidates) {
        candidates = *options_.ffmpeg_candidates;
    } else {
        // The program's own directory holds its code and data files too, so
        // the first two places of the search are one here; the program name
        // has no ".exe", so the two search-path look-ups are one as well.
        const std::string exe_dir = util::program_dir().string();
        for (const std::string& c :
             {exe_dir + "/ffmpeg", current_dir() + "/ffmpeg", std::string("ffmpeg")}) {
            if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) {
                candidates.push_back(c);
            }
        }
    }
    for (const std::string& candidate : candidates) {
        if (log_callback_) {
            log("Checking FFmpeg path: " + candidate);
        }
        const auto program = resolve_program(candidate);
        if (program && probe_encoder(*program)) {
            ffmpeg_path_ = candidate;
            if (log_callback_) {
                log("FFmpeg found at: " + candidate);
            }
            return;
        }
    }
    if (log_callback_) {
        log("FFmpeg not found in any searched location");
        std::string list;
        for (const std::string& c : candidates) {
            list += (list.empty() ? "'" : ", '") + c + "'";
        }
        log("Search order: [" + list + "]");
    }
}

std::vector<std::string> IcecastStreamer::command() const {
    return encoder_command(ffmpeg_path_.value_or("ffmpeg"), sample_rate_, bitrate_);
}

bool IcecastStreamer::has_process() const {
    std::lock_guard lock(child_mutex_);
    return child_ != nullptr;
}

bool IcecastStreamer::is_connected() const {
    return connected_.load(std::memory_order_acquire) &&
           live_child_->load(std::memory_order_acquire) != 0;
}

void IcecastStreamer::report_state(bool connected) {
    if (reported_connected_.exchange(connected) != connected && options_.state_callback) {
        try {
            options_.state_callback(connected);
        } catch (...) {
        }
    }
}

bool IcecastStreamer::start() {
    std::lock_guard start_lock(start_lock_);
    if (running_) {
        log("Already running - ignoring duplicate start request");
        return true;
    }
    // The writer of an earlier run has been told to stop; it ends within a
    // bounded time and must be gone before a new one starts.
    if (writer_.joinable()) {
        writer_.join();
    }
    auto run = std::make_shared<Run>();
    {
        std::lock_guard lock(run_mutex_);
        run_ = run;
    }
    // A run that never got its writer: a stop() waiting for it returns at once.
    auto forget_run = [&] {
        run->finish();
        std::lock_guard lock(run_mutex_);
        if (run_ == run) {
            run_.reset();
        }
    };

    {
        std::lock_guard lock(child_mutex_);
        if (child_ && !child_->exited()) {
            log("WARNING: Found orphaned ffmpeg process from previous run, terminating...");
            stop_child_locked();
        } else {
            forget_child_locked();
        }
    }

    log("Attempting to start Icecast stream...");
    log(fmt::format("Frozen: {}", util::bool_text(runs_installed())));
    log("Executable: " + executable_path());
    log("FFmpeg path: " + ffmpeg_path_.value_or("None"));
    log(fmt::format("FFmpeg available: {}", util::bool_text(is_available())));
    if (!is_available()) {
        log("CRITICAL: ffmpeg not found");
        log(fmt::format("Searched locations: {}, {}, PATH", util::program_dir().string(),
                        current_dir()));
        forget_run();
        return false;
    }
    log("Icecast target: " + target());
    log(fmt::format("Password set: {}", util::bool_text(!password_.empty())));
    if (host_.empty() || password_.empty()) {
        log("CRITICAL: Icecast host and password are required");
        forget_run();
        return false;
    }
    if (!is_plain_mount(mount_)) {
        // Anything else would send the stream elsewhere than the log says.
        log(
            fmt::format("CRITICAL: The mount setting \"{}\" is not a plain path (letters, digits, "
                        "'-', '.', '_' and '~' between single '/')",
                        mount_));
        forget_run();
        return false;
    }

    stop_in_progress_ = false;
    running_ = true;
    if (!start_child(*run)) {
        running_ = false;
        forget_run();
        return false;
    }
    if (run->stopping()) {
        // stop() came in while the child was being checked.
        running_ = false;
        forget_run();
        return false;
    }
    reported_connected_ = true;
    writer_ = std::thread([this, run] { writer_loop(run); });
    log("Icecast streamer started successfully");
    return true;
}

bool IcecastStreamer::start_child(Run& run) {
    if (!ffmpeg_path_) {
        log("CRITICAL: ffmpeg path is None - ffmpeg not found!");
        log("Searched locations:");
        log(fmt::format("  - App folder: {}/ffmpeg", util::program_dir().string()));
        log(fmt::format("  - CWD: {}/ffmpeg", current_dir()));
        log("  - System PATH");
        return false;
    }
    const std::string& path = *ffmpeg_path_;
    if (path != "ffmpeg" && path != "ffmpeg.exe") {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            log("CRITICAL: ffmpeg path does not exist: " + path);
            return false;
        }
    }

    // The server first: nothing counts as connected before it has taken the
    // source, and a refusal needs no encoder.
    log(fmt::format("Connecting to {} as {}...", target(), username_));
    SourceSettings settings{host_,
                            port_,
                            mount_,
                            username_,
                            password_,
                            stream_name_,
                            stream_description_,
                            stream_genre_,
                            stream_url_,
                            bitrate_,
                            sample_rate_,
                            1};
    auto connection = std::make_unique<SourceConnection>(
        std::move(settings),
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.io_timeout));
    if (const auto refused = connection->open(options_.connect_timeout, run.stop.get_token(),
                                              options_.abandon_start)) {
        if (run.stopping() || *refused == SourceConnection::kStopped) {
            log("Connecting given up");
            return false;
        }
        log(fmt::format("CRITICAL: Cannot stream to {}: {}", target(), *refused));
        if (*refused == kRefusedLogin) {
            log("Check the user name and password; a mount that another source already "
                "uses is refused the same way");
        }
        return false;
    }
    log("The server accepted the source");

    std::vector<std::string> args = command();
    if (debug_) {
        log("DEBUG: Full ffmpeg command:");
        std::string joined;
        for (const std::string& a : args) {
            joined += (joined.empty() ? "" : " ") + a;
        }
        log("DEBUG: " + joined);
        log("DEBUG: Using creationflags=0, startupinfo=None");
        log("DEBUG: bufsize=0 (unbuffered)");
    } else {
        log(fmt::format("Starting ffmpeg: {} {} {}...", args[0], args[1], args[2]));
    }

    std::uint64_t child_id = 0;
    try {
        const auto program = resolve_program(path);
        if (!program) {
            throw util::SubprocessError("cannot start " + path + ": not found on PATH", ENOENT);
        }
        args[0] = *program;
        std::lock_guard lock(child_mutex_);
        if (run.stopping()) {
            return false;
        }
        child_id = next_child_id_++;
        SourceConnection* sink = connection.get();
        const auto live = live_child_;
        EncoderOutput output;
        output.on_mp3 = [sink, live, child_id](std::span<const std::byte> mp3) {
            if (!sink->send(mp3)) {
                std::uint64_t expected = child_id;
                live->compare_exchange_strong(expected, 0);
            }
        };
        output.on_end = [live, child_id] {
            std::uint64_t expected = child_id;
            live->compare_exchange_strong(expected, 0);
        };
        auto child = std::make_unique<EncoderChild>(
            args, std::move(output), [this](const std::string& m) { log(m); },
            options_.write_timeout, debug_);
        const pid_t pid = child->pid();
        connection_ = std::move(connection);
        child_ = std::move(child);
        child_id_ = child_id;
        log(fmt::format("ffmpeg process started (PID: {})", pid));
    } catch (const util::SubprocessError& e) {
        log(fmt::format("CRITICAL: Failed to start ffmpeg: {}", e.what()));
        log(fmt::format("SubprocessError (error {}: {}) while starting {}", e.error_code(),
                        std::strerror(e.error_code()), path));
        return false;
    } catch (const std::exception& e) {
        log(fmt::format("CRITICAL: Failed to start ffmpeg: {}", e.what()));
        log(fmt::format("Failure while starting {}: {}", path, e.what()));
        return false;
    }

    const bool waited =
        clock_.wait_until(clock_.now() + to_clock(options_.start_check), run.stop.get_token());

    std::lock_guard lock(child_mutex_);
    if (!child_ || child_id_ != child_id) {
        // stop() or _stop_ffmpeg() ended this child meanwhile.
        return false;
    }
    if (!waited || run.stopping()) {
        stop_child_locked();
        return false;
    }
    if (child_->exited()) {
        log("CRITICAL: ffmpeg exited immediately!");
        const std::string err = trim_trailing(child_->error_output(kErrorOutputWait));
        if (!err.empty()) {
            log("stderr: " + err);
        }
        forget_child_locked();
        return false;
    }
    if (connection_->failed()) {
        log(fmt::format("CRITICAL: Cannot stream to {}: {}", target(), connection_->failure()));
        forget_child_locked();
        return false;
    }
    connected_ = true;
    live_child_->store(child_id);
    if (stream_lost_locked()) {
        // Ended between the two checks: let the writer find it.
        live_child_->store(0);
    }
    log("Successfully connected to " + target());
    return true;
}

std::optional<std::string> IcecastStreamer::stream_lost_locked() {
    if (!child_) {
        return std::string();
    }
    if (child_->exited()) {
        return std::string("Process died, will reconnect...");
    }
    if (connection_ && connection_->failed()) {
        return fmt::format("Lost the stream to {} ({}), will reconnect...", target(),
                           connection_->failure());
    }
    return std::nullopt;
}

void IcecastStreamer::forget_child_locked() {
    child_.reset();
    connection_.reset();
    connected_ = false;
    live_child_->store(0);
}

void IcecastStreamer::stop_child_locked() {
    if (child_) {
        child_->stop();
        child_.reset();
    }
    connection_.reset();
    connected_ = false;
    live_child_->store(0);
}

void IcecastStreamer::_stop_ffmpeg() {
    std::lock_guard lock(child_mutex_);
    stop_child_locked();
}

void IcecastStreamer::stop() {
    if (stop_in_progress_.exchange(true)) {
        return;
    }
    try {
        const bool was_running = running_.exchange(false);
        std::shared_ptr<Run> run;
        {
            std::lock_guard lock(run_mutex_);
            run = run_;
        }
        if (run) {
            // From here on the run starts no child: start_child checks the
            // token under the child mutex before it spawns.
            run->stop.request_stop();
        }
        bool had_child = false;
        {
            std::lock_guard lock(child_mutex_);
            had_child = child_ != nullptr || connection_ != nullptr;
            stop_child_locked();
        }
        queue_.clear();
        reported_connected_ = false;
        if (run) {
            if (!run->wait_finished(kWriterJoinWait)) {
                log("Writer thread did not end within 2 s");
            }
            std::lock_guard lock(run_mutex_);
            if (run_ == run) {
                run_.reset();
            }
        }
        // Once per stop that ended something: a second stop() (the owner's
        // clean-up after its own stop) has nothing to report.
        if (was_running || run || had_child) {
            log("Streamer stopped");
        }
    } catch (...) {
    }
    stop_in_progress_ = false;
}

void IcecastStreamer::writer_loop(std::shared_ptr<Run> run) {
    const std::stop_token token = run->stop.get_token();
    // Restarts since the last stream that ran for stable_after (or since
    // start()), successful or not: a stream that keeps failing soon after it
    // connected still ends in a give-up.
    int restarts = 0;
    util::TimePoint streaming_since = clock_.now();
    bool streaming = true;
    while (running_ && !run->stopping()) {
        bool need_child = false;
        {
            std::lock_guard lock(child_mutex_);
            if (const auto lost = stream_lost_locked()) {
                if (child_) {
                    log(*lost);
                    stop_child_locked();
                }
                need_child = true;
            }
        }
        if (need_child) {
            report_state(false);
            if (streaming) {
                streaming = false;
                if (clock_.now() - streaming_since >= to_clock(options_.stable_after)) {
                    restarts = 0;
                }
            }
            if (restarts >= options_.max_reconnect_attempts) {
                running_ = false;
                log("Max reconnect attempts reached, stopping streamer");
                break;
            }
            ++restarts;
            log(fmt::format("Reconnecting in {}s (attempt {})...",
                            seconds_text(options_.reconnect_delay), restarts));
            if (!clock_.wait_until(clock_.now() + to_clock(options_.reconnect_delay), token) ||
                !running_ || run->stopping()) {
                break;
            }
            if (!start_child(*run)) {
                continue;
            }
            streaming_since = clock_.now();
            streaming = true;
            report_state(true);
        }

        auto block = queue_.pop_for(kQueueWait, token);
        std::lock_guard lock(child_mutex_);
        if (!child_) {
            if (block) {
                queue_.give_spare(std::move(*block));
            }
            continue;
        }
        EncoderChild::Outcome outcome = EncoderChild::Outcome::ok;
        if (block) {
            outcome = child_->add(*block, token);
            queue_.give_spare(std::move(*block));
        } else {
            outcome = child_->flush(token);
        }
        if (outcome == EncoderChild::Outcome::died) {
            log("Process died, will reconnect...");
            stop_child_locked();
        } else if (outcome == EncoderChild::Outcome::failed) {
            stop_child_locked();
        }
    }
    run->finish();
}

void IcecastStreamer::feed_audio(std::span<const float> samples) {
    feed(queue_, running_, samples);
}
void IcecastStreamer::feed_audio(std::span<const double> samples) {
    feed(queue_, running_, samples);
}
void IcecastStreamer::feed_audio(std::span<const std::int16_t> samples) {
    feed(queue_, running_, samples);
}
void IcecastStreamer::feed_audio(std::span<const std::int32_t> samples) {
    feed(queue_, running_, samples);
}

std::string normalize_icecast_mount(std::string_view mount) {
    std::string m = util::trim(mount);
    if (!m.starts_with('/')) {
        m.insert(m.begin(), '/');
    }
    return m;
}

std::string normalize_icecast_username(std::string_view username) {
    if (username.empty()) {
        return "source";
    }
    return util::trim(username);
}

}  // namespace nimbuswatch::distribution
