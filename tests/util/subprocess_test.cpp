#include "util/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace nimbuswatch::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(UniqueFd fd) {
    LineReader reader(std::move(fd));
    std::string text;
    while (auto line = reader.read_line()) {
        text += *line;
    }
    return text;
}

std::span<const std::byte> bytes_of(const std::string& text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// Restores a signal's disposition at scope exit.
class ScopedSignal {
  public:
    ScopedSignal(int sig, void (*handler)(int)) : sig_(sig) { old_ = ::signal(sig, handler); }
    ~ScopedSignal() { ::signal(sig_, old_); }
    ScopedSignal(const ScopedSignal&) = delete;
    ScopedSignal& operator=(const ScopedSignal&) = delete;

  private:
    int sig_;
    void (*old_)(int);
};

bool vanishes(pid_t pid) {
    for (int i = 0; i < 10000; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(Subprocess, ArgumentsReachTheProgramVerbatim) {
    auto child = Subprocess::spawn(
        {"/usr/bin/printf", "%s|", "two words", "$HOME", ";", "*", "", "'quoted'"});
    EXPECT_EQ(read_all(child.take_stdout()), "two words|$HOME|;|*||'quoted'|");
    const ExitStatus status = child.wait();
    EXPECT_TRUE(status.exited());
    EXPECT_EQ(status.exit_code, 0);
}

TEST(Subprocess, StdinToStdoutRoundTrip) {
    auto child = Subprocess::spawn({"/bin/cat"});
    std::string data;
    for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) {
        data += "line " + std::to_string(i) + "\n";
    }
    std::string echoed;
    std::thread reader(
        [&echoed, fd = child.take_stdout()]() mutable { echoed = read_all(std::move(fd)); });
    const WriteResult result = child.write_all(bytes_of(data), 20s);
    child.close_stdin();
    reader.join();
    EXPECT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result.bytes_written, data.size());
    EXPECT_EQ(echoed, data);
    EXPECT_EQ(child.wait().exit_code, 0);
}

TEST(Subprocess, ExitCodesAndSignals) {
    {
        auto child = Subprocess::spawn({"/bin/false"});
        const ExitStatus status = child.wait();
        EXPECT_TRUE(status.exited());
        EXPECT_EQ(status.exit_code, 1);
        EXPECT_FALSE(child.kill());  // already reaped: no signal to a reused pid
    }
    for (const bool use_kill : {false, true}) {
        SCOPED_TRACE(use_kill ? "kill" : "terminate");
        auto child = Subprocess::spawn({"/bin/sleep", "60"});
        EXPECT_FALSE(child.wait_for(20ms).has_value());
        EXPECT_TRUE(child.running());
        EXPECT_TRUE(use_kill ? child.kill() : child.terminate());
        const auto status = child.wait_for(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_FALSE(status->exited());
        EXPECT_EQ(status->signal, use_kill ? SIGKILL : SIGTERM);
        EXPECT_FALSE(child.running());
    }
}

TEST(Subprocess, StartFailuresAreReported) {
    test::TempDir dir;
    const fs::path not_executable = dir / "program";
    test::write_file(not_executable, "#!/bin/sh\necho hi\n");
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        std::vector<std::string> argv;
        int error;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"/nonexistent/program"},
         ENOENT,
         "cannot start /nonexistent/program: No such file or directory"},
        {{not_executable.string()},
         EACCES,
         "cannot start " + not_executable.string() + ": Permission denied"},
        {{}, EINVAL, "cannot start a program without a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            Subprocess::spawn(c.argv);
            ADD_FAILURE() << "started";
        } catch (const SubprocessError& e) {
            EXPECT_EQ(e.error_code(), c.error);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Subprocess, WriteToAChildThatStopsReadingTimesOut) {
    SubprocessOptions options;
    options.stdout_mode = StreamMode::null;
    auto child = Subprocess::spawn({"/bin/sleep", "60"}, options);
    const std::string data(4 * 1024 * 1024, 'x');
    const WriteResult result = child.write_all(bytes_of(data), 50ms);
    EXPECT_EQ(result.status, WriteResult::Status::timed_out);
    EXPECT_EQ(result.message(), "write timed out");
    EXPECT_GT(result.bytes_written, 0U);  // the pipe took what it could hold
    EXPECT_LT(result.bytes_written, data.size());
}

// The timeout bounds the whole write, not each wait for room: a child that
// keeps reading, but slowly (4 KiB every 20 ms), does not hold the writer
// past it.
TEST(Subprocess, WriteTimeoutIsATotalBoundWhileTheChildReadsSlowly) {
    auto child = Subprocess::spawn(
        {"/usr/bin/python3", "-c",
         "import os, time\nprint('reading', flush=True)\nwhile os.read(0, 4096):\n"
         "    time.sleep(0.02)\n"});
    LineReader ready(child.take_stdout());
    ASSERT_TRUE(ready.read_line().has_value());
    const std::string data(1024 * 1024, 'x');  // over 5 s at the child's pace
    const auto start = std::chrono::steady_clock::now();
    const WriteResult result = child.write_all(bytes_of(data), 200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.status, WriteResult::Status::timed_out);
    // More than the pipe holds went through: the child was reading all along.
    EXPECT_GT(result.bytes_written, 64U * 1024);
    EXPECT_LT(result.bytes_written, data.size());
    EXPECT_LT(took, 1500ms);
}

TEST(Subprocess, StdinPipeSizeCanBeEnlarged) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{256 * 1024}}) {
        SCOPED_TRACE(size);
        SubprocessOptions options;
        options.stdout_mode = StreamMode::null;
        options.stdin_pipe_size = size;
        auto child = Subprocess::spawn({"/bin/sleep", "60"}, options);
        const std::string data(2 * 1024 * 1024, 'x');
        const WriteResult result = child.write_all(bytes_of(data), 0ms);
        EXPECT_EQ(result.status, WriteResult::Status::timed_out);
        EXPECT_EQ(result.bytes_written, size == 0 ? 64U * 1024 : size);
    }
}

TEST(Subprocess, WriteToAGoneChildFailsWithEpipeEvenWithoutIgnoringSigpipe) {
    const ScopedSignal default_sigpipe(SIGPIPE, SIG_DFL);
    auto child = Subprocess::spawn({"/bin/true"});
    child.wait();
    const std::string data(1024, 'x');
    const WriteResult result = child.write_all(bytes_of(data), 1s);
    // Still alive: the SIGPIPE of our own write was swallowed.
    EXPECT_EQ(result.status, WriteResult::Status::failed);
    EXPECT_EQ(result.error_code, EPIPE);
    EXPECT_EQ(result.message(), "Broken pipe");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

    child.close_stdin();
    EXPECT_EQ(child.write_all(bytes_of(data), 1s).error_code, EBADF);
}

TEST(Subprocess, ChildGetsOnlyItsStandardDescriptors) {
    // Opened without close-on-exec, as careless library code might.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int leaked = ::dup2(opened, 100);
    ::close(opened);
    ASSERT_EQ(leaked, 100);
    auto child =
        Subprocess::spawn({"/usr/bin/readlink", "/proc/self/fd/" + std::to_string(leaked)});
    const std::string out = read_all(child.take_stdout());
    const ExitStatus status = child.wait();
    ::close(leaked);
    EXPECT_EQ(out, "");
    EXPECT_NE(status.exit_code, 0);
}

TEST(Subprocess, IgnoredSignalsAreNotPassedOn) {
    const ScopedSignal ignore_pipe(SIGPIPE, SIG_IGN);
    const ScopedSignal ignore_int(SIGINT, SIG_IGN);
    auto child = Subprocess::spawn({"/bin/grep", "^SigIgn:", "/proc/self/status"});
    const std::string line = read_all(child.take_stdout());
    child.wait();
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0U) << line;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0U) << line;
    EXPECT_EQ(mask & (1ULL << (SIGINT - 1)), 0U) << line;
}

TEST(Subprocess, EnvironmentAndNullStreams) {
    SubprocessOptions options;
    options.environment = std::vector<std::string>{"ALPHA=1", "BETA=two words"};
    options.stdin_mode = StreamMode::null;
    auto child = Subprocess::spawn({"/usr/bin/env"}, options);
    EXPECT_FALSE(child.stdin_open());
    EXPECT_EQ(read_all(child.take_stdout()), "ALPHA=1\nBETA=two words\n");
    child.wait();

    options = {};
    options.stdout_mode = StreamMode::null;
    options.stderr_mode = StreamMode::null;
    auto quiet = Subprocess::spawn({"/bin/echo", "hi"}, options);
    EXPECT_FALSE(quiet.take_stdout().valid());
    EXPECT_FALSE(quiet.take_stderr().valid());
    EXPECT_EQ(quiet.wait().exit_code, 0);
}

// A terminal's Ctrl+C goes to the foreground process group; a child in a
// group of its own is left to us to end.
TEST(Subprocess, ChildLeadsAProcessGroupOfItsOwn) {
    auto child = Subprocess::spawn({"/bin/sleep", "60"});
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
    EXPECT_TRUE(child.terminate());
    const auto status = child.wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGTERM);
}

TEST(Subprocess, DestroyingTheHandleKillsAndReapsTheChild) {
    pid_t pid = -1;
    {
        auto child = Subprocess::spawn({"/bin/sleep", "60"});
        pid = child.pid();
        Subprocess moved = std::move(child);
        EXPECT_EQ(moved.pid(), pid);
        EXPECT_EQ(child.pid(), -1);  // NOLINT(bugprone-use-after-move)
    }
    // Killed, and reaped (a zombie would still answer kill(pid, 0)).
    EXPECT_TRUE(vanishes(pid));
}

TEST(Subprocess, ReaderSeesEndOfFileWhenItsChildDies) {
    auto child = Subprocess::spawn({"/bin/sleep", "60"});
    LineReader reader(child.take_stdout());
    child.kill();
    EXPECT_FALSE(reader.read_line().has_value());
}

TEST(LineReader, SplitsLinesKeepsTheLastPieceAndCapsLength) {
    struct Case {
        std::string input;
        std::size_t max;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"one\ntwo\n", 100, {"one\n", "two\n"}},
        {"one\ntail", 100, {"one\n", "tail"}},
        {"\n\n", 100, {"\n", "\n"}},
        {"", 100, {}},
        {"abcdefghij\nxy\n", 4, {"abcd", "efgh", "ij\n", "xy\n"}},
        {"abcd\n", 4, {"abcd", "\n"}},
        {std::string("nul\0byte\n", 9), 100, {std::string("nul\0byte\n", 9)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd write_end(fds[1]);
        LineReader reader{UniqueFd{fds[0]}, c.max};
        ASSERT_EQ(::write(write_end.get(), c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        write_end.reset();
        std::vector<std::string> lines;
        while (auto line = reader.read_line()) {
            lines.push_back(*line);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(FindInPath, SearchesEntriesInOrder) {
    test::TempDir dir;
    for (const char* d : {"a", "b", "c", "cwd"}) {
        fs::create_directory(dir / d);
    }
    const auto put = [&](const std::string& rel, fs::perms perms) {
        test::write_file(dir / rel, "#!/bin/true\n");
        fs::permissions(dir / rel, perms);
    };
    const auto exec = fs::perms::owner_all;
    const auto plain = fs::perms::owner_read | fs::perms::owner_write;
    put("b/tool", exec);
    put("c/tool", exec);
    put("a/plain", plain);
    put("c/plain", exec);
    fs::create_directory(dir / "a/dir");
    put("c/dir", exec);
    put("cwd/here", exec);

    const std::string a = (dir / "a").string();
    const std::string b = (dir / "b").string();
    const std::string c = (dir / "c").string();
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir / "cwd");
    struct Case {
        std::string name;
        std::string path;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"tool", a + ":" + b + ":" + c, dir / "b/tool"},
        {"tool", c + ":" + b, dir / "c/tool"},
        {"plain", a + ":" + c, dir / "c/plain"},
        {"dir", a + ":" + c, dir / "c/dir"},
        {"here", a + "::" + b, fs::path("./here")},
        {"here", ":" + a, fs::path("./here")},
        {"here", a + ":", fs::path("./here")},
        {"here", a + ":" + b, std::nullopt},
        {"missing", a + ":" + b + ":" + c, std::nullopt},
        {(dir / "b/tool").string(), "", dir / "b/tool"},
        {(dir / "a/plain").string(), a, std::nullopt},
        {"", a, std::nullopt},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name + " in " + cs.path);
        EXPECT_EQ(find_in_path(cs.name, cs.path), cs.expected);
    }
    fs::current_path(old_cwd);

    EXPECT_TRUE(is_executable_file(dir / "b/tool"));
    EXPECT_FALSE(is_executable_file(dir / "a/plain"));
    EXPECT_FALSE(is_executable_file(dir / "a/dir"));
    EXPECT_FALSE(is_executable_file(dir / "nothing"));
    // Without an explicit search path, PATH is used.
    EXPECT_TRUE(find_in_path("sh").has_value());
}

}  // namespace
}  // namespace nimbuswatch::util
