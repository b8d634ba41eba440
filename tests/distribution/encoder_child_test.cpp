// The encoder child: its command line, its pure helpers, and a real ffmpeg
// that turns PCM on its input into MP3 on its output.

#include "distribution/encoder_child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

#include "support/icecast_server.h"

namespace nimbuswatch::distribution {
namespace {

using namespace std::chrono_literals;

// The child reads the stream's PCM and writes MP3 to its standard output: it
// is told no server and no credentials.
TEST(EncoderChild, CommandLineWritesMp3ToItsOutput) {
    const auto args = encoder_command("/usr/bin/ffmpeg", 48000, 128);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "/usr/bin/ffmpeg");
    EXPECT_EQ(args.back(), "pipe:1");
    const auto value_of = [&](const std::string& option) -> std::string {
        const auto it = std::find(args.begin(), args.end(), option);
        return it != args.end() && it + 1 != args.end() ? *(it + 1) : "(absent)";
    };
    const std::vector<std::pair<std::string, std::string>> options = {
        {"-i", "pipe:0"},        {"-ar", "48000"},     {"-ac", "1"},
        {"-c:a", "libmp3lame"},  {"-b:a", "128k"},     {"-flush_packets", "1"},
        {"-id3v2_version", "0"}, {"-write_xing", "0"},
    };
    for (const auto& [option, value] : options) {
        EXPECT_EQ(value_of(option), value) << option;
    }
    for (const std::string& arg : args) {
        EXPECT_EQ(arg.find("://"), std::string::npos) << arg;
        EXPECT_FALSE(arg.starts_with("-ice_")) << arg;
    }
}

TEST(EncoderChild, BacklogTrimKeepsWholeSamplesAndAlignment) {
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

TEST(EncoderChild, InvalidUtf8IsDropped) {
    EXPECT_EQ(drop_invalid_utf8("plain\n"), "plain\n");
    EXPECT_EQ(drop_invalid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(drop_invalid_utf8("a\xFF"
                                "b\xC3"
                                "c\xE2\x82"),
              "abc");
    EXPECT_EQ(drop_invalid_utf8("\xED\xA0\x80x"), "x");  // a surrogate
}

// Collects what a child writes on its standard output.
class Collector {
  public:
    EncoderOutput output() {
        EncoderOutput o;
        o.on_mp3 = [this](std::span<const std::byte> mp3) {
            std::lock_guard lock(mutex_);
            bytes_.append(reinterpret_cast<const char*>(mp3.data()), mp3.size());
            cv_.notify_all();
        };
        o.on_end = [this] {
            std::lock_guard lock(mutex_);
            ended_ = true;
            cv_.notify_all();
        };
        return o;
    }
    bool wait_bytes(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return bytes_.size() >= n; });
    }
    bool wait_end(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return ended_; });
    }
    std::string bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string bytes_;
    bool ended_ = false;
};

std::string ffmpeg_path() {
    const auto path = resolve_program("ffmpeg");
    return path ? *path : std::string("ffmpeg");
}

TEST(EncoderChild, RealFfmpegTurnsPcmIntoMp3) {
    Collector collector;
    std::vector<std::string> lines;
    EncoderChild child(
        encoder_command(ffmpeg_path(), 22050, 64), collector.output(),
        [&](const std::string& l) { lines.push_back(l); }, 1000ms, false);
    // Two seconds of a 1 kHz tone, fed as fast as the child takes it.
    std::vector<std::byte> pcm(2 * 22050 * 2);
    for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(
            16000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 22050)));
        pcm[2 * i] = static_cast<std::byte>(v & 0xFFU);
        pcm[2 * i + 1] = static_cast<std::byte>(v >> 8U);
    }
    std::stop_source stop;
    for (std::size_t at = 0; at < pcm.size(); at += 3000) {
        const auto piece = std::span<const std::byte>(pcm).subspan(
            at, std::min<std::size_t>(3000, pcm.size() - at));
        ASSERT_EQ(child.add(piece, stop.get_token()), EncoderChild::Outcome::ok);
    }
    ASSERT_EQ(child.flush(stop.get_token()), EncoderChild::Outcome::ok);
    // 64 kbit/s: a second of audio is 8000 bytes.
    ASSERT_TRUE(collector.wait_bytes(8000, 20s));
    child.stop();
    EXPECT_TRUE(collector.wait_end(5s));
    EXPECT_TRUE(child.exited());
    EXPECT_EQ(lines.front(), "Terminating ffmpeg (PID: " + std::to_string(child.pid()) + ")...");

    EXPECT_EQ(test::mp3_stream_problem(collector.bytes(), 22050, 0.9), "");
    // A stream from its first byte: no ID3 tag in front.
    EXPECT_NE(collector.bytes().substr(0, 3), "ID3");
}

TEST(EncoderChild, AChildThatEndsAtOnceLeavesItsErrorOutput) {
    Collector collector;
    auto args = encoder_command(ffmpeg_path(), 22050, 64);
    args[std::find(args.begin(), args.end(), "libmp3lame") - args.begin()] = "no_such_encoder";
    EncoderChild child(
        args, collector.output(), [](const std::string&) {}, 1000ms, false);
    EXPECT_TRUE(collector.wait_end(10s));
    EXPECT_NE(child.error_output(5s).find("no_such_encoder"), std::string::npos);
    EXPECT_TRUE(collector.bytes().empty());
}

}  // namespace
}  // namespace nimbuswatch::distribution
