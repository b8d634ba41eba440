// The Icecast streamer: its pure helpers, its ffmpeg command line, and its
// behaviour against a real Icecast server and Debian's ffmpeg.

#include "distribution/icecast_streamer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <numbers>
#include <thread>

#include "support/child_process.h"
#include "support/icecast_server.h"
#include "support/temp_dir.h"

namespace nimbuswatch::distribution {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- helpers

TEST(IcecastNormalisation, MountAndUser) {
    struct Case {
        std::string in;
        std::string mount;
        std::string user;
    };
    const std::vector<Case> cases = {
        {"nwr.mp3", "/nwr.mp3", "nwr.mp3"},  {" /nwr ", "/nwr", "/nwr"}, {"", "/", "source"},
        {"  source  ", "/source", "source"}, {"/a/b", "/a/b", "/a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_icecast_mount(c.in), c.mount);
        EXPECT_EQ(normalize_icecast_username(c.in), c.user);
    }
}

// ------------------------------------------------------------ streamer kit

// Collects the streamer's log lines and state reports.
class Recorder {
  public:
    IcecastLogCallback log() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            cv_.notify_all();
        };
    }
    IcecastStateCallback state() {
        return [this](bool connected) {
            std::lock_guard lock(mutex_);
            states_.push_back(connected);
            cv_.notify_all();
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<bool> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    // The state reports once there are `n` of them (or after `timeout`).
    std::vector<bool> wait_states(std::size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return states_.size() >= n; });
        return states_;
    }
    std::size_t count(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    std::vector<std::string> lines_with_prefix(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                     [&](const auto& l) { return l.starts_with(prefix); });
        return out;
    }
    std::size_t count_prefix(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const auto& l) { return l.starts_with(prefix); }));
    }
    bool has(const std::string& line) const { return count(line) > 0; }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        states_.clear();
    }
    // Every line, for a failure message.
    std::string dump() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& l : lines_) {
            text += l + "\n";
        }
        return text;
    }
    // Waits until `line` has been logged `times` times.
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout,
                  std::size_t times = 1) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >=
                   times;
        });
    }
    bool wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout,
                     std::size_t times = 1) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count_if(
                       lines_.begin(), lines_.end(),
                       [&](const auto& l) { return l.starts_with(prefix); })) >= times;
        });
    }
    // The PID of the n-th (0-based) child started.
    pid_t child_pid(std::size_t n) const {
        std::lock_guard lock(mutex_);
        const std::string prefix = "[Icecast] ffmpeg process started (PID: ";
        for (const auto& l : lines_) {
            if (l.starts_with(prefix) && n-- == 0) {
                return static_cast<pid_t>(std::stoi(l.substr(prefix.size())));
            }
        }
        return -1;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<bool> states_;
};

bool process_alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

// Feeds a 1 kHz tone in real time (1024-frame blocks) while it lives.
class ToneFeeder {
  public:
    explicit ToneFeeder(IcecastStreamer& streamer, int rate = 22050)
        : thread_([&streamer, rate](std::stop_token stop) {
              std::vector<float> block(1024);
              std::size_t n = 0;
              auto next = std::chrono::steady_clock::now();
              while (!stop.stop_requested()) {
                  for (auto& s : block) {
                      s = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                             static_cast<double>(n++) / rate));
                  }
                  if (streamer.is_connected()) {
                      streamer.feed_audio(std::span<const float>(block));
                  }
                  next += std::chrono::microseconds(1024LL * 1'000'000 / rate);
                  std::this_thread::sleep_until(next);
              }
          }) {}

  private:
    std::jthread thread_;
};

class IcecastStreamerTest : public ::testing::Test {
  protected:
    std::unique_ptr<IcecastStreamer> make(int port, const std::string& password,
                                          IcecastStreamerOptions options = {},
                                          const std::string& mount = "nwr.mp3") {
        if (!options.ffmpeg_candidates) {
            options.ffmpeg_candidates = std::vector<std::string>{"ffmpeg"};
        }
        options.state_callback = rec.state();
        return std::make_unique<IcecastStreamer>("127.0.0.1", port, mount, "source", password,
                                                 22050, 1, 64, "Test Stream", "Test description",
                                                 "Weather", "", rec.log(), std::move(options));
    }

    static IcecastStreamerOptions fast() {
        IcecastStreamerOptions o;
        o.reconnect_delay = util::Seconds(0.05);
        return o;
    }

    Recorder rec;
};

// The child gets the encoder's arguments only: no server, no credentials.
TEST_F(IcecastStreamerTest, CommandLineHoldsNoServerAndNoSecret) {
    IcecastStreamerOptions o;
    o.ffmpeg_candidates = std::vector<std::string>{"ffmpeg"};
    // Two channels in the settings: the blocks are still mono.
    IcecastStreamer s("radio.example", 8443, " live ", "", "p@ss/w:rd", 48000, 2, 128, "Name X",
                      "Desc", "Genre", "https://radio.example/", rec.log(), o);
    EXPECT_EQ(s.command(), encoder_command("ffmpeg", 48000, 128));
    EXPECT_EQ(s.mount(), "/live");
    EXPECT_EQ(s.username(), "source");
    EXPECT_EQ(s.masked("x p@ss/w:rd y"), "x **** y");
}

TEST_F(IcecastStreamerTest, NoFfmpegMeansNotAvailableAndNoStart) {
    IcecastStreamerOptions o;
    o.ffmpeg_candidates = std::vector<std::string>{"/nonexistent/ffmpeg", "/bin/false"};
    auto s = make(1, "pw", o);
    EXPECT_FALSE(s->is_available());
    EXPECT_FALSE(s->start());
    EXPECT_FALSE(s->running());
    EXPECT_FALSE(s->has_process());
    const std::vector<std::string> want = {
        "[Icecast] Checking FFmpeg path: /nonexistent/ffmpeg",
        "[Icecast] Checking FFmpeg path: /bin/false",
        "[Icecast] FFmpeg not found in any searched location",
        "[Icecast] Search order: ['/nonexistent/ffmpeg', '/bin/false']",
        "[Icecast] Attempting to start Icecast stream...",
    };
    const auto lines = rec.lines();
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), want);
    EXPECT_TRUE(rec.has("[Icecast] FFmpeg path: None"));
    EXPECT_TRUE(rec.has("[Icecast] FFmpeg available: False"));
    EXPECT_TRUE(rec.has("[Icecast] CRITICAL: ffmpeg not found"));
    s->stop();  // never started: harmless, and nothing to report
    EXPECT_EQ(rec.count("[Icecast] Streamer stopped"), 0u);
}

// Settings that cannot stream are refused before anything connects; a mount
// that is not a plain path would send the stream elsewhere than the log says.
TEST_F(IcecastStreamerTest, UnusableSettingsAreRefused) {
    test::StuckServer server(test::StuckServer::Mode::silent);
    struct Case {
        std::string host;
        std::string password;
        std::string mount;
        std::string line;
    };
    const std::string plain =
        "is not a plain path (letters, digits, '-', '.', '_' and '~' between single '/')";
    const std::vector<Case> cases = {
        {"127.0.0.1", "", "/m", "CRITICAL: Icecast host and password are required"},
        {"", "pw", "/m", "CRITICAL: Icecast host and password are required"},
        {"127.0.0.1", "pw", "x?y.mp3", "CRITICAL: The mount setting \"/x?y.mp3\" " + plain},
        {"127.0.0.1", "pw", "/live#1", "CRITICAL: The mount setting \"/live#1\" " + plain},
        {"127.0.0.1", "pw", "", "CRITICAL: The mount setting \"/\" " + plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Recorder r;
        IcecastStreamerOptions o;
        o.ffmpeg_candidates = std::vector<std::string>{"ffmpeg"};
        IcecastStreamer s(c.host, server.port(), c.mount, "source", c.password, 22050, 1, 64, "n",
                          "d", "g", "", r.log(), o);
        ASSERT_TRUE(s.is_available());
        EXPECT_FALSE(s.start());
        EXPECT_TRUE(r.has("[Icecast] " + c.line)) << r.dump();
        EXPECT_TRUE(r.has(std::string("[Icecast] Password set: ") +
                          (c.password.empty() ? "False" : "True")));
        EXPECT_FALSE(s.has_process());
        EXPECT_FALSE(s.running());
    }
    EXPECT_FALSE(server.wait_connections(1, 0ms));
}

// Neither the command line nor the environment of any child of this process
// (the encoder, and this test's own icecast2) holds the password.
void expect_no_secret_in_children(const std::string& password, const std::string& fragment) {
    bool saw_encoder = false;
    for (const pid_t pid : test::descendant_processes(::getpid())) {
        const std::string cmdline = test::proc_file(pid, "cmdline");
        const std::string environ = test::proc_file(pid, "environ");
        SCOPED_TRACE(cmdline);
        EXPECT_FALSE(cmdline.empty());
        for (const std::string& secret : {password, fragment}) {
            EXPECT_EQ(cmdline.find(secret), std::string::npos);
            EXPECT_EQ(environ.find(secret), std::string::npos);
        }
        saw_encoder = saw_encoder || cmdline.find("pipe:1") != std::string::npos;
    }
    EXPECT_TRUE(saw_encoder);
}

// A real server: the stream reaches a listener as MP3, twice start, stop;
// the password is in no child and no log line.
TEST_F(IcecastStreamerTest, StreamsMp3ToAListener) {
    const std::string password = "s3cr/t?pw#1";
    test::IcecastServer server(password);
    IcecastStreamerOptions o = fast();
    o.debug = true;
    auto s = make(server.port(), password, o);
    ASSERT_TRUE(s->is_available());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(s->start()) << rec.dump() << server.log();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    EXPECT_TRUE(s->is_connected());
    const std::string target = "127.0.0.1:" + std::to_string(server.port()) + "/nwr.mp3";
    const auto lines = rec.lines();
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    // The server's yes comes before the encoder starts, the start check last.
    EXPECT_LT(at("[Icecast] Connecting to " + target + " as source..."),
              at("[Icecast] The server accepted the source"));
    EXPECT_LT(at("[Icecast] The server accepted the source"),
              at("[Icecast] DEBUG: Full ffmpeg command:"));
    EXPECT_LT(at("[Icecast] DEBUG: Full ffmpeg command:"),
              at("[Icecast] Successfully connected to " + target));
    EXPECT_LT(at("[Icecast] Successfully connected to " + target),
              static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_TRUE(rec.has("[Icecast] Icecast streamer started successfully"));
    EXPECT_TRUE(s->start());
    EXPECT_TRUE(rec.has("[Icecast] Already running - ignoring duplicate start request"));
    EXPECT_EQ(rec.count_prefix("[Icecast] ffmpeg process started"), 1u);

    {
        ToneFeeder feeder(*s);
        ASSERT_TRUE(server.wait_source("/nwr.mp3", true, 5s)) << server.log();
        expect_no_secret_in_children(password, "s3cr");
        const test::HttpReply reply = test::http_get(server.port(), "/nwr.mp3", 3s);
        EXPECT_EQ(reply.status, 200) << reply.headers;
        EXPECT_NE(reply.headers.find("icy-name:Test Stream"), std::string::npos) << reply.headers;
        EXPECT_EQ(test::mp3_stream_problem(reply.body, 22050, 1.0), "");
    }
    EXPECT_EQ(s->dropped_blocks(), 0u);

    const pid_t pid = rec.child_pid(0);
    s->stop();
    EXPECT_FALSE(s->is_connected());
    EXPECT_FALSE(s->has_process());
    EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(rec.has("[Icecast] Terminating ffmpeg (PID: " + std::to_string(pid) + ")..."));
    EXPECT_TRUE(server.wait_source("/nwr.mp3", false, 5s));
    s.reset();  // the destructor's own stop has nothing more to report
    EXPECT_EQ(rec.count("[Icecast] Streamer stopped"), 1u);

    EXPECT_EQ(rec.count("[Icecast] DEBUG: Full ffmpeg command:"), 1u);
    for (const auto& line : rec.lines()) {
        EXPECT_EQ(line.find(password), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    }
    EXPECT_TRUE(rec.states().empty());  // start/stop report by their result
}

// A server that refuses the source or never answers: start fails with the
// reason, within the bound, and no encoder is started.
TEST_F(IcecastStreamerTest, RefusedSourceFailsTheStart) {
    test::IcecastServer server("right-password");
    test::StuckServer silent(test::StuckServer::Mode::silent);
    struct Case {
        std::string name;
        int port;
        std::string reason;
    };
    // (Each reason of the source connection is tested with it; a closed
    // port is met again by the give-up test.)
    const std::vector<Case> cases = {
        {"wrong password", server.port(), "authentication refused by the server"},
        {"no answer", silent.port(), "no answer from the server within 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        IcecastStreamerOptions o;
        o.ffmpeg_candidates = std::vector<std::string>{"ffmpeg"};
        o.connect_timeout = 1s;
        IcecastStreamer s("127.0.0.1", c.port, "/m", "source", "wrong:pass", 22050, 1, 64, "n", "d",
                          "g", "", r.log(), o);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.start());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        const std::string line =
            "[Icecast] CRITICAL: Cannot stream to 127.0.0.1:" + std::to_string(c.port) +
            "/m: " + c.reason;
        EXPECT_EQ(r.count(line), 1u) << r.dump();
        EXPECT_EQ(r.count_prefix("[Icecast] ffmpeg process started"), 0u);
        EXPECT_EQ(r.count_prefix("[Icecast] Successfully connected"), 0u);
        for (const auto& l : r.lines()) {
            EXPECT_EQ(l.find("wrong:pass"), std::string::npos) << l;
        }
        EXPECT_FALSE(s.running());
        EXPECT_FALSE(s.has_process());
    }
    EXPECT_FALSE(server.has_source("/m"));
}

// An encoder that ends at once fails the start check with its own words.
TEST_F(IcecastStreamerTest, EncoderThatEndsAtOnceFailsTheStartCheck) {
    test::IcecastServer server;
    test::TempDir dir;
    const auto fake = dir / "ffmpeg";
    test::write_file(fake,
                     "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\necho 'encoder broke' >&2\n"
                     "exit 1\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    IcecastStreamerOptions o;
    o.ffmpeg_candidates = std::vector<std::string>{fake.string()};
    auto s = make(server.port(), server.source_password(), o);
    ASSERT_TRUE(s->is_available());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->start());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    EXPECT_TRUE(rec.has("[Icecast] The server accepted the source"));
    EXPECT_TRUE(rec.has("[Icecast] CRITICAL: ffmpeg exited immediately!")) << rec.dump();
    EXPECT_TRUE(rec.has("[Icecast] stderr: encoder broke")) << rec.dump();
    EXPECT_FALSE(s->has_process());
    EXPECT_TRUE(server.wait_source("/nwr.mp3", false, 5s));
}

// The child killed while streaming: the writer reports it, reconnects after
// the delay, and the listener gets audio again. A restart counts until a
// stream has run for stable_after: a second loss soon after is attempt 2.
TEST_F(IcecastStreamerTest, KilledChildIsRestarted) {
    test::IcecastServer server;
    for (const auto& [stable_after, second_attempt] :
         std::vector<std::pair<double, int>>{{60.0, 2}, {0.0, 1}}) {
        SCOPED_TRACE(stable_after);
        rec.clear();
        IcecastStreamerOptions o = fast();
        o.stable_after = util::Seconds(stable_after);
        auto s = make(server.port(), server.source_password(), o);
        ASSERT_TRUE(s->start()) << rec.dump();
        ToneFeeder feeder(*s);
        ASSERT_TRUE(server.wait_source("/nwr.mp3", true, 5s));
        const pid_t first = rec.child_pid(0);
        ASSERT_EQ(::kill(first, SIGKILL), 0);

        EXPECT_TRUE(rec.wait_for("[Icecast] Process died, will reconnect...", 5s));
        EXPECT_TRUE(rec.wait_for("[Icecast] Reconnecting in 0.05s (attempt 1)...", 5s));
        EXPECT_TRUE(rec.wait_prefix("[Icecast] Successfully connected to", 10s, 2));
        EXPECT_TRUE(s->is_connected());
        const pid_t second = rec.child_pid(1);
        EXPECT_NE(second, first);
        EXPECT_TRUE(process_alive(second));
        EXPECT_EQ(rec.wait_states(2, 2s), (std::vector<bool>{false, true}));

        ASSERT_TRUE(server.wait_source("/nwr.mp3", true, 5s));
        const test::HttpReply reply = test::http_get(server.port(), "/nwr.mp3", 2s);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(test::mp3_stream_problem(reply.body, 22050, 0.0), "");

        ASSERT_EQ(::kill(second, SIGKILL), 0);
        const std::string again =
            "[Icecast] Reconnecting in 0.05s (attempt " + std::to_string(second_attempt) + ")...";
        EXPECT_TRUE(rec.wait_for(again, 5s, second_attempt == 1 ? 2 : 1)) << rec.dump();
        EXPECT_TRUE(rec.wait_prefix("[Icecast] Successfully connected to", 10s, 3));
        s->stop();
        EXPECT_FALSE(process_alive(second));
        EXPECT_FALSE(process_alive(rec.child_pid(2)));
    }
}

// Icecast stopped and started again: the connection's loss is noticed and
// the stream goes on once the server is back.
TEST_F(IcecastStreamerTest, ServerRestartIsFollowed) {
    test::IcecastServer server;
    IcecastStreamerOptions o = fast();
    // However long the server takes to come back, the streamer keeps trying.
    o.max_reconnect_attempts = 1000000;
    auto s = make(server.port(), server.source_password(), o);
    ASSERT_TRUE(s->start()) << rec.dump();
    ToneFeeder feeder(*s);
    ASSERT_TRUE(server.wait_source("/nwr.mp3", true, 5s));
    server.restart();
    EXPECT_TRUE(rec.wait_prefix(
        "[Icecast] Lost the stream to 127.0.0.1:" + std::to_string(server.port()) + "/nwr.mp3 (",
        15s))
        << rec.dump();
    EXPECT_TRUE(rec.wait_prefix("[Icecast] Successfully connected to", 30s, 2)) << rec.dump();
    ASSERT_TRUE(server.wait_source("/nwr.mp3", true, 5s)) << server.log();
    const test::HttpReply reply = test::http_get(server.port(), "/nwr.mp3", 2s);
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(rec.has("[Icecast] Max reconnect attempts reached, stopping streamer"));
    EXPECT_FALSE(process_alive(rec.child_pid(0)));
    s->stop();
}

// The server gone for good, or replaced by one that accepts connections and
// never answers: every restart fails and the streamer gives up after the
// tenth, reporting the lost connection.
TEST_F(IcecastStreamerTest, GivesUpAfterTenFailedRestarts) {
    for (const bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "server hangs" : "server gone");
        rec.clear();
        auto server = std::make_unique<test::IcecastServer>();
        const int port = server->port();
        IcecastStreamerOptions o = fast();
        o.connect_timeout = 300ms;
        if (hangs) {
            o.reconnect_delay = util::Seconds(0.5);
        }
        auto s = make(port, server->source_password(), o);
        ASSERT_TRUE(s->start()) << rec.dump();
        ToneFeeder feeder(*s);
        server->stop(true);
        std::unique_ptr<test::StuckServer> stuck;
        if (hangs) {
            stuck = std::make_unique<test::StuckServer>(test::StuckServer::Mode::silent, port);
        }

        ASSERT_TRUE(
            rec.wait_for("[Icecast] Max reconnect attempts reached, stopping streamer", 60s))
            << rec.dump();
        const std::string delay = hangs ? "0.5" : "0.05";
        for (int n = 1; n <= 10; ++n) {
            EXPECT_EQ(rec.count("[Icecast] Reconnecting in " + delay + "s (attempt " +
                                std::to_string(n) + ")..."),
                      1u)
                << n;
        }
        EXPECT_EQ(rec.count_prefix("[Icecast] Reconnecting in " + delay + "s (attempt 11)"), 0u);
        const std::string cannot =
            "[Icecast] CRITICAL: Cannot stream to 127.0.0.1:" + std::to_string(port) + "/nwr.mp3: ";
        const std::string refused = cannot + "connection to the server failed: Connection refused";
        const std::string silent = cannot + "no answer from the server within 0.3 s";
        EXPECT_EQ(rec.count_prefix(cannot), 10u) << rec.dump();
        if (hangs) {
            // A first attempt may still meet the closed port before the
            // hanging server has taken it over; the last ones meet that server.
            EXPECT_EQ(rec.count(refused) + rec.count(silent), 10u) << rec.dump();
            EXPECT_EQ(rec.lines_with_prefix(cannot).back(), silent);
        } else {
            EXPECT_EQ(rec.count(refused), 10u) << rec.dump();
        }
        EXPECT_EQ(rec.count_prefix("[Icecast] Successfully connected"), 1u);
        EXPECT_FALSE(s->is_connected());
        EXPECT_FALSE(s->running());
        EXPECT_EQ(rec.states(), std::vector<bool>{false});
        // Given up: no child is left, and a later start may try again.
        EXPECT_FALSE(s->has_process());
        if (stuck) {
            EXPECT_TRUE(stuck->wait_connections(10, 0ms));
        }
    }
}

// stop() while the writer waits to reconnect starts no child.
TEST_F(IcecastStreamerTest, StopDuringTheReconnectWaitStartsNoChild) {
    test::IcecastServer server;
    IcecastStreamerOptions o;
    o.reconnect_delay = util::Seconds(1.5);
    auto s = make(server.port(), server.source_password(), o);
    ASSERT_TRUE(s->start()) << rec.dump();
    ToneFeeder feeder(*s);
    ASSERT_EQ(::kill(rec.child_pid(0), SIGKILL), 0);
    ASSERT_TRUE(rec.wait_for("[Icecast] Reconnecting in 1.5s (attempt 1)...", 5s));
    const auto t0 = std::chrono::steady_clock::now();
    s->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // the wait was cut short
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(rec.count_prefix("[Icecast] ffmpeg process started"), 1u);
    EXPECT_FALSE(s->has_process());
    EXPECT_FALSE(server.has_source("/nwr.mp3"));
}

// A quick Disconnect/Connect: the old child and writer are gone before the
// new run streams, so there is one child on the mount.
TEST_F(IcecastStreamerTest, RestartLeavesOneChild) {
    test::IcecastServer server;
    auto s = make(server.port(), server.source_password(), fast());
    ToneFeeder feeder(*s);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(s->start()) << rec.dump() << server.log();
        EXPECT_TRUE(s->is_connected());
        s->stop();
        EXPECT_FALSE(process_alive(rec.child_pid(static_cast<std::size_t>(round))));
    }
    ASSERT_TRUE(s->start()) << rec.dump();
    EXPECT_TRUE(server.wait_source("/nwr.mp3", true, 5s));
    EXPECT_EQ(rec.count_prefix("[Icecast] Process died"), 0u);
    EXPECT_EQ(rec.count_prefix("[Icecast] CRITICAL"), 0u);
    EXPECT_EQ(rec.count_prefix("[Icecast] ffmpeg process started"), 3u);
}

// A Disconnect while Connect is still in its start check: start fails, the
// child is gone, and stop does not wait for a writer that never ran.
TEST_F(IcecastStreamerTest, StopDuringTheStartCheck) {
    test::IcecastServer server;
    auto s = make(server.port(), server.source_password(), fast());
    std::atomic<int> started{-1};
    std::thread connect([&] { started = s->start() ? 1 : 0; });
    ASSERT_TRUE(rec.wait_prefix("[Icecast] ffmpeg process started", 5s));
    const auto t0 = std::chrono::steady_clock::now();
    s->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    connect.join();
    EXPECT_EQ(started, 0);
    EXPECT_FALSE(s->running());
    EXPECT_FALSE(s->has_process());
    EXPECT_FALSE(process_alive(rec.child_pid(0)));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.count_prefix("[Icecast] ffmpeg process started"), 1u);
    // And the streamer can be started again afterwards.
    EXPECT_TRUE(s->start());
    EXPECT_TRUE(s->is_connected());
}

// A Disconnect, or a Ctrl+C that the streamer is asked about, while start()
// waits for a server that never answers: start fails at once, quietly, and
// no encoder is started.
TEST_F(IcecastStreamerTest, StopWhileWaitingForTheServer) {
    for (const bool by_stop : {true, false}) {
        SCOPED_TRACE(by_stop ? "stop()" : "abandon_start");
        rec.clear();
        test::StuckServer silent(test::StuckServer::Mode::silent);
        std::atomic<bool> interrupted{false};
        IcecastStreamerOptions o = fast();
        o.connect_timeout = 600s;
        o.abandon_start = [&] { return interrupted.load(); };
        auto s = make(silent.port(), "pw", o);
        std::atomic<int> started{-1};
        std::thread connect([&] { started = s->start() ? 1 : 0; });
        ASSERT_TRUE(silent.wait_connections(1, 10s));
        if (by_stop) {
            s->stop();
        } else {
            interrupted = true;
        }
        connect.join();
        EXPECT_EQ(started, 0);
        EXPECT_TRUE(rec.has("[Icecast] Connecting given up")) << rec.dump();
        EXPECT_EQ(rec.count_prefix("[Icecast] CRITICAL"), 0u) << rec.dump();
        EXPECT_EQ(rec.count_prefix("[Icecast] ffmpeg process started"), 0u);
        EXPECT_FALSE(s->running());
        EXPECT_FALSE(s->has_process());
    }
}

// A child that stops taking input (stalled): the bounded writes time out,
// the fifth in a row is persistent, the child is replaced, and the fan-out
// side is never held up.
TEST_F(IcecastStreamerTest, StalledChildIsReplaced) {
    test::IcecastServer server;
    IcecastStreamerOptions o = fast();
    o.write_timeout = 200ms;
    auto s = make(server.port(), server.source_password(), o);
    ASSERT_TRUE(s->start()) << rec.dump();
    const pid_t first = rec.child_pid(0);
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    std::vector<float> block(1024, 0.25f);
    std::chrono::nanoseconds slowest{0};
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!rec.has("[Icecast] Process died, will reconnect...") &&
           rec.count_prefix("[Icecast] Persistent write error") == 0 &&
           std::chrono::steady_clock::now() < until) {
        const auto t = std::chrono::steady_clock::now();
        s->feed_audio(std::span<const float>(block));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
        std::this_thread::sleep_for(5ms);
    }
    ::kill(first, SIGCONT);
    EXPECT_TRUE(rec.has("[Icecast] Persistent write error after 5 attempts: write timed out"));
    EXPECT_TRUE(rec.wait_prefix("[Icecast] Successfully connected to", 15s, 2));
    EXPECT_FALSE(process_alive(first));
    EXPECT_GT(s->dropped_blocks(), 0u);
    EXPECT_LT(slowest, 50ms);
    s->stop();
}

}  // namespace
}  // namespace nimbuswatch::distribution
