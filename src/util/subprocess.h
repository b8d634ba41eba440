#pragma once
// The project's small POSIX child-process layer.
//
// Subprocess starts a program with posix_spawn from an argument list (never
// through a shell), with optional pipes to its standard input, output and
// error. Every descriptor this layer creates is close-on-exec, and the child
// gets nothing but its three standard streams. Writes to the child's standard
// input are non-blocking with a deadline, so a child that stops reading cannot
// freeze the writer. Waiting, terminating, killing and reaping are explicit;
// a Subprocess destroyed while its child still runs kills and reaps it. Each
// child leads a process group of its own, so signals a terminal sends to our
// group (Ctrl+C) do not reach it; terminate() and kill() signal its group.
//
// A Subprocess is used by one thread at a time. The read ends of its output
// pipes can be taken out (take_stdout/take_stderr) and handed to reader
// threads together with a LineReader: the reader then owns its descriptor, so
// it can never end up reading a descriptor number that has been reused for
// another child.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbuswatch::util {

// An owned file descriptor, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// The program could not be started (what(): "cannot start <program>: <reason>").
class SubprocessError : public std::runtime_error {
  public:
    SubprocessError(const std::string& message, int error_code)
        : std::runtime_error(message), error_code_(error_code) {}
    int error_code() const { return error_code_; }

  private:
    int error_code_;
};

// What one standard stream of the child is connected to.
enum class StreamMode {
    pipe,     // a pipe to this process
    null,     // /dev/null
    inherit,  // this process's own stream
};

struct SubprocessOptions {
    StreamMode stdin_mode = StreamMode::pipe;
    StreamMode stdout_mode = StreamMode::pipe;
    StreamMode stderr_mode = StreamMode::pipe;
    // Capacity to ask for on the stdin pipe (Linux F_SETPIPE_SZ); 0 keeps the
    // system default. A refusal is not an error.
    std::size_t stdin_pipe_size = 0;
    // Complete environment as "NAME=value" entries; none inherits ours.
    std::optional<std::vector<std::string>> environment;
};

// How a child ended.
struct ExitStatus {
    int exit_code = -1;  // 0..255 when it exited, -1 otherwise
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool exited() const { return signal == 0 && exit_code >= 0; }
};

struct WriteResult {
    enum class Status {
        ok,         // every byte was written
        timed_out,  // the pipe stayed full until the deadline
        failed,     // the write failed (error_code: EPIPE when the child is gone)
    };
    Status status = Status::ok;
    int error_code = 0;
    std::size_t bytes_written = 0;
    bool ok() const { return status == Status::ok; }
    // A readable reason: "Broken pipe", "write timed out", ...
    std::string message() const;
};

class Subprocess {
  public:
    // Starts argv[0] (a path; no search-path look-up, see find_in_path) with
    // the given arguments. Throws SubprocessError when it cannot be started.
    static Subprocess spawn(const std::vector<std::string>& argv,
                            const SubprocessOptions& options = {});

    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    ~Subprocess();  // kills and reaps a child that is still running

    pid_t pid() const { return pid_; }

    // Writes all of data to the child's stdin, waiting at most timeout in
    // total for room in the pipe. A child that has gone away shows as failed
    // with EPIPE (SIGPIPE is held back on the calling thread meanwhile).
    WriteResult write_all(std::span<const std::byte> data, std::chrono::milliseconds timeout);
    void close_stdin();
    bool stdin_open() const { return stdin_.valid(); }

    // The read ends of the output pipes (empty when not piped or taken).
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Sends SIGTERM / SIGKILL to the child's process group. False when the
    // signal could not be sent (for instance because the child has already
    // been reaped).
    bool terminate();
    bool kill();

    // Lets the child run on by itself: closes our pipe ends and forgets it;
    // a thread of ours reaps it when it ends. Afterwards this object holds no
    // child (pid() is -1).
    void detach();

    // The exit status once the child has ended and been reaped; none while
    // it runs. try_wait never blocks, wait blocks, wait_for blocks at most
    // timeout.
    std::optional<ExitStatus> try_wait();
    ExitStatus wait();
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
    bool running() { return !try_wait().has_value(); }

  private:
    Subprocess() = default;
    void release_child();
    bool signal_group(int signo);
    void write_blocked(std::span<const std::byte> data, std::chrono::milliseconds timeout,
                       WriteResult& result);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Reads lines from a descriptor it owns. Blocking; one thread at a time.
class LineReader {
  public:
    explicit LineReader(UniqueFd fd, std::size_t max_line_bytes = 64 * 1024);

    // The next line with its line feed, the last bytes without one at end of
    // file, or none at end of file. A line longer than max_line_bytes comes in
    // pieces of that size. Throws std::system_error when the read fails.
    std::optional<std::string> read_line();

  private:
    UniqueFd fd_;
    std::size_t max_line_bytes_;
    std::string buffer_;
    bool eof_ = false;
};

// True for a regular file (after following links) that we may execute.
bool is_executable_file(const std::filesystem::path& path);

// Looks name up on the executable search path the way execvp does (PATH, or
// the system default when PATH is unset; an empty entry is the current
// directory). The result always contains a "/" ("./name" for the current
// directory), so starting it involves no further look-up. search_path
// replaces PATH when given.
std::optional<std::filesystem::path> find_in_path(
    const std::string& name, const std::optional<std::string>& search_path = std::nullopt);

}  // namespace nimbuswatch::util
