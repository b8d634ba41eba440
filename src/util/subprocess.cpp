#include "util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace nimbuswatch::util {

namespace {

std::string error_text(int error_code) {
    return std::error_code(error_code, std::generic_category()).message();
}

// Moves fd above the standard descriptors (keeping it close-on-exec), so a
// dup2 onto 0, 1 or 2 in the child always creates a fresh, inheritable copy.
UniqueFd above_std_fds(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        throw SubprocessError("cannot create pipe: " + error_text(errno), errno);
    }
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int e = errno;
        throw SubprocessError("cannot create pipe: " + error_text(e), e);
    }
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    p.read_end = above_std_fds(std::move(p.read_end));
    p.write_end = above_std_fds(std::move(p.write_end));
    return p;
}

class FileActions {
  public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

void check_spawn_call(int rc, const std::string& program) {
    if (rc != 0) {
        throw SubprocessError("cannot start " + program + ": " + error_text(rc), rc);
    }
}

ExitStatus decode_status(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.exit_code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::string WriteResult::message() const {
    switch (status) {
        case Status::ok:
            return "ok";
        case Status::timed_out:
            return "write timed out";
        case Status::failed:
            return error_text(error_code);
    }
    return "unknown";
}

Subprocess Subprocess::spawn(const std::vector<std::string>& argv,
                             const SubprocessOptions& options) {
    if (argv.empty() || argv.front().empty()) {
        throw SubprocessError("cannot start a program without a name", EINVAL);
    }
    const std::string& program = argv.front();

    std::optional<Pipe> in_pipe;
    std::optional<Pipe> out_pipe;
    std::optional<Pipe> err_pipe;
    UniqueFd null_fd;
    if (options.stdin_mode == StreamMode::pipe) {
        in_pipe = make_pipe();
    }
    if (options.stdout_mode == StreamMode::pipe) {
        out_pipe = make_pipe();
    }
    if (options.stderr_mode == StreamMode::pipe) {
        err_pipe = make_pipe();
    }
    if (options.stdin_mode == StreamMode::null || options.stdout_mode == StreamMode::null ||
        options.stderr_mode == StreamMode::null) {
        null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) {
            const int e = errno;
            throw SubprocessError("cannot open /dev/null: " + error_text(e), e);
        }
        null_fd = above_std_fds(std::move(null_fd));
    }

    FileActions actions;
    const auto connect = [&](StreamMode mode, int target, const UniqueFd* child_end) {
        if (mode == StreamMode::pipe) {
            check_spawn_call(
                ::posix_spawn_file_actions_adddup2(actions.get(), child_end->get(), target),
                program);
        } else if (mode == StreamMode::null) {
            check_spawn_call(
                ::posix_spawn_file_actions_adddup2(actions.get(), null_fd.get(), target), program);
        }
    };
    connect(options.stdin_mode, STDIN_FILENO, in_pipe ? &in_pipe->read_end : nullptr);
    connect(options.stdout_mode, STDOUT_FILENO, out_pipe ? &out_pipe->write_end : nullptr);
    connect(options.stderr_mode, STDERR_FILENO, err_pipe ? &err_pipe->write_end : nullptr);
    // Descriptors that other code opened without close-on-exec stay here too.
    check_spawn_call(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
                     program);

    // Ignored signals survive exec: give the child the default handling of
    // the ones this program ignores or handles, and an empty signal mask.
    SpawnAttributes attr;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig :
         {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    sigset_t mask;
    sigemptyset(&mask);
    check_spawn_call(::posix_spawnattr_setsigdefault(attr.get(), &defaults), program);
    check_spawn_call(::posix_spawnattr_setsigmask(attr.get(), &mask), program);
    // Its own process group: a terminal's Ctrl+C (sent to the foreground
    // group) reaches only this program, which then ends its children itself.
    check_spawn_call(::posix_spawnattr_setpgroup(attr.get(), 0), program);
    check_spawn_call(
        ::posix_spawnattr_setflags(
            attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
        program);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    char** envp = environ;
    if (options.environment) {
        env.reserve(options.environment->size() + 1);
        for (const auto& e : *options.environment) {
            env.push_back(const_cast<char*>(e.c_str()));
        }
        env.push_back(nullptr);
        envp = env.data();
    }

    pid_t pid = -1;
    check_spawn_call(
        ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), args.data(), envp),
        program);

    Subprocess child;
    child.pid_ = pid;
    if (in_pipe) {
        child.stdin_ = std::move(in_pipe->write_end);
        const int flags = ::fcntl(child.stdin_.get(), F_GETFL);
        if (flags >= 0) {
            ::fcntl(child.stdin_.get(), F_SETFL, flags | O_NONBLOCK);
        }
#ifdef F_SETPIPE_SZ
        if (options.stdin_pipe_size > 0) {
            ::fcntl(child.stdin_.get(), F_SETPIPE_SZ, static_cast<int>(options.stdin_pipe_size));
        }
#endif
    }
    if (out_pipe) {
        child.stdout_ = std::move(out_pipe->read_end);
    }
    if (err_pipe) {
        child.stderr_ = std::move(err_pipe->read_end);
    }
    return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.pid_ = -1;
    other.status_.reset();
}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
    if (this != &other) {
        release_child();
        pid_ = other.pid_;
        status_ = other.status_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.pid_ = -1;
        other.status_.reset();
    }
    return *this;
}

Subprocess::~Subprocess() {
    release_child();
}

void Subprocess::release_child() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        if (!try_wait()) {
            reap_in_background(pid_);
        }
    }
    pid_ = -1;
    status_.reset();
}

void Subprocess::detach() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !status_ && !try_wait()) {
        reap_in_background(pid_);
    }
    pid_ = -1;
    status_.reset();
}

WriteResult Subprocess::write_all(std::span<const std::byte> data,
                                  std::chrono::milliseconds timeout) {
    WriteResult result;
    if (!stdin_) {
        result.status = WriteResult::Status::failed;
        result.error_code = EBADF;
        return result;
    }
    // A child that has gone away must show as EPIPE, not kill this process,
    // whatever the process-wide SIGPIPE setting is: block it on this thread
    // and consume a SIGPIPE raised by our own write.
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &sigpipe, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    write_blocked(data, timeout, result);
    if (result.error_code == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&sigpipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return result;
}

void Subprocess::write_blocked(std::span<const std::byte> data, std::chrono::milliseconds timeout,
                               WriteResult& result) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + timeout;
    while (result.bytes_written < data.size()) {
        const ssize_t n = ::write(stdin_.get(), data.data() + result.bytes_written,
                                  data.size() - result.bytes_written);
        if (n > 0) {
            result.bytes_written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result.status = WriteResult::Status::failed;
            result.error_code = errno;
            return;
        }
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero()) {
            result.status = WriteResult::Status::timed_out;
            result.error_code = ETIMEDOUT;
            return;
        }
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{stdin_.get(), POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left_ms));
        if (rc < 0 && errno != EINTR) {
            result.status = WriteResult::Status::failed;
            result.error_code = errno;
            return;
        }
        // Room, an error condition (the next write reports it) or time up.
    }
}

void Subprocess::close_stdin() {
    stdin_.reset();
}

// The child leads its own group; while it is not reaped its pid names that
// group, so what it started itself gets the signal too.
bool Subprocess::signal_group(int signo) {
    if (pid_ <= 0 || status_) {
        return false;
    }
    return ::kill(-pid_, signo) == 0 || ::kill(pid_, signo) == 0;
}

bool Subprocess::terminate() {
    return signal_group(SIGTERM);
}

bool Subprocess::kill() {
    return signal_group(SIGKILL);
}

std::optional<ExitStatus> Subprocess::try_wait() {
    if (status_ || pid_ <= 0) {
        return status_;
    }
    while (true) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(raw);
            return status_;
        }
        if (r == 0) {
            return std::nullopt;
        }
        if (errno == EINTR) {
            continue;
        }
        // ECHILD: reaped elsewhere (SIGCHLD ignored); the status is unknown.
        status_ = ExitStatus{};
        return status_;
    }
}

ExitStatus Subprocess::wait() {
    if (status_ || pid_ <= 0) {
        return status_.value_or(ExitStatus{});
    }
    int raw = 0;
    while (true) {
        const pid_t r = ::waitpid(pid_, &raw, 0);
        if (r == pid_) {
            status_ = decode_status(raw);
            return *status_;
        }
        if (r < 0 && errno != EINTR) {
            status_ = ExitStatus{};
            return *status_;
        }
    }
}

std::optional<ExitStatus> Subprocess::wait_for(std::chrono::milliseconds timeout) {
    using std::chrono::steady_clock;
    if (auto done = try_wait()) {
        return done;
    }
    const auto deadline = steady_clock::now() + timeout;
#ifdef SYS_pidfd_open
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd) {
        while (true) {
            const auto left = deadline - steady_clock::now();
            const auto left_ms = std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
            pollfd p{pidfd.get(), POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(left_ms));
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            if (auto done = try_wait()) {
                return done;
            }
            if (rc <= 0 || left_ms == 0) {
                return std::nullopt;
            }
        }
    }
#endif
    // Without pidfd: look again every few milliseconds.
    while (steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (auto done = try_wait()) {
            return done;
        }
    }
    return try_wait();
}

LineReader::LineReader(UniqueFd fd, std::size_t max_line_bytes)
    : fd_(std::move(fd)), max_line_bytes_(max_line_bytes == 0 ? 1 : max_line_bytes) {}

std::optional<std::string> LineReader::read_line() {
    while (true) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos && nl < max_line_bytes_) {
            std::string line = buffer_.substr(0, nl + 1);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (buffer_.size() >= max_line_bytes_) {
            std::string piece = buffer_.substr(0, max_line_bytes_);
            buffer_.erase(0, max_line_bytes_);
            return piece;
        }
        if (eof_ || !fd_) {
            if (buffer_.empty()) {
                return std::nullopt;
            }
            std::string rest;
            rest.swap(buffer_);
            return rest;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (n == 0) {
            eof_ = true;
        } else {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::filesystem::path> find_in_path(const std::string& name,
                                                  const std::optional<std::string>& search_path) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) {
            return std::filesystem::path(name);
        }
        return std::nullopt;
    }
    std::string dirs;
    if (search_path) {
        dirs = *search_path;
    } else if (const char* env = std::getenv("PATH")) {
        dirs = env;
    } else {
        const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
        if (n > 0) {
            std::string buf(n, '\0');
            ::confstr(_CS_PATH, buf.data(), n);
            buf.resize(n - 1);
            dirs = buf;
        } else {
            dirs = "/bin:/usr/bin";
        }
    }
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string dir = dirs.substr(start, end - start);
        const std::filesystem::path candidate =
            dir.empty() ? std::filesystem::path(".") / name : std::filesystem::path(dir) / name;
        if (is_executable_file(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace nimbuswatch::util
