#include "distribution/icecast_streamer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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
// Output of a child kept for the "exited immediately" report.
constexpr std::size_t kMaxChildOutput = 64 * 1024;
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr auto kQueueWait = std::chrono::milliseconds(1000);
constexpr auto kTransientBackoff = std::chrono::milliseconds(100);
constexpr auto kTerminateWait = std::chrono::seconds(3);
constexpr auto kKillWait = std::chrono::seconds(2);
constexpr auto kWriterJoinWait = std::chrono::seconds(2);
// Silence written to a new child (about 46 ms at 22050 Hz).
constexpr std::size_t kPrimingBytes = 2048;
constexpr auto kDrainPoll = std::chrono::milliseconds(200);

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

// Runs a candidate with "-version": accepted when it exits 0 within the limit.
bool probe_ffmpeg(const std::string& program) {
    try {
        util::SubprocessOptions options;
        options.stdin_mode = util::StreamMode::null;
        options.stdout_mode = util::StreamMode::null;
        options.stderr_mode = util::StreamMode::null;
        util::Subprocess child = util::Subprocess::spawn({program, "-version"}, options);
        const auto status = child.wait_for(kProbeTimeout);
        if (!status) {
            child.kill();
            (void)child.wait_for(kKillWait);
            return false;
        }
        return status->exited() && status->exit_code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// A candidate as written in the search list, resolved to a path to start.
std::optional<std::string> resolve_program(const std::string& candidate) {
    if (candidate.find('/') != std::string::npos) {
        return candidate;
    }
    if (const auto found = util::find_in_path(candidate)) {
        return found->string();
    }
    return std::nullopt;
}

void append_bounded(std::string& into, const char* data, std::size_t size) {
    into.append(data, size);
    if (into.size() > kMaxChildOutput) {
        into.erase(0, into.size() - kMaxChildOutput);
    }
}

template <typename Sample>
std::int16_t sample_to_pcm16(Sample sample) {
    if constexpr (std::is_floating_point_v<Sample>) {
        return float_to_pcm16(static_cast<double>(sample));
    } else {
        // Any other integer type: narrowed without scaling (modulo 65536).
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(sample));
    }
}

}  // namespace

// One running ffmpeg with the thread that drains its output pipes.
struct IcecastStreamer::Child {
    Child(util::Subprocess p, std::uint64_t child_id,
          std::shared_ptr<std::atomic<std::uint64_t>> live)
        : process(std::move(p)), id(child_id), live_child(std::move(live)) {
        drain = std::jthread([this, out = process.take_stdout(),
                              err = process.take_stderr()](std::stop_token stop) mutable {
            drain_loop(stop, std::move(out), std::move(err));
        });
    }
    ~Child() {
        drain.request_stop();
        if (drain.joinable()) {
            drain.join();
        }
    }

    void drain_loop(std::stop_token stop, util::UniqueFd out, util::UniqueFd err) {
        char buffer[4096];
        while (!stop.stop_requested() && (out.valid() || err.valid())) {
            pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(kDrainPoll.count()));
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                if (n <= 0) {
                    (i == 0 ? out : err).reset();
                    continue;
                }
                std::lock_guard lock(output_mutex);
                append_bounded(i == 0 ? stdout_text : stderr_text, buffer,
                               static_cast<std::size_t>(n));
            }
        }
        if (!out.valid() && !err.valid()) {
            // Both pipes closed: the child has gone.
            std::uint64_t expected = id;
            live_child->compare_exchange_strong(expected, 0);
        }
        {
            std::lock_guard lock(output_mutex);
            output_done = true;
        }
        output_cv.notify_all();
    }

    // Waits (bounded) until the drain has read everything the child wrote.
    void wait_output(std::chrono::milliseconds timeout) {
        std::unique_lock lock(output_mutex);
        output_cv.wait_for(lock, timeout, [&] { return output_done; });
    }

    util::Subprocess process;
    const std::uint64_t id;
    std::shared_ptr<std::atomic<std::uint64_t>> live_child;
    std::mutex output_mutex;
    std::condition_variable output_cv;
    bool output_done = false;
    std::string stdout_text;
    std::string stderr_text;
    std::jthread drain;
};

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
                                 int channels, int bitrate, std::string stream_name,
                                 std::string stream_description, std::string stream_genre,
                                 std::string stream_url, IcecastLogCallback log_callback,
                                 IcecastStreamerOptions options)
    : host_(std::move(host)),
      port_(port),
      mount_(normalize_icecast_mount(mount)),
      username_(normalize_icecast_username(username)),
      password_(std::move(password)),
      encoded_password_(percent_encode_userinfo(password_)),
      sample_rate_(sample_rate),
      channels_(channels),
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

void IcecastStreamer::debug_log(const std::string& message) const {
    if (debug_) {
        log("DEBUG: " + message);
    }
}

std::string IcecastStreamer::masked(std::string text) const {
    replace_all(text, password_, kMask);
    if (encoded_password_ != password_) {
        replace_all(text, encoded_password_, kMask);
    }
    return text;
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
        if (program && probe_ffmpeg(*program)) {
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
    std::vector<std::string> args = {
        ffmpeg_path_.value_or("ffmpeg"),
        "-hide_banner",
        "-loglevel",
        "warning",
        "-f",
        "s16le",
        "-ar",
        std::to_string(sample_rate_),
        // The blocks are always one channel, whatever the setting says.
        "-ac",
        "1",
        // Raw PCM from a pipe: without these ffmpeg probes its input for
        // seconds before it connects, so a refused connection would show
        // only after the start check.
        "-probesize",
        "32",
        "-analyzeduration",
        "0",
        "-i",
        "pipe:0",
        "-c:a",
        "libmp3lame",
        "-b:a",
        std::to_string(bitrate_) + "k",
        "-f",
        "mp3",
        "-ice_name",
        stream_name_,
        "-ice_description",
        stream_description_,
        "-ice_genre",
        stream_genre_,
        "-content_type",
        "audio/mpeg",
    };
    if (!stream_url_.empty()) {
        args.insert(args.end(), {"-ice_url", stream_url_});
    }
    // A server that stops answering ends the child instead of hanging it.
    args.insert(
        args.end(),
        {"-rw_timeout", std::to_string(std::chrono::microseconds(options_.io_timeout).count())});
    args.push_back(fmt::format("icecast://{}:{}@{}:{}{}", percent_encode_userinfo(username_),
                               encoded_password_, host_, port_, mount_));
    return args;
}

bool IcecastStreamer::child_exited_locked() {
    return child_ && child_->process.try_wait().has_value();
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
        if (child_ && !child_exited_locked()) {
            log("WARNING: Found orphaned ffmpeg process from previous run, terminating...");
            stop_child_locked();
        } else if (child_) {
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
    log(fmt::format("Icecast target: {}:{}{}", host_, port_, mount_));
    log(fmt::format("Password set: {}", util::bool_text(!password_.empty())));
    if (host_.empty() || password_.empty()) {
        log("CRITICAL: Icecast host and password are required");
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

    std::vector<std::string> args = command();
    if (debug_) {
        log("DEBUG: Full ffmpeg command:");
        std::string joined;
        for (const std::string& a : args) {
            joined += (joined.empty() ? "" : " ") + a;
        }
        log("DEBUG: " + masked(joined));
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
        util::SubprocessOptions spawn_options;
        util::Subprocess process = util::Subprocess::spawn(args, spawn_options);
        const pid_t pid = process.pid();
        child_id = next_child_id_++;
        // ffmpeg opens its output only once it has read some input: a short
        // silence lets it connect now, so that a refused connection ends the
        // child within the start check.
        const std::vector<std::byte> silence(kPrimingBytes, std::byte{0});
        (void)process.write_all(silence, std::chrono::milliseconds(200));
        child_ = std::make_unique<Child>(std::move(process), child_id, live_child_);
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

    const bool waited = clock_.wait_until(
        clock_.now() +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.start_check),
        run.stop.get_token());

    std::lock_guard lock(child_mutex_);
    if (!child_ || child_->id != child_id) {
        // stop() or _stop_ffmpeg() ended this child meanwhile.
        return false;
    }
    if (!waited || run.stopping()) {
        stop_child_locked();
        return false;
    }
    if (child_exited_locked()) {
        log("CRITICAL: ffmpeg exited immediately!");
        child_->wait_output(std::chrono::milliseconds(500));
        std::string err;
        std::string out;
        {
            std::lock_guard out_lock(child_->output_mutex);
            err = trim_trailing(drop_invalid_utf8(child_->stderr_text));
            out = trim_trailing(drop_invalid_utf8(child_->stdout_text));
        }
        if (!err.empty()) {
            log("stderr: " + masked(err));
        }
        if (!out.empty()) {
            log("stdout: " + masked(out));
        }
        forget_child_locked();
        return false;
    }
    consecutive_errors_ = 0;
    write_buffer_.clear();
    mid_sample_ = false;
    connected_ = true;
    live_child_->store(child_id);
    if (!child_->process.running()) {
        // Ended between the two checks: let the writer find it.
        live_child_->store(0);
    }
    log(fmt::format("Successfully connected to {}:{}{}", host_, port_, mount_));
    return true;
}

void IcecastStreamer::forget_child_locked() {
    write_buffer_.clear();
    if (child_) {
        child_->process.close_stdin();
        if (!child_->process.try_wait()) {
            (void)child_->process.kill();
            (void)child_->process.wait_for(kKillWait);
        }
        child_.reset();
    }
}

void IcecastStreamer::stop_child_locked() {
    write_buffer_.clear();
    if (child_) {
        util::Subprocess& process = child_->process;
        const pid_t pid = process.pid();
        try {
            log(fmt::format("Terminating ffmpeg (PID: {})...", pid));
            process.close_stdin();
            (void)process.terminate();
            if (process.wait_for(kTerminateWait)) {
                log("ffmpeg terminated gracefully");
            } else {
                log(fmt::format("Force killing ffmpeg (PID: {})...", pid));
                (void)process.kill();
                (void)process.wait_for(kKillWait);
            }
        } catch (...) {
            try {
                (void)process.kill();
            } catch (...) {
            }
        }
        child_.reset();
    }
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
        running_ = false;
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
        {
            std::lock_guard lock(child_mutex_);
            stop_child_locked();
        }
        queue_.clear();
        reported_connected_ = false;
        if (run && !run->wait_finished(kWriterJoinWait)) {
            log("Writer thread did not end within 2 s");
        }
        log("Streamer stopped");
    } catch (...) {
    }
    stop_in_progress_ = false;
}

void IcecastStreamer::writer_loop(std::shared_ptr<Run> run) {
    const std::stop_token token = run->stop.get_token();
    int restarts = 0;
    {
        std::lock_guard lock(child_mutex_);
        consecutive_errors_ = 0;
        write_buffer_.clear();
        mid_sample_ = false;
    }
    while (running_ && !run->stopping()) {
        bool need_child = false;
        {
            std::lock_guard lock(child_mutex_);
            if (!child_ || child_exited_locked()) {
                if (child_) {
                    log("Process died, will reconnect...");
                    stop_child_locked();
                }
                need_child = true;
                write_buffer_.clear();
            }
        }
        if (need_child) {
            report_state(false);
            if (restarts >= options_.max_reconnect_attempts) {
                running_ = false;
                log("Max reconnect attempts reached, stopping streamer");
                break;
            }
            log(fmt::format("Reconnecting in {}s (attempt {})...",
                            seconds_text(options_.reconnect_delay), restarts + 1));
            if (!clock_.wait_until(
                    clock_.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       options_.reconnect_delay),
                    token) ||
                !running_ || run->stopping()) {
                break;
            }
            if (start_child(*run)) {
                restarts = 0;
                report_state(true);
            } else {
                ++restarts;
                continue;
            }
        }

        auto block = queue_.pop_for(kQueueWait, token);
        std::lock_guard lock(child_mutex_);
        if (!block) {
            if (!write_buffer_.empty()) {
                flush_locked(*run);
            }
            continue;
        }
        write_buffer_.insert(write_buffer_.end(), block->begin(), block->end());
        queue_.give_spare(std::move(*block));
        if (write_buffer_.size() >= kWriteBufferSize) {
            flush_locked(*run);
        }
    }
    run->finish();
}

void IcecastStreamer::flush_locked(Run& run) {
    if (write_buffer_.empty() || !child_ || !child_->process.stdin_open()) {
        return;
    }
    if (child_exited_locked()) {
        log("Process died, will reconnect...");
        write_buffer_.clear();
        stop_child_locked();
        return;
    }
    try {
        std::size_t written = 0;
        util::WriteResult failure;
        const auto deadline = std::chrono::steady_clock::now() + options_.write_timeout;
        while (written < write_buffer_.size()) {
            const std::size_t piece = std::min(kWriteChunk, write_buffer_.size() - written);
            const auto left = std::max(std::chrono::milliseconds(0),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now()));
            const util::WriteResult result = child_->process.write_all(
                std::span<const std::byte>(write_buffer_).subspan(written, piece), left);
            written += result.bytes_written;
            if (!result.ok()) {
                failure = result;
                break;
            }
        }
        mid_sample_ = mid_sample_ != ((written & 1U) != 0);
        if (written == write_buffer_.size()) {
            consecutive_errors_ = 0;
            write_buffer_.clear();
            return;
        }
        // Exactly what the child has not taken stays, so nothing is sent
        // twice and the 16-bit alignment holds.
        write_buffer_.erase(write_buffer_.begin(),
                            write_buffer_.begin() + static_cast<std::ptrdiff_t>(written));
        const std::string message = failure.message();
        const bool transient =
            failure.status == util::WriteResult::Status::timed_out ||
            (failure.status == util::WriteResult::Status::failed && failure.error_code == EINVAL);
        if (transient) {
            ++consecutive_errors_;
            if (consecutive_errors_ < kMaxConsecutiveErrors && !child_exited_locked()) {
                debug_log(
                    fmt::format("Transient write error #{}: {}", consecutive_errors_, message));
                trim_pcm_backlog(write_buffer_, kWriteBufferSize, mid_sample_);
                std::stop_token token = run.stop.get_token();
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock wait_lock(m);
                cv.wait_for(wait_lock, token, kTransientBackoff, [] { return false; });
                return;
            }
            log(fmt::format("Persistent write error after {} attempts: {}", consecutive_errors_,
                            message));
        } else {
            log("Write error: " + message);
        }
    } catch (const std::exception& e) {
        log(fmt::format("Unexpected write error: {}", e.what()));
    }
    write_buffer_.clear();
    stop_child_locked();
}

template <typename Sample>
void IcecastStreamer::feed_samples(std::span<const Sample> samples) {
    if (!running_.load(std::memory_order_relaxed) || samples.empty()) {
        return;
    }
    PcmBlock block = queue_.take_spare();
    block.resize(samples.size() * 2);
    std::byte* out = block.data();
    for (const Sample s : samples) {
        const auto v = static_cast<std::uint16_t>(sample_to_pcm16(s));
        *out++ = static_cast<std::byte>(v & 0xFFU);
        *out++ = static_cast<std::byte>(v >> 8U);
    }
    (void)queue_.push(std::move(block));
}

void IcecastStreamer::feed_audio(std::span<const float> samples) {
    feed_samples(samples);
}
void IcecastStreamer::feed_audio(std::span<const double> samples) {
    feed_samples(samples);
}
void IcecastStreamer::feed_audio(std::span<const std::int16_t> samples) {
    feed_samples(samples);
}
void IcecastStreamer::feed_audio(std::span<const std::int32_t> samples) {
    feed_samples(samples);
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

std::string percent_encode_userinfo(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::int16_t float_to_pcm16(double sample) {
    if (std::isnan(sample)) {
        return 0;
    }
    const double clipped = std::clamp(sample, -1.0, 1.0);
    return static_cast<std::int16_t>(std::trunc(clipped * 32767.0));
}

void trim_pcm_backlog(std::vector<std::byte>& backlog, std::size_t max_bytes, bool mid_sample) {
    const std::size_t head = mid_sample ? 1 : 0;
    if (backlog.size() <= max_bytes + head) {
        return;
    }
    std::size_t drop = backlog.size() - head - max_bytes;
    drop += drop & 1U;
    drop = std::min(drop, backlog.size() - head);
    backlog.erase(backlog.begin() + static_cast<std::ptrdiff_t>(head),
                  backlog.begin() + static_cast<std::ptrdiff_t>(head + drop));
}

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if ((c & 0xE0U) == 0xC0U) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0U) == 0xE0U) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8U) == 0xF0U) {
            len = 4;
            min = 0x10000;
        } else {
            ++i;
            continue;
        }
        if (i + len > bytes.size()) {
            ++i;
            continue;
        }
        std::uint32_t cp = c & (0xFFU >> (len + 1));
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0U) != 0x80U) {
                ok = false;
                break;
            }
            cp = (cp << 6U) | (cc & 0x3FU);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace nimbuswatch::distribution
