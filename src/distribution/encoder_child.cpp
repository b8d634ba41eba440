#include "distribution/encoder_child.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace nimbuswatch::distribution {

namespace {

// Standard error kept for the "exited immediately" report.
constexpr std::size_t kMaxErrorOutput = 64 * 1024;
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr auto kTransientBackoff = std::chrono::milliseconds(100);
constexpr auto kTerminateWait = std::chrono::seconds(3);
constexpr auto kKillWait = std::chrono::seconds(2);
constexpr auto kPumpIdle = std::chrono::milliseconds(100);
// Silence written to a new child (about 46 ms at 22050 Hz).
constexpr std::size_t kPrimingBytes = 2048;
constexpr auto kPrimingWait = std::chrono::milliseconds(200);

util::Subprocess spawn(const std::vector<std::string>& argv) {
    util::SubprocessOptions options;
    return util::Subprocess::spawn(argv, options);
}

}  // namespace

EncoderChild::EncoderChild(const std::vector<std::string>& argv, EncoderOutput output,
                           EncoderLog log, std::chrono::milliseconds write_timeout, bool debug)
    : process_(spawn(argv)),
      pid_(process_.pid()),
      output_(std::move(output)),
      log_(std::move(log)),
      write_timeout_(write_timeout),
      debug_(debug) {
    const std::vector<std::byte> silence(kPrimingBytes, std::byte{0});
    (void)process_.write_all(silence, kPrimingWait);
    pump_ = std::jthread([this, out = process_.take_stdout(),
                          err = process_.take_stderr()](std::stop_token stop) mutable {
        pump(stop, std::move(out), std::move(err));
    });
}

EncoderChild::~EncoderChild() {
    discard();
    pump_.request_stop();
    if (pump_.joinable()) {
        pump_.join();
    }
}

void EncoderChild::pump(std::stop_token stop, util::UniqueFd out, util::UniqueFd err) {
    std::vector<std::byte> buffer(8192);
    while (!stop.stop_requested() && (out.valid() || err.valid())) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(kPumpIdle.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            if (output_.on_mp3) {
                output_.on_mp3({});
            }
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                (i == 0 ? out : err).reset();
                continue;
            }
            const auto piece =
                std::span<const std::byte>(buffer).first(static_cast<std::size_t>(n));
            if (i == 0) {
                if (output_.on_mp3) {
                    output_.on_mp3(piece);
                }
                continue;
            }
            std::lock_guard lock(output_mutex_);
            stderr_text_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            if (stderr_text_.size() > kMaxErrorOutput) {
                stderr_text_.erase(0, stderr_text_.size() - kMaxErrorOutput);
            }
        }
    }
    if (!out.valid() && !err.valid() && output_.on_end) {
        output_.on_end();
    }
    {
        std::lock_guard lock(output_mutex_);
        output_done_ = true;
    }
    output_cv_.notify_all();
}

bool EncoderChild::exited() {
    return process_.try_wait().has_value();
}

EncoderChild::Outcome EncoderChild::add(std::span<const std::byte> pcm, std::stop_token stop) {
    batch_.insert(batch_.end(), pcm.begin(), pcm.end());
    if (batch_.size() >= kWriteBufferSize) {
        return flush(stop);
    }
    return Outcome::ok;
}

EncoderChild::Outcome EncoderChild::flush(std::stop_token stop) {
    if (batch_.empty() || !process_.stdin_open()) {
        return Outcome::ok;
    }
    if (exited()) {
        batch_.clear();
        return Outcome::died;
    }
    try {
        std::size_t written = 0;
        util::WriteResult failure;
        const auto deadline = std::chrono::steady_clock::now() + write_timeout_;
        while (written < batch_.size()) {
            const std::size_t piece = std::min(kWriteChunk, batch_.size() - written);
            const auto left = std::max(std::chrono::milliseconds(0),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now()));
            const util::WriteResult result = process_.write_all(
                std::span<const std::byte>(batch_).subspan(written, piece), left);
            written += result.bytes_written;
            if (!result.ok()) {
                failure = result;
                break;
            }
        }
        mid_sample_ = mid_sample_ != ((written & 1U) != 0);
        if (written == batch_.size()) {
            consecutive_errors_ = 0;
            batch_.clear();
            return Outcome::ok;
        }
        batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(written));
        const std::string message = failure.message();
        const bool transient =
            failure.status == util::WriteResult::Status::timed_out ||
            (failure.status == util::WriteResult::Status::failed && failure.error_code == EINVAL);
        if (transient) {
            ++consecutive_errors_;
            if (consecutive_errors_ < kMaxConsecutiveErrors && !exited()) {
                if (debug_) {
                    log_(fmt::format("DEBUG: Transient write error #{}: {}", consecutive_errors_,
                                     message));
                }
                trim_pcm_backlog(batch_, kWriteBufferSize, mid_sample_);
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock wait_lock(m);
                cv.wait_for(wait_lock, stop, kTransientBackoff, [] { return false; });
                return Outcome::ok;
            }
            log_(fmt::format("Persistent write error after {} attempts: {}", consecutive_errors_,
                             message));
        } else {
            log_("Write error: " + message);
        }
    } catch (const std::exception& e) {
        log_(fmt::format("Unexpected write error: {}", e.what()));
    }
    batch_.clear();
    return Outcome::failed;
}

void EncoderChild::stop() {
    batch_.clear();
    try {
        log_(fmt::format("Terminating ffmpeg (PID: {})...", pid_));
        process_.close_stdin();
        (void)process_.terminate();
        if (process_.wait_for(kTerminateWait)) {
            log_("ffmpeg terminated gracefully");
        } else {
            log_(fmt::format("Force killing ffmpeg (PID: {})...", pid_));
            (void)process_.kill();
            (void)process_.wait_for(kKillWait);
        }
    } catch (...) {
        try {
            (void)process_.kill();
        } catch (...) {
        }
    }
}

void EncoderChild::discard() {
    batch_.clear();
    process_.close_stdin();
    if (!process_.try_wait()) {
        (void)process_.kill();
        (void)process_.wait_for(kKillWait);
    }
}

std::string EncoderChild::error_output(std::chrono::milliseconds timeout) {
    std::unique_lock lock(output_mutex_);
    output_cv_.wait_for(lock, timeout, [&] { return output_done_; });
    return drop_invalid_utf8(stderr_text_);
}

std::vector<std::string> encoder_command(const std::string& ffmpeg, int sample_rate, int bitrate) {
    return {
        ffmpeg,
        "-hide_banner",
        "-loglevel",
        "warning",
        "-f",
        "s16le",
        "-ar",
        std::to_string(sample_rate),
        // The blocks are always one channel, whatever the setting says.
        "-ac",
        "1",
        // Raw PCM from a pipe: without these ffmpeg probes its input for
        // seconds before its first output.
        "-probesize",
        "32",
        "-analyzeduration",
        "0",
        "-i",
        "pipe:0",
        "-c:a",
        "libmp3lame",
        "-b:a",
        std::to_string(bitrate) + "k",
        "-f",
        "mp3",
        // A live stream: no tag or seek header in front, and every frame
        // leaves at once instead of waiting in a 32 kB output buffer.
        "-id3v2_version",
        "0",
        "-write_xing",
        "0",
        "-flush_packets",
        "1",
        "pipe:1",
    };
}

std::optional<std::string> resolve_program(const std::string& candidate) {
    if (candidate.find('/') != std::string::npos) {
        return candidate;
    }
    if (const auto found = util::find_in_path(candidate)) {
        return found->string();
    }
    return std::nullopt;
}

bool probe_encoder(const std::string& program) {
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
