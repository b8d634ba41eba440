#pragma once
// ChildProcess: runs a program for a test (posix_spawn, no shell) with its
// own arguments, environment additions, working directory and standard
// input; collects standard output and standard error on reader threads so
// that a test can wait for a line, send a signal and collect the exit status.
// The destructor kills (SIGKILL) and reaps a child that is still running, so
// a failing test never leaves a process behind.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nimbuswatch::test {

struct ChildOptions {
    std::vector<std::string> args;                         // without the program itself
    std::vector<std::pair<std::string, std::string>> env;  // set or replaced
    std::vector<std::string> unset_env;                    // removed
    std::filesystem::path cwd;                             // empty: the test's own
    std::string stdin_data;                                // written, then closed
    // Leave standard input open after stdin_data (a pipe that stalls):
    // write_stdin() adds to it, close_stdin() or the end of the child closes it.
    bool keep_stdin_open = false;
    // Where standard output goes: collected (the default), /dev/full (every
    // write fails), or a pipe whose reading end is already closed (EPIPE/SIGPIPE).
    enum class Output { collect, dev_full, broken_pipe } stdout_mode = Output::collect;
    // Start it as the leader of a process group of its own, as a shell does
    // for a foreground job (send_signal_to_group then acts like a terminal's Ctrl+C).
    bool own_process_group = false;
};

struct ExitStatus {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;      // the signal that ended it, or 0
};

class ChildProcess {
  public:
    enum class Stream { out, err };
    // What is kept of each stream; the rest is read and dropped.
    static constexpr std::size_t kMaxKeptOutput = 16 * 1024 * 1024;

    // Throws std::runtime_error when the program cannot be started.
    ChildProcess(const std::filesystem::path& program, ChildOptions options);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // True as soon as `text` has appeared on the stream, false after `timeout`
    // or when the child has ended without printing it.
    bool wait_for_output(Stream stream, const std::string& text, std::chrono::milliseconds timeout);
    // Sends a signal while the child runs (no-op after it has ended).
    void send_signal(int signo);
    // Sends a signal to the child's whole process group (own_process_group).
    void send_signal_to_group(int signo);
    // The exit status once the child has ended and its output is drained;
    // none after `timeout`.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
    void kill_now();
    // With keep_stdin_open: writes more to the child's standard input (after
    // stdin_data); false when the child no longer reads it.
    bool write_stdin(const std::string& data);
    void close_stdin();

    std::string out() const;
    std::string err() const;

  private:
    void read_stream(int fd, std::string& into, bool& done);

    pid_t pid_ = -1;
    bool own_group_ = false;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_;
    std::string err_;
    bool out_done_ = false;
    bool err_done_ = false;
    std::optional<ExitStatus> status_;
    std::atomic<bool> stop_readers_{false};
    std::thread out_reader_;
    std::thread err_reader_;
    std::thread stdin_writer_;
    std::mutex stdin_mutex_;
    int stdin_fd_ = -1;  // open only with keep_stdin_open
    std::thread waiter_;
};

struct RunResult {
    ExitStatus status;
    bool timed_out = false;  // killed after the time-out
    std::string out;
    std::string err;
};

// Every process below `pid`: the children of each of its threads, then
// theirs, from /proc.
std::vector<pid_t> descendant_processes(pid_t pid);
// /proc/<pid>/<name> as it stands (NUL separators kept); empty when it
// cannot be read.
std::string proc_file(pid_t pid, const std::string& name);

// The full path of `name` on the search path, or empty.
std::filesystem::path find_program(const std::string& name);

// Runs a program to its end (killing it after `timeout`).
RunResult run_program(const std::filesystem::path& program, ChildOptions options,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace nimbuswatch::test
