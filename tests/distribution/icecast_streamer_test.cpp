// The Icecast streamer: its pure helpers, its ffmpeg command line, and its
// behaviour against a real Icecast server and Debian's ffmpeg.

#include "distribution/icecast_streamer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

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

TEST(IcecastConversion, FloatSamplesAreClippedAndTruncated) {
    const std::vector<std::pair<double, std::int16_t>> cases = {
        {0.0, 0},        {1.0, 32767},      {-1.0, -32767},   {1.5, 32767},
        {-1.5, -32767},  {0.5, 16383},      {-0.5, -16383},   {1e30, 32767},
        {-1e30, -32767}, {std::nan(""), 0}, {0.99999, 32766},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(float_to_pcm16(in), out);
    }
}

TEST(IcecastConversion, UserinfoIsPercentEncoded) {
    EXPECT_EQ(percent_encode_userinfo("source"), "source");
    EXPECT_EQ(percent_encode_userinfo("a/b?c#d%e:f@g h"), "a%2Fb%3Fc%23d%25e%3Af%40g%20h");
    EXPECT_EQ(percent_encode_userinfo("\xC3\xA9-._~"), "%C3%A9-._~");
}

TEST(IcecastConversion, InvalidUtf8IsDropped) {
    EXPECT_EQ(drop_invalid_utf8("plain\n"), "plain\n");
    EXPECT_EQ(drop_invalid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(drop_invalid_utf8("a\xFF"
                                "b\xC3"
                                "c\xE2\x82"),
              "abc");
    EXPECT_EQ(drop_invalid_utf8("\xED\xA0\x80x"), "x");  // a surrogate
}

TEST(IcecastBacklog, TrimKeepsWholeSamplesAndAlignment) {
    struct Case {
        std::size_t size;
        bool mid_sample;
        std::size_t max;
        std::size_t kept;
        std::size_t first_kept_after_head;  // index in the original of the byte after the head
    };
    const std::vector<Case> cases = {
        {10, false, 16, 10, 0},                         // short enough: untouched
        {20, false, 16, 16, 4},                         // 4 bytes (2 samples) dropped
        {21, true, 16, 17, 5},                          // head byte kept, 4 bytes dropped after it
        {19, true, 16, 17, 3},  {11, true, 16, 11, 1},  // short enough: untouched
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<std::byte> backlog(c.size);
        for (std::size_t i = 0; i < c.size; ++i) {
            backlog[i] = static_cast<std::byte>(i);
        }
        trim_pcm_backlog(backlog, c.max, c.mid_sample);
        ASSERT_EQ(backlog.size(), c.kept);
        const std::size_t head = c.mid_sample ? 1 : 0;
        if (head == 1) {
            EXPECT_EQ(backlog[0], std::byte{0});
        }
        EXPECT_EQ(backlog[head], static_cast<std::byte>(c.first_kept_after_head));
        EXPECT_EQ(backlog.back(), static_cast<std::byte>(c.size - 1));
    }
}

TEST(PcmBlockQueue, FullQueueDropsTheOldestBlock) {
    PcmBlockQueue queue(IcecastStreamer::kQueueCapacity);
    for (int i = 0; i < 101; ++i) {
        EXPECT_EQ(queue.push(PcmBlock{static_cast<std::byte>(i)}), i == 100);
    }
    EXPECT_EQ(queue.size(), 100u);
    EXPECT_EQ(queue.dropped(), 1u);
    std::stop_source stop;
    for (int i = 1; i <= 100; ++i) {
        const auto block = queue.pop_for(0ms, stop.get_token());
        ASSERT_TRUE(block);
        EXPECT_EQ((*block)[0], static_cast<std::byte>(i));
    }
    EXPECT_FALSE(queue.pop_for(10ms, stop.get_token()));
}

TEST(PcmBlockQueue, StopWakesAWaitingReader) {
    PcmBlockQueue queue(4);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.pop_for(10s, stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stopper.join();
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
    std::size_t count_prefix(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const auto& l) { return l.starts_with(prefix); }));
    }
    bool has(const std::string& line) const { return count(line) > 0; }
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

TEST_F(IcecastStreamerTest, CommandLineInOrder) {
    for (const std::string url : {"", "https://radio.example/"}) {
        SCOPED_TRACE(url);
        IcecastStreamerOptions o;
        o.ffmpeg_candidates = std::vector<std::string>{"ffmpeg"};
        // Two channels in the settings: the blocks are still mono.
        IcecastStreamer s("radio.example", 8443, " live ", "", "p@ss/w:rd", 48000, 2, 128, "Name X",
                          "Desc", "Genre", url, rec.log(), o);
        std::vector<std::string> expected = {"ffmpeg",
                                             "-hide_banner",
                                             "-loglevel",
                                             "warning",
                                             "-f",
                                             "s16le",
                                             "-ar",
                                             "48000",
                                             "-ac",
                                             "1",
                                             "-probesize",
                                             "32",
                                             "-analyzeduration",
                                             "0",
                                             "-i",
                                             "pipe:0",
                                             "-c:a",
                                             "libmp3lame",
                                             "-b:a",
                                             "128k",
                                             "-f",
                                             "mp3",
                                             "-ice_name",
                                             "Name X",
                                             "-ice_description",
                                             "Desc",
                                             "-ice_genre",
                                             "Genre",
                                             "-content_type",
                                             "audio/mpeg"};
        if (!url.empty()) {
            expected.insert(expected.end(), {"-ice_url", url});
        }
        expected.insert(expected.end(),
                        {"-rw_timeout", "10000000",
                         "icecast://source:p%40ss%2Fw%3Ard@radio.example:8443/live"});
        EXPECT_EQ(s.command(), expected);
        EXPECT_EQ(s.mount(), "/live");
        EXPECT_EQ(s.username(), "source");
        EXPECT_EQ(s.masked("x p@ss/w:rd y p%40ss%2Fw%3Ard"), "x **** y ****");
    }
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
    s->stop();  // never started: harmless
    EXPECT_TRUE(rec.has("[Icecast] Streamer stopped"));
}

TEST_F(IcecastStreamerTest, HostAndPasswordAreRequired) {
    for (const auto& [host, password] :
         std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", ""}, {"", "pw"}}) {
        SCOPED_TRACE(host + "/" + password);
        Recorder r;
        IcecastStreamerOptions o;
        o.ffmpeg_candidates = std::vector<std::string>{"ffmpeg"};
        IcecastStreamer s(host, 8000, "/m", "source", password, 22050, 1, 64, "n", "d", "g", "",
                          r.log(), o);
        ASSERT_TRUE(s.is_available());
        EXPECT_FALSE(s.start());
        EXPECT_TRUE(r.has("[Icecast] CRITICAL: Icecast host and password are required"));
        EXPECT_TRUE(
            r.has(std::string("[Icecast] Password set: ") + (password.empty() ? "False" : "True")));
        EXPECT_FALSE(s.has_process());
    }
}

// A real server: the stream reaches a listener as MP3, twice start, stop.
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
    EXPECT_TRUE(rec.has("[Icecast] Successfully connected to 127.0.0.1:" +
                        std::to_string(server.port()) + "/nwr.mp3"));
    EXPECT_TRUE(rec.has("[Icecast] Icecast streamer started successfully"));
    EXPECT_TRUE(s->start());
    EXPECT_TRUE(rec.has("[Icecast] Already running - ignoring duplicate start request"));
    EXPECT_EQ(rec.count_prefix("[Icecast] ffmpeg process started"), 1u);

    {
        ToneFeeder feeder(*s);
        ASSERT_TRUE(server.wait_source("/nwr.mp3", true, 5s)) << server.log();
        const test::HttpReply reply = test::http_get(server.port(), "/nwr.mp3", 3s);
        EXPECT_EQ(reply.status, 200) << reply.headers;
        EXPECT_NE(reply.headers.find("icy-name:Test Stream"), std::string::npos) << reply.headers;
        test::TempDir dir;
        test::write_file(dir / "l.mp3", reply.body);
        const auto audio = test::probe_audio(dir / "l.mp3");
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->codec, "mp3");
        EXPECT_EQ(audio->sample_rate, 22050);
        EXPECT_EQ(audio->channels, 1);
        EXPECT_GT(audio->duration, 1.0);
    }
    EXPECT_EQ(s->dropped_blocks(), 0u);

    const pid_t pid = rec.child_pid(0);
    s->stop();
    EXPECT_FALSE(s->is_connected());
    EXPECT_FALSE(s->has_process());
    EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(rec.has("[Icecast] Terminating ffmpeg (PID: " + std::to_string(pid) + ")..."));
    EXPECT_TRUE(rec.has("[Icecast] Streamer stopped"));
    EXPECT_TRUE(server.wait_source("/nwr.mp3", false, 5s));

    // The debug command line shows "****"; no line shows the password.
    EXPECT_EQ(rec.count("[Icecast] DEBUG: Full ffmpeg command:"), 1u);
    bool saw_masked_url = false;
    for (const auto& line : rec.lines()) {
        EXPECT_EQ(line.find(password), std::string::npos) << line;
        EXPECT_EQ(line.find(percent_encode_userinfo(password)), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
        saw_masked_url =
            saw_masked_url || line.find("icecast://source:****@127.0.0.1:") != std::string::npos;
    }
    EXPECT_TRUE(saw_masked_url);
    EXPECT_TRUE(rec.states().empty());  // start/stop report by their result
}

// A child that is refused exits within the start check: start fails after
// about 2 s with ffmpeg's own words, the password masked.
TEST_F(IcecastStreamerTest, RefusedChildFailsTheStartCheck) {
    test::IcecastServer server("right-password");
    struct Case {
        std::string name;
        int port;
        std::string expected_stderr;
    };
    const std::vector<Case> cases = {
        {"wrong password", server.port(), "401"},
        {"no server", test::free_tcp_port(), "Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        IcecastStreamerOptions o;
        o.ffmpeg_candidates = std::vector<std::string>{"ffmpeg"};
        IcecastStreamer s("127.0.0.1", c.port, "/m", "source", "wrong:pass", 22050, 1, 64, "n", "d",
                          "g", "", r.log(), o);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.start());
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, 1900ms);
        EXPECT_LT(took, 4s);
        EXPECT_TRUE(r.has("[Icecast] CRITICAL: ffmpeg exited immediately!"));
        bool saw = false;
        for (const auto& line : r.lines()) {
            EXPECT_EQ(line.find("wrong:pass"), std::string::npos) << line;
            EXPECT_EQ(line.find("wrong%3Apass"), std::string::npos) << line;
            if (line.starts_with("[Icecast] stderr: ")) {
                saw = true;
                EXPECT_NE(line.find(c.expected_stderr), std::string::npos) << line;
            }
        }
        EXPECT_TRUE(saw);
        EXPECT_FALSE(s.running());
        EXPECT_FALSE(s.has_process());
        EXPECT_FALSE(process_alive(r.child_pid(0)));
    }
}

// The child killed while streaming: the writer reports it, reconnects after
// the delay, and the listener gets audio again.
TEST_F(IcecastStreamerTest, KilledChildIsRestarted) {
    test::IcecastServer server;
    auto s = make(server.port(), server.source_password(), fast());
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
    test::TempDir dir;
    test::write_file(dir / "again.mp3", reply.body);
    const auto audio = test::probe_audio(dir / "again.mp3");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->codec, "mp3");
    s->stop();
    EXPECT_FALSE(process_alive(second));
}

// The server gone for good: every restart fails its check and the
// streamer gives up after the tenth, reporting the lost connection.
TEST_F(IcecastStreamerTest, GivesUpAfterTenFailedRestarts) {
    auto server = std::make_unique<test::IcecastServer>();
    IcecastStreamerOptions o = fast();
    // Long enough for a refused ffmpeg to have ended on a busy machine.
    o.start_check = util::Seconds(1.5);
    auto s = make(server->port(), server->source_password(), o);
    ASSERT_TRUE(s->start()) << rec.dump();
    ToneFeeder feeder(*s);
    server->stop(true);

    ASSERT_TRUE(rec.wait_for("[Icecast] Max reconnect attempts reached, stopping streamer", 60s));
    for (int n = 1; n <= 10; ++n) {
        EXPECT_EQ(
            rec.count("[Icecast] Reconnecting in 0.05s (attempt " + std::to_string(n) + ")..."), 1u)
            << n;
    }
    EXPECT_EQ(rec.count("[Icecast] Reconnecting in 0.05s (attempt 11)..."), 0u);
    EXPECT_EQ(rec.count("[Icecast] CRITICAL: ffmpeg exited immediately!"), 10u);
    EXPECT_FALSE(s->is_connected());
    EXPECT_FALSE(s->running());
    EXPECT_EQ(rec.states(), std::vector<bool>{false});
    // Given up: no child is left, and a later start may try again.
    EXPECT_FALSE(s->has_process());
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
