#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace nimbuswatch::test {

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        read = fds[0];
        write = fds[1];
    }
};

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Writes everything unless the reader has gone (false then). A child that
// exits early turns the write into EPIPE instead of a signal.
bool write_all(int fd, const std::string& data) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old_set;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);  // drop a SIGPIPE left pending
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return done == data.size();
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, ChildOptions options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& name : options.unset_env) {
        env.erase(name);
    }
    for (const auto& [name, value] : options.env) {
        env[name] = value;
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) {
        env_strings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::string program_text = program.string();
    std::vector<std::string> arg_strings{program_text};
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    Pipe in;
    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    if (options.stdout_mode == ChildOptions::Output::dev_full) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    const std::string cwd = options.cwd.string();
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    // The child starts with default signal handling, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.own_process_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    own_group_ = options.own_process_group;

    const int rc =
        posix_spawn(&pid_, program_text.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        close_fd(in.write);
        close_fd(out.read);
        close_fd(err.read);
        pid_ = -1;
        throw std::runtime_error("cannot start " + program_text + ": " + std::strerror(rc));
    }

    if (options.keep_stdin_open) {
        stdin_fd_ = in.write;
    }
    stdin_writer_ = std::thread([fd = in.write, data = std::move(options.stdin_data),
                                 keep_open = options.keep_stdin_open]() mutable {
        write_all(fd, data);
        if (!keep_open) {
            ::close(fd);
        }
    });
    if (options.stdout_mode == ChildOptions::Output::collect) {
        out_reader_ = std::thread([this, fd = out.read] { read_stream(fd, out_, out_done_); });
    } else {
        close_fd(out.read);
        out_done_ = true;
    }
    err_reader_ = std::thread([this, fd = err.read] { read_stream(fd, err_, err_done_); });
    waiter_ = std::thread([this] {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        ExitStatus result;
        if (r == pid_ && WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        } else if (r == pid_ && WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
        std::lock_guard lock(mutex_);
        status_ = result;
        cv_.notify_all();
    });
}

bool ChildProcess::write_stdin(const std::string& data) {
    std::lock_guard lock(stdin_mutex_);
    if (stdin_writer_.joinable()) {
        stdin_writer_.join();  // stdin_data goes first
    }
    return stdin_fd_ >= 0 && write_all(stdin_fd_, data);
}

void ChildProcess::close_stdin() {
    std::lock_guard lock(stdin_mutex_);
    if (stdin_writer_.joinable()) {
        stdin_writer_.join();
    }
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    kill_now();
    close_stdin();
    if (waiter_.joinable()) {
        waiter_.join();
    }
    {
        // A grandchild may still hold the pipes; give the output a moment, then stop reading.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return out_done_ && err_done_; });
    }
    stop_readers_ = true;
    for (std::thread* t : {&stdin_writer_, &out_reader_, &err_reader_}) {
        if (t->joinable()) {
            t->join();
        }
    }
}

void ChildProcess::read_stream(int fd, std::string& into, bool& done) {
    char buffer[4096];
    while (!stop_readers_.load()) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::lock_guard lock(mutex_);
        // A child that floods a stream (a library printing the same error
        // in a loop) must not take the test's memory with it.
        if (into.size() < kMaxKeptOutput) {
            into.append(buffer, static_cast<std::size_t>(n));
            if (into.size() >= kMaxKeptOutput) {
                into += "\n[further output not kept]\n";
            }
        }
        cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    done = true;
    cv_.notify_all();
}

bool ChildProcess::wait_for_output(Stream stream, const std::string& text,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const std::string& buffer = stream == Stream::out ? out_ : err_;
    const bool& done = stream == Stream::out ? out_done_ : err_done_;
    cv_.wait_for(lock, timeout, [&] { return buffer.find(text) != std::string::npos || done; });
    return buffer.find(text) != std::string::npos;
}

void ChildProcess::send_signal(int signo) {
    std::lock_guard lock(mutex_);
    if (!status_ && pid_ > 0) {
        ::kill(pid_, signo);
    }
}

void ChildProcess::send_signal_to_group(int signo) {
    std::lock_guard lock(mutex_);
    if (!status_ && pid_ > 0 && own_group_) {
        ::kill(-pid_, signo);
    }
}

void ChildProcess::kill_now() {
    if (own_group_) {
        send_signal_to_group(SIGKILL);
    } else {
        send_signal(SIGKILL);
    }
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return status_.has_value(); })) {
        return std::nullopt;
    }
    // The output is complete once both pipes are drained (a grandchild that
    // still holds them is not waited for long).
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return out_done_ && err_done_; });
    return status_;
}

std::string ChildProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

RunResult run_program(const std::filesystem::path& program, ChildOptions options,
                      std::chrono::milliseconds timeout) {
    ChildProcess child(program, std::move(options));
    RunResult result;
    auto status = child.wait(timeout);
    if (!status) {
        result.timed_out = true;
        child.kill_now();
        status = child.wait(std::chrono::seconds(10));
    }
    if (status) {
        result.status = *status;
    }
    result.out = child.out();
    result.err = child.err();
    return result;
}

std::vector<pid_t> descendant_processes(pid_t pid) {
    std::vector<pid_t> out;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        std::error_code ec;
        const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream children(task.path() / "children");
            pid_t child = 0;
            while (children >> child) {
                out.push_back(child);
                todo.push_back(child);
            }
        }
    }
    return out;
}

std::string proc_file(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

std::filesystem::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace nimbuswatch::test
