#include "monitor/command_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "recording/audio_recorder.h"
#include "util/text.h"

namespace nimbuswatch::monitor {

namespace {

constexpr std::size_t kMaxLineBytes = 4096;
// After the child has exited, output still held by something it started is
// read for this long at most.
constexpr std::chrono::seconds kOutputAfterExit{1};

// "10 min", "90 s".
std::string duration_text(std::chrono::milliseconds d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return seconds % 60 == 0 && seconds > 0 ? fmt::format("{} min", seconds / 60)
                                            : fmt::format("{} s", seconds);
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

}  // namespace

CommandRun::CommandRun(Options options) : options_(std::move(options)) {
    if (options_.clock == nullptr) {
        options_.clock = &util::SystemClock::instance();
    }
    util::SubprocessOptions spawn;
    spawn.stdin_mode = options_.with_audio ? util::StreamMode::pipe : util::StreamMode::null;
    spawn.environment = options_.environment;
    child_.emplace(util::Subprocess::spawn(options_.argv, spawn));
    pid_ = child_->pid();
    out_ = child_->take_stdout();
    err_ = child_->take_stderr();
    set_nonblocking(out_.get());
    set_nonblocking(err_.get());
    wake_ = util::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!options_.with_audio) {
        input_ended_ = true;
    }
    thread_ = std::thread([this] { run(); });
}

CommandRun::~CommandRun() {
    if (thread_.joinable()) {
        stop(std::chrono::milliseconds(0));
        thread_.join();
    }
}

void CommandRun::feed(std::span<const float> block) {
    std::vector<std::int16_t> samples(block.size());
    std::transform(block.begin(), block.end(), samples.begin(),
                   &recording::AudioRecorder::to_pcm16);
    {
        std::lock_guard lock(mutex_);
        if (input_ended_ || stop_requested_) {
            return;
        }
        if (queued_samples_ + samples.size() > options_.queue_samples) {
            dropped_ += samples.size();
            return;
        }
        queued_samples_ += samples.size();
        queue_.push_back(std::move(samples));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void CommandRun::end_input() {
    {
        std::lock_guard lock(mutex_);
        input_ended_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void CommandRun::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        if (!stop_requested_ || deadline < stop_deadline_) {
            stop_deadline_ = deadline;
        }
        stop_requested_ = true;
        input_ended_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

bool CommandRun::wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return finished_cv_.wait_for(lock, limit, [this] { return finished_.load(); });
}

void CommandRun::log_line(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (lines_logged_ == options_.max_lines) {
        ++lines_logged_;
        options_.log(routing::LogLevel::warning,
                     fmt::format("[{}] more output than {} lines: the rest is not logged",
                                 options_.name, options_.max_lines));
        return;
    }
    if (lines_logged_ > options_.max_lines) {
        return;
    }
    ++lines_logged_;
    options_.log(routing::LogLevel::info,
                 fmt::format("[{}] {}", options_.name, util::to_valid_utf8(line)));
}

bool CommandRun::pump_output(int fd, std::string& pending) {
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
                 start = nl + 1) {
                log_line(pending.substr(start, nl - start));
            }
            pending.erase(0, start);
            while (pending.size() >= kMaxLineBytes) {
                log_line(pending.substr(0, kMaxLineBytes));
                pending.erase(0, kMaxLineBytes);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        // End of file (or a read error, which ends the stream as well).
        if (!pending.empty()) {
            log_line(std::move(pending));
            pending.clear();
        }
        return false;
    }
}

void CommandRun::run() {
    using steady = std::chrono::steady_clock;
    std::vector<std::int16_t> pending;
    std::size_t pending_bytes_done = 0;
    std::string out_text;
    std::string err_text;
    bool out_open = out_.valid();
    bool err_open = err_.valid();
    bool stdin_open = options_.with_audio;
    std::optional<util::TimePoint> input_closed_at;
    std::optional<util::ExitStatus> status;
    std::optional<steady::time_point> exited_at;
    std::optional<steady::time_point> terminated_at;
    bool killed = false;

    while (true) {
        bool ended = false;
        bool stopping = false;
        steady::time_point stop_deadline{};
        {
            std::lock_guard lock(mutex_);
            if (pending.empty() && !queue_.empty()) {
                // Everything queued goes out in one write.
                pending = std::move(queue_.front());
                queue_.pop_front();
                for (const auto& block : queue_) {
                    pending.insert(pending.end(), block.begin(), block.end());
                }
                queue_.clear();
                queued_samples_ = 0;
                pending_bytes_done = 0;
            }
            ended = input_ended_ && queue_.empty();
            stopping = stop_requested_;
            stop_deadline = stop_deadline_;
        }
        if (stdin_open && !pending.empty()) {
            const auto bytes = std::as_bytes(std::span(pending));
            const util::WriteResult written =
                child_->write_all(bytes.subspan(pending_bytes_done), std::chrono::milliseconds(0));
            pending_bytes_done += written.bytes_written;
            if (written.status == util::WriteResult::Status::failed) {
                // The child closed its input (or is gone): it wants no more.
                child_->close_stdin();
                stdin_open = false;
                std::lock_guard lock(mutex_);
                input_ended_ = true;
                queue_.clear();
                queued_samples_ = 0;
            }
            if (pending_bytes_done == bytes.size()) {
                pending.clear();
            }
        }
        if (stdin_open && ended && pending.empty()) {
            child_->close_stdin();
            stdin_open = false;
        }
        if (!stdin_open && !input_closed_at) {
            input_closed_at = options_.clock->now();
            input_closed_ = true;
        }
        if (out_open) {
            out_open = pump_output(out_.get(), out_text);
        }
        if (err_open) {
            err_open = pump_output(err_.get(), err_text);
        }
        if (!status) {
            status = child_->try_wait();
            if (status) {
                exited_at = steady::now();
            }
        }
        if (status && ((!out_open && !err_open) || steady::now() - *exited_at > kOutputAfterExit)) {
            break;
        }
        if (!status && !terminated_at) {
            const bool lingered =
                input_closed_at && options_.clock->now() >= *input_closed_at + options_.linger;
            if (lingered || (stopping && steady::now() >= stop_deadline)) {
                terminated_by_us_ = true;
                options_.issue(
                    lingered ? fmt::format("Command {} for {} was still running {} after its "
                                           "input ended: terminated",
                                           options_.name, options_.subject,
                                           duration_text(options_.linger))
                             : fmt::format("Command {} for {} was still running when monitoring "
                                           "stopped: terminated",
                                           options_.name, options_.subject));
                child_->terminate();
                terminated_at = steady::now();
            }
        }
        if (!status && terminated_at && !killed &&
            steady::now() >= *terminated_at + options_.kill_after) {
            child_->kill();
            killed = true;
        }

        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wake_.get(), POLLIN, 0};
        if (out_open) {
            fds[count++] = {out_.get(), POLLIN, 0};
        }
        if (err_open) {
            fds[count++] = {err_.get(), POLLIN, 0};
        }
        // Waiting for room in the child's input, for its exit or a deadline:
        // look again soon.
        const int timeout_ms = (stdin_open && !pending.empty()) || status ? 10 : 50;
        if (::poll(fds, count, timeout_ms) > 0 && (fds[0].revents & POLLIN) != 0) {
            std::uint64_t value = 0;
            (void)!::read(wake_.get(), &value, sizeof value);
        }
    }
    report_end(*status);
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finished_cv_.notify_all();
}

void CommandRun::report_end(const util::ExitStatus& status) {
    if (const std::uint64_t dropped = dropped_.load(); dropped > 0) {
        options_.log(routing::LogLevel::warning,
                     fmt::format("Command {} for {} did not read its input in time: {} samples of "
                                 "audio were dropped",
                                 options_.name, options_.subject, dropped));
    }
    if (status.exited() && status.exit_code == 0) {
        options_.log(routing::LogLevel::info, fmt::format("Command {} for {} ended (exit status 0)",
                                                          options_.name, options_.subject));
        return;
    }
    if (terminated_by_us_) {
        options_.log(routing::LogLevel::info,
                     fmt::format("Command {} for {} ended after it was terminated", options_.name,
                                 options_.subject));
        return;
    }
    if (status.exited()) {
        options_.issue(fmt::format("Command {} for {} exited with status {}", options_.name,
                                   options_.subject, status.exit_code));
    } else {
        options_.issue(fmt::format(
            "Command {} for {} was ended by signal {} ({})", options_.name, options_.subject,
            status.signal,
            ::sigdescr_np(status.signal) != nullptr ? ::sigdescr_np(status.signal) : "unknown"));
    }
}

}  // namespace nimbuswatch::monitor
