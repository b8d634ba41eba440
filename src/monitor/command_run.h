#pragma once
// CommandRun: one start of an alert command. It owns the child (in its own
// process group, started without a shell), a bounded queue of the alert's
// audio for its standard input, and one thread that feeds that input, puts
// each line the child prints in the program log ("[name] line"), and
// watches its end: standard input gets EOF once the input has ended and the
// queue is empty; a child still running `linger` after that is terminated,
// then killed. A child that exits with a status other than 0, is ended by a
// signal or has to be terminated is reported as an issue.
//
// Threads: feed() and end_input() come from the coordinator's threads and
// never wait (feed copies the block into the queue, or drops it when the
// queue is full and counts it); stop() and the destructor from the thread
// that stops monitoring; everything else runs on the run's own thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "routing/routing_log.h"
#include "util/clock.h"
#include "util/subprocess.h"

namespace nimbuswatch::monitor {

class CommandRun {
  public:
    struct Options {
        // argv[0] is the program's path.
        std::vector<std::string> argv;
        // The child's complete environment ("NAME=value").
        std::vector<std::string> environment;
        // True: audio is fed to standard input; false: it reads /dev/null.
        bool with_audio = true;
        // As log lines and issues name the command: "alert.sh".
        std::string name;
        // What the run is for, in messages: "alert EAS_TOR_20240301_140509".
        std::string subject;
        // Samples the queue holds before it drops blocks.
        std::size_t queue_samples = 30 * 22050;
        std::chrono::milliseconds linger{std::chrono::minutes(10)};
        // From SIGTERM to SIGKILL.
        std::chrono::milliseconds kill_after{std::chrono::seconds(2)};
        // The time the linger is counted in (must outlive the run).
        util::Clock* clock = nullptr;
        // A line for the program log, and an issue (category "Command",
        // logged at ERROR by whoever receives it); any thread.
        routing::RoutingLog log;
        std::function<void(const std::string&)> issue;
        // Lines of the child's output put in the program log; later ones are not.
        std::size_t max_lines = 1000;
    };

    // Starts the child; throws util::SubprocessError when it cannot be started.
    explicit CommandRun(Options options);
    // Ends the child (terminate, then kill) if it still runs, and joins the thread.
    ~CommandRun();

    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;

    void feed(std::span<const float> block);
    // No more audio: EOF once the queue is written.
    void end_input();
    // Monitoring stops: no more audio; what is queued still goes out, then
    // EOF. A child still running after `grace` is terminated, then killed.
    void stop(std::chrono::milliseconds grace);
    // True once the child has ended and its output is read.
    bool finished() const { return finished_.load(); }
    // Waits (real time) until finished or `limit` has passed.
    bool wait_finished(std::chrono::milliseconds limit);

    // True once the child's standard input is closed (or was never open);
    // the linger counts from then.
    bool input_closed() const { return input_closed_.load(); }
    pid_t pid() const { return pid_; }
    std::uint64_t dropped_samples() const { return dropped_.load(); }

  private:
    void run();
    // Reads what `fd` holds; false at its end of file.
    bool pump_output(int fd, std::string& pending);
    void log_line(std::string line);
    void report_end(const util::ExitStatus& status);

    Options options_;
    std::optional<util::Subprocess> child_;
    pid_t pid_ = -1;
    util::UniqueFd out_;
    util::UniqueFd err_;
    util::UniqueFd wake_;  // an eventfd: new audio, the input's end, a stop

    std::mutex mutex_;
    std::condition_variable finished_cv_;
    std::deque<std::vector<std::int16_t>> queue_;
    std::size_t queued_samples_ = 0;
    bool input_ended_ = false;
    bool stop_requested_ = false;
    std::chrono::steady_clock::time_point stop_deadline_{};

    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> input_closed_{false};
    bool terminated_by_us_ = false;
    std::size_t lines_logged_ = 0;
    std::thread thread_;
};

}  // namespace nimbuswatch::monitor
