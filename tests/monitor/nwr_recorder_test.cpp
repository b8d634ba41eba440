// The coordinator: construction, the monitoring loop, the fan-out thread,
// stop, the device list and the issue list.

#include "monitor/nwr_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <csignal>
#include <latch>
#include <regex>

#include "distribution/upload_queue.h"
#include "monitor/interrupt.h"
#include "monitor_fakes.h"
#include "support/icecast_server.h"
#include "util/text.h"

namespace nimbuswatch::monitor {
namespace {

using testing::CoordinatorTest;
using testing::eventually;
using testing::FakeDecoderStage;
using testing::FakeInput;
using testing::FakeWindow;
using testing::lines_of;
using testing::make_header;
using testing::read_stream;

const std::string kEq(60, '=');

std::vector<FakeInput::Item> constant_blocks(int count, std::size_t frames = 1024) {
    std::vector<FakeInput::Item> items;
    for (int i = 0; i < count; ++i) {
        items.push_back({std::vector<float>(frames, 0.01f * static_cast<float>(i + 1)), 0});
    }
    return items;
}

std::vector<short> read_wav_samples(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return {};
    }
    std::vector<short> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_read_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return samples;
}

class NWRRecorderTest : public CoordinatorTest {
  protected:
    // Input factory handing out `input` once and remembering the device.
    void use_input(std::unique_ptr<FakeInput> input) { next_input = std::move(input); }
    NWRRecorder& build_with_input(WindowInterface* window = nullptr,
                                  NWRRecorderOptions extra = {}) {
        NWRRecorderOptions o = options();
        o.input_factory = [this](std::optional<int> device) -> std::unique_ptr<audio::AudioInput> {
            requested_devices.push_back(device);
            if (!next_input) {
                throw audio::AudioError("no such device");
            }
            return std::move(next_input);
        };
        if (extra.decoder_factory) {
            o.decoder_factory = extra.decoder_factory;
        }
        o.ring_capacity_blocks = extra.ring_capacity_blocks;
        recorder = std::make_unique<NWRRecorder>(config, window, std::move(o));
        return *recorder;
    }

    std::unique_ptr<FakeInput> next_input;
    std::vector<std::optional<int>> requested_devices;
};

TEST_F(NWRRecorderTest, ConstructionLogsItsSettings) {
    struct Case {
        std::string name;
        std::function<void(config::Config&)> setup;
        std::vector<std::string> expected;  // in order, among the messages
        std::vector<std::pair<std::string, std::string>> issues;
    };
    const std::vector<Case> cases = {
        {"defaults without detectors",
         [](config::Config&) {},
         {"INFO Nimbuswatch initialized", "INFO Sample rate: 22050 Hz",
          "INFO Output directory: ", "INFO Detectors enabled: SAME=False, 1050Hz=False"},
         {}},
        {"tone detector and 48000 Hz",
         [](config::Config& c) {
             c.tone_enabled = true;
             c.sample_rate = 48000;
         },
         {"INFO Nimbuswatch initialized", "INFO Sample rate: 48000 Hz",
          "INFO Output directory: ", "INFO Detectors enabled: SAME=False, 1050Hz=True"},
         {}},
        {"two channels",
         [](config::Config& c) { c.channels = 2; },
         {"WARNING channels is set to 2, but the input is taken as one channel: recordings are "
          "written mono (1 channel)",
          "INFO Nimbuswatch initialized"},
         {}},
        {"icecast without ffmpeg",
         [](config::Config& c) {
             c.icecast_enabled = true;
             c.icecast_host = "127.0.0.1";
         },
         {"INFO Initializing Icecast streamer (enabled=True, host=127.0.0.1:8000)",
          "INFO [Icecast] Checking FFmpeg path: /nonexistent/ffmpeg",
          "INFO [Icecast] FFmpeg not found in any searched location",
          "INFO [Icecast] Search order: ['/nonexistent/ffmpeg']",
          "WARNING ✗ Icecast streamer: ffmpeg not found - streaming will not work unless "
          "installed",
          "ERROR [Icecast] FFmpeg not found - streaming will not work unless installed",
          "INFO Nimbuswatch initialized"},
         {{"Icecast", "FFmpeg not found - streaming will not work unless installed"}}},
        {"remote uploads",
         [](config::Config& c) {
             c.upload_mode = "remote";
             c.upload_protocol = "ftp";
         },
         {"INFO Recording uploader initialized (mode: remote, protocol: ftp)",
          "INFO Nimbuswatch initialized"},
         {}},
        {"upload mode in capitals",
         [](config::Config& c) { c.upload_mode = "Remote"; },
         {"INFO Recording uploader initialized (mode: remote, protocol: sftp)"},
         {}},
        {"upload mode typo",
         [](config::Config& c) { c.upload_mode = "remtoe"; },
         {"ERROR [FTP/SFTP] Unknown upload mode 'remtoe' (accepted: local, remote, both): "
          "nothing will be uploaded",
          "INFO Nimbuswatch initialized"},
         {{"FTP/SFTP",
           "Unknown upload mode 'remtoe' (accepted: local, remote, both): nothing will be "
           "uploaded"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config = config::Config{};
        config.output_dir = (dir / "out").string();
        config.eas_enabled = false;
        config.tone_enabled = false;
        c.setup(config);
        FakeWindow window;
        const std::size_t before = messages().size();
        auto& r = build(&window);
        const auto all = messages();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(before),
                                       all.end());
        std::size_t at = 0;
        for (const auto& expected : c.expected) {
            const std::string want =
                expected == "INFO Output directory: " ? expected + config.output_dir : expected;
            auto it = std::find(fresh.begin() + static_cast<std::ptrdiff_t>(at), fresh.end(), want);
            ASSERT_NE(it, fresh.end()) << want;
            at = static_cast<std::size_t>(it - fresh.begin()) + 1;
        }
        EXPECT_EQ(window.issues(), c.issues);
        EXPECT_EQ(r.issues().size(), c.issues.size());
        EXPECT_EQ(r.tone_detector != nullptr, config.tone_enabled);
        EXPECT_EQ(r.eas_decoder, nullptr);
        const std::string mode = util::to_lower(config.upload_mode);
        EXPECT_EQ(r.uploader != nullptr, mode == "remote" || mode == "both");
        EXPECT_EQ(r.icecast_streamer.load(), nullptr);
        EXPECT_EQ(r.test_event_codes, (std::set<std::string>{"RMT", "RWT", "DMO", "NPT"}));
        recorder.reset();
    }
}

TEST_F(NWRRecorderTest, UploaderThatCannotBeBuiltIsAnIssue) {
    // The real uploader: an unknown protocol must not fall back to plain FTP.
    config.output_dir = (dir / "out").string();
    config.eas_enabled = false;
    config.tone_enabled = false;
    config.upload_mode = "both";
    config.upload_protocol = "ftpes";
    config.upload_password = "Hidden-Pass-9";
    FakeWindow window;
    NWRRecorderOptions o = options();
    o.uploader_factory = nullptr;
    recorder = std::make_unique<NWRRecorder>(config, &window, std::move(o));
    EXPECT_EQ(recorder->uploader, nullptr);
    const auto issues = window.issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].first, "FTP/SFTP");
    EXPECT_THAT(issues[0].second,
                ::testing::HasSubstr("Failed to initialize uploader: unknown upload "
                                     "protocol 'ftpes'"));
    EXPECT_THAT(program_log(), ::testing::Not(::testing::HasSubstr("Hidden-Pass-9")));
}

// The retention runs with the monitor and keeps what the uploader still has
// to send; the recording the run is writing is never a candidate.
TEST_F(NWRRecorderTest, RetentionDeletesOldRecordingsButNotThoseWaitingForUpload) {
    config.upload_mode = "both";
    config.retention_days = 30;
    const std::filesystem::path out_path = out_dir();
    std::filesystem::create_directories(out_path);
    const auto old_file = [&](const std::string& name) {
        const std::filesystem::path path = out_path / name;
        test::write_file(path, "RIFF");
        const auto when = std::chrono::time_point_cast<util::TimePoint::duration>(
            clock.now() - std::chrono::hours(24 * 40));
        std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
        return path;
    };
    const std::filesystem::path waiting = old_file("EAS_TOR_20261101_120000.wav");
    const std::filesystem::path sent = old_file("EAS_SVR_20261101_130000.wav");
    use_input(std::make_unique<FakeInput>(constant_blocks(5)));
    auto& r = build_with_input();
    ASSERT_NE(uploader, nullptr);
    uploader->queue_upload(waiting.string(), false);
    uploader->queue_upload(sent.string(), false);
    uploader->mark_done(sent.string());
    r.start();
    EXPECT_TRUE(std::filesystem::exists(waiting));
    EXPECT_FALSE(std::filesystem::exists(sent));
    EXPECT_EQ(count_message("INFO [Retention] Deleted " + sent.string() +
                            " (40.0 days old, the limit is 30 days)"),
              1u);
}

// Without an uploader this run, what an earlier run left in the upload
// queue's journal is still kept.
TEST_F(NWRRecorderTest, RetentionKeepsFilesAnEarlierRunLeftInTheUploadQueue) {
    config.retention_days = 30;
    const std::filesystem::path out_path = out_dir();
    std::filesystem::create_directories(out_path);
    std::vector<std::filesystem::path> files;
    for (const char* name : {"EAS_TOR_20261101_120000.wav", "EAS_SVR_20261101_130000.wav"}) {
        const std::filesystem::path path = out_path / name;
        test::write_file(path, "RIFF");
        const auto when = std::chrono::time_point_cast<util::TimePoint::duration>(
            clock.now() - std::chrono::hours(24 * 40));
        std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
        files.push_back(path);
    }
    {
        distribution::UploadQueue journal(distribution::UploadQueue::journal_file(out_path), {});
        ASSERT_EQ(journal.push(files[0].string(), true, clock.now()), "");
    }
    use_input(std::make_unique<FakeInput>(constant_blocks(5)));
    auto& r = build_with_input();
    ASSERT_EQ(uploader, nullptr);
    r.start();
    EXPECT_TRUE(std::filesystem::exists(files[0]));
    EXPECT_FALSE(std::filesystem::exists(files[1]));
}

// "N uploads waiting" is one issue, replaced as it changes and gone once
// nothing waits.
TEST_F(NWRRecorderTest, UploadsWaitingIsOneIssueUpdatedInPlace) {
    config.upload_mode = "remote";
    FakeWindow window;
    auto& r = build(&window);
    ASSERT_NE(uploader, nullptr);
    ASSERT_TRUE(uploader->waiting_callback);
    uploader->error_callback("SFTP upload error: connection refused");
    uploader->waiting_callback("2 uploads waiting (next attempt at 10:00:30; last error: x)");
    uploader->waiting_callback("3 uploads waiting (next attempt at 10:01:30; last error: x)");
    auto issues = r.issues();
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].message, "SFTP upload error: connection refused");
    EXPECT_EQ(issues[1].key, kUploadsWaitingIssue);
    EXPECT_EQ(issues[1].category, "FTP/SFTP");
    EXPECT_EQ(issues[1].message, "3 uploads waiting (next attempt at 10:01:30; last error: x)");
    EXPECT_EQ(count_message("WARNING [FTP/SFTP] 2 uploads waiting (next attempt at 10:00:30; last "
                            "error: x)"),
              1u);

    uploader->waiting_callback("");
    issues = r.issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].key, "");
    EXPECT_EQ(count_message("INFO [FTP/SFTP] nothing waits any more"), 1u);
    const auto standing = window.standing_issues();
    ASSERT_EQ(standing.size(), 3u);
    EXPECT_EQ(standing[1], (std::vector<std::string>{kUploadsWaitingIssue, "FTP/SFTP",
                                                     "3 uploads waiting (next attempt at "
                                                     "10:01:30; last error: x)"}));
    EXPECT_EQ(standing[2], (std::vector<std::string>{kUploadsWaitingIssue, "FTP/SFTP", ""}));
    EXPECT_EQ(window.issues().size(), 1u) << "a standing issue is not appended";
}

TEST_F(NWRRecorderTest, OutputDirectoryThatCannotBeCreatedFailsConstruction) {
    const auto blocker = dir / "plain_file";
    test::write_file(blocker, "x");
    config.output_dir = (blocker / "recordings").string();
    try {
        build();
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(config.output_dir), std::string::npos) << e.what();
    }
}

TEST_F(NWRRecorderTest, ConsoleAndFileLinesCarryTheStationPrefix) {
    struct Case {
        std::string station;
        std::string console_line;
        std::string file_line;
    };
    const std::vector<Case> cases = {
        {"", "22:13:20 [INFO] Sample rate: 22050 Hz",
         "2023-11-14 22:13:20,000 [INFO] NWRRecorder: Sample rate: 22050 Hz"},
        {"KXYZ", "22:13:20 [INFO] [KXYZ] Sample rate: 22050 Hz",
         "2023-11-14 22:13:20,000 [INFO] [KXYZ] NWRRecorder: Sample rate: 22050 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.station);
        std::filesystem::remove_all(out_dir());
        std::FILE* stream = std::tmpfile();
        config.station_name = c.station;
        NWRRecorderOptions o = options();
        o.console = stream;
        recorder = std::make_unique<NWRRecorder>(config, nullptr, std::move(o));
        ProgramLog::instance().debug("file only");
        const auto console_lines = lines_of(read_stream(stream));
        EXPECT_NE(std::find(console_lines.begin(), console_lines.end(), c.console_line),
                  console_lines.end());
        for (const auto& line : console_lines) {
            EXPECT_EQ(line.find("file only"), std::string::npos);
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d \[[A-Z]+\] .*)")))
                << line;
        }
        const auto file_lines = program_log_lines();
        EXPECT_NE(std::find(file_lines.begin(), file_lines.end(), c.file_line), file_lines.end());
        EXPECT_EQ(file_lines.back(), "2023-11-14 22:13:20,000 [DEBUG] " +
                                         station_prefix(c.station) + "NWRRecorder: file only");
        recorder.reset();
        std::fclose(stream);
    }
}

// A stream that cannot start is an issue; the streamer's own CRITICAL line
// reaches the log unchanged and is an issue without its prefix. A refused
// login says so in the issue.
TEST_F(NWRRecorderTest, IcecastStartFailureIsAnIssue) {
    test::IcecastServer server("right");
    const std::string refused =
        "CRITICAL: Cannot stream to 127.0.0.1:" + std::to_string(server.port()) +
        "/mountpoint: authentication refused by the server";
    struct Case {
        int port;
        std::string password;
        std::string critical;
    };
    const std::vector<Case> cases = {
        {8000, "", "CRITICAL: Icecast host and password are required"},
        {server.port(), "wrong", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.critical);
        ffmpeg_candidates = std::vector<std::string>{"ffmpeg"};
        config.icecast_enabled = true;
        config.icecast_host = "127.0.0.1";
        config.icecast_port = c.port;
        config.icecast_password = c.password;
        FakeWindow window;
        use_input(std::make_unique<FakeInput>(constant_blocks(3)));
        auto& r = build_with_input(&window);
        ASSERT_NE(r.icecast_streamer.load(), nullptr);
        EXPECT_EQ(count_message("INFO ✓ Icecast streamer initialized (FFmpeg found, target: "
                                "127.0.0.1:" +
                                std::to_string(c.port) + "/mountpoint)"),
                  1u);
        r.start();
        EXPECT_EQ(count_message("INFO [Icecast] " + c.critical), 1u);
        const std::vector<std::pair<std::string, std::string>> want = {
            {"Icecast", c.critical},
            {"Icecast", "Failed to start Icecast stream - check FFmpeg and server settings"}};
        EXPECT_EQ(window.issues(), want);
        EXPECT_EQ(count_message("INFO Icecast live stream started"), 0u);
        EXPECT_EQ(window.icecast_states(), std::vector<bool>{false});  // from stop
        recorder.reset();
    }
}

// A run streams to a real server; when the server goes for good the
// streamer gives up, which is an issue and shows as disconnected.
TEST_F(NWRRecorderTest, IcecastStreamFollowsTheRun) {
    const std::string password = "pa:ss/word";
    test::IcecastServer server(password);
    ffmpeg_candidates = std::vector<std::string>{"ffmpeg"};
    config.icecast_enabled = true;
    config.icecast_host = "127.0.0.1";
    config.icecast_port = server.port();
    config.icecast_mount = "nwr";
    config.icecast_password = password;
    FakeWindow window;
    use_input(std::make_unique<FakeInput>(constant_blocks(40), /*endless=*/true));
    auto& r = build_with_input(&window);
    ASSERT_NE(r.icecast_streamer.load(), nullptr);
    // The mount as the streamer uses it, with its "/".
    EXPECT_EQ(count_message("INFO ✓ Icecast streamer initialized (FFmpeg found, target: "
                            "127.0.0.1:" +
                            std::to_string(server.port()) + "/nwr)"),
              1u);
    std::thread runner([&] { r.start(); });
    EXPECT_TRUE(server.wait_source("/nwr", true, std::chrono::seconds(10))) << server.log();
    EXPECT_TRUE(eventually([&] { return count_message("INFO Icecast live stream started") == 1; }));
    EXPECT_EQ(window.icecast_states(), std::vector<bool>{true});

    server.stop(true);
    const std::pair<std::string, std::string> gave_up = {
        "Icecast", "Max reconnect attempts reached, stopping streamer"};
    EXPECT_TRUE(eventually(
        [&] {
            const auto issues = window.issues();
            return std::find(issues.begin(), issues.end(), gave_up) != issues.end();
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(window.icecast_states(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(r.icecast_streamer.load()->is_connected());

    r.stop();
    runner.join();
    recorder.reset();
    EXPECT_GE(count_message("INFO Stopping Icecast stream..."), 1u);
    EXPECT_GE(count_message("INFO Icecast live stream stopped"), 1u);
    EXPECT_EQ(count_message("INFO [Icecast] Streamer stopped"), 1u);
    const std::string log = program_log();
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find("pa%3Ass"), std::string::npos);
}

TEST_F(NWRRecorderTest, DeviceChoice) {
    struct Case {
        std::optional<int> argument;
        std::optional<int> setting;
        std::optional<int> used;
        std::string line;
    };
    const std::vector<Case> cases = {
        {0, 5, 0, "INFO Using audio device: 0"},
        {std::nullopt, 3, 3, "INFO Using audio device: 3"},
        {std::nullopt, 0, 0, "INFO Using audio device: 0"},
        {std::nullopt, std::nullopt, std::nullopt, "INFO Using audio device: default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        requested_devices.clear();
        config.audio_device = c.setting;
        use_input(std::make_unique<FakeInput>(constant_blocks(0)));
        auto& r = build_with_input();
        const std::size_t before = count_message(c.line);
        r.start(c.argument);
        EXPECT_EQ(requested_devices, std::vector<std::optional<int>>{c.used});
        EXPECT_EQ(count_message(c.line), before + 1);
        recorder.reset();
    }
}

TEST_F(NWRRecorderTest, BannerText) {
    const std::string head =
        "\n" + kEq + "\nNIMBUSWATCH - Monitoring Active\n" + kEq + "\nListening for:\n";
    const std::string tail = "\nPress Ctrl+C to stop monitoring\n" + kEq + "\n\n";
    EXPECT_EQ(banner_text(false, false), head + tail);
    EXPECT_EQ(banner_text(true, false), head + "  - EAS SAME headers (ZCZC...NNNN)\n" + tail);
    EXPECT_EQ(banner_text(true, true), head + "  - EAS SAME headers (ZCZC...NNNN)\n" +
                                           "  - 1050Hz attention tones (>4 seconds)\n" + tail);
    EXPECT_EQ(banner_text(false, true), head + "  - 1050Hz attention tones (>4 seconds)\n" + tail);
}

TEST_F(NWRRecorderTest, FiniteInputRunsThroughAndStartReturns) {
    FakeWindow window;
    use_input(std::make_unique<FakeInput>(constant_blocks(20)));
    auto& r = build_with_input(&window);
    r.start();
    EXPECT_FALSE(r.running);
    EXPECT_EQ(read_stream(out), banner_text(false, false));
    const auto levels = window.levels();
    ASSERT_EQ(levels.size(), 20u);
    EXPECT_NEAR(levels[0], 0.01, 1e-7);
    EXPECT_NEAR(levels[19], 0.20, 1e-6);
    const std::vector<std::string> order = {
        "INFO Starting Nimbuswatch...",
        "INFO Using audio device: default",
        "INFO Nimbuswatch is now monitoring...",
        "INFO Press Ctrl+C to stop",
        "INFO End of audio input reached",
        "INFO Stopping Nimbuswatch...",
        "INFO Nimbuswatch stopped",
    };
    const auto all = messages();
    auto at = all.begin();
    for (const auto& want : order) {
        at = std::find(at, all.end(), want);
        ASSERT_NE(at, all.end()) << want;
    }
    EXPECT_EQ(count_message("INFO Stopping Nimbuswatch..."), 1u);
    EXPECT_EQ(count_message("INFO Nimbuswatch stopped"), 1u);
}

TEST_F(NWRRecorderTest, VuLevelIsTheMeanAbsoluteValue) {
    FakeWindow window;
    auto& r = build(&window);
    const std::vector<float> block = {0.5f, -0.5f, 0.25f, -0.25f};
    r._audio_callback(block, 0);
    r._audio_callback(std::vector<float>(8, 0.0f), 0);
    EXPECT_EQ(window.levels(), (std::vector<double>{0.375, 0.0}));
}

// A block whose events open a recording is the recording's first block; a
// block whose events close it is not in it.
TEST_F(NWRRecorderTest, FanOutOrderPutsTheOpeningBlockInTheFile) {
    config.eas_enabled = true;
    NWRRecorderOptions extra;
    extra.decoder_factory = [](int, detection::EasEventCallback callback) {
        std::map<int, std::vector<FakeDecoderStage::Event>> script;
        script[3] = {{"header", make_header("TOR")}};
        script[4] = {{"header", make_header("TOR", false, 2)}};
        script[7] = {{"eom", detection::EndOfMessage{}}};
        return std::make_unique<FakeDecoderStage>(std::move(callback), std::move(script));
    };
    use_input(std::make_unique<FakeInput>(constant_blocks(10)));
    auto& r = build_with_input(nullptr, extra);
    r.start();
    const auto wav = out_dir() / "EAS_TOR_20231114_221320.wav";
    const auto samples = read_wav_samples(wav);
    ASSERT_EQ(samples.size(), 4u * 1024u);  // blocks 3, 4, 5 and 6
    for (int b = 0; b < 4; ++b) {
        SCOPED_TRACE(b);
        const auto expected =
            static_cast<short>(static_cast<float>(b + 4) * 0.01f * 32767.0f);  // block b+3
        EXPECT_EQ(samples[static_cast<std::size_t>(b) * 1024], expected);
        EXPECT_EQ(samples[static_cast<std::size_t>(b) * 1024 + 1023], expected);
    }
    EXPECT_EQ(count_message("INFO EAS recording saved: " + wav.string()), 1u);
}

TEST_F(NWRRecorderTest, InputThatCannotBeOpenedFailsStart) {
    auto& r = build_with_input();
    try {
        r.start(7);
        FAIL() << "expected a failure";
    } catch (const audio::AudioError& e) {
        EXPECT_STREQ(e.what(), "no such device");
    }
    EXPECT_EQ(count_message("ERROR Error in audio stream: no such device"), 1u);
    EXPECT_EQ(count_message("INFO Stopping Nimbuswatch..."), 1u);
    EXPECT_EQ(count_message("INFO Nimbuswatch is now monitoring..."), 0u);
    EXPECT_FALSE(r.running);

    auto failing = std::make_unique<FakeInput>(constant_blocks(1));
    failing->fail_with = "device busy";
    use_input(std::move(failing));
    EXPECT_THROW(r.start(), audio::AudioError);
    EXPECT_EQ(count_message("ERROR Error in audio stream: device busy"), 1u);
}

TEST_F(NWRRecorderTest, InputThatBreaksOffFailsStartAfterClosingTheRecording) {
    config.eas_enabled = true;
    NWRRecorderOptions extra;
    extra.decoder_factory = [](int, detection::EasEventCallback callback) {
        std::map<int, std::vector<FakeDecoderStage::Event>> script;
        script[3] = {{"header", make_header("TOR")}};
        return std::make_unique<FakeDecoderStage>(std::move(callback), std::move(script));
    };
    auto input = std::make_unique<FakeInput>(constant_blocks(10));
    input->end_failure = "Cannot read raw audio: Input/output error";
    use_input(std::move(input));
    auto& r = build_with_input(nullptr, extra);
    try {
        r.start();
        FAIL() << "a run whose input broke off must not end as a success";
    } catch (const audio::AudioError& e) {
        EXPECT_STREQ(e.what(), "Cannot read raw audio: Input/output error");
    }
    EXPECT_EQ(
        count_message("ERROR Error in audio stream: Cannot read raw audio: Input/output error"),
        1u);
    EXPECT_EQ(count_message("INFO End of audio input reached"), 0u);
    const auto wav = out_dir() / "EAS_TOR_20231114_221320.wav";
    EXPECT_EQ(count_message("INFO EAS recording saved: " + wav.string()), 1u);
    EXPECT_EQ(read_wav_samples(wav).size(), 7u * 1024u);  // blocks 3 to 9
    EXPECT_FALSE(r.running);
}

TEST_F(NWRRecorderTest, InterruptsStopInOrder) {
    struct Case {
        int signo;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{{SIGINT, "INFO Keyboard interrupt received"},
                                           {SIGTERM, "INFO Termination signal received"}}) {
        SCOPED_TRACE(c.line);
        use_input(std::make_unique<FakeInput>(constant_blocks(3), /*endless=*/true));
        auto& r = build_with_input();
        request_interrupt(c.signo);
        r.start();
        EXPECT_EQ(pending_interrupt(), 0);
        EXPECT_EQ(count_message(c.line), 1u);
        EXPECT_EQ(count_message("INFO Stopping Nimbuswatch..."), 1u);
        EXPECT_EQ(count_message("INFO Nimbuswatch stopped"), 1u);
        recorder.reset();
        clock.advance(std::chrono::hours(25));  // a fresh daily log for the next case
    }
}

TEST_F(NWRRecorderTest, StopFromAnotherThreadEndsStart) {
    use_input(std::make_unique<FakeInput>(constant_blocks(3), /*endless=*/true));
    auto& r = build_with_input();
    std::thread stopper([&] {
        ASSERT_TRUE(eventually([&] { return count_message("INFO Press Ctrl+C to stop") == 1; }));
        r.stop();
    });
    r.start();
    stopper.join();
    EXPECT_EQ(count_message("INFO Stopping Nimbuswatch..."), 1u);
    EXPECT_EQ(count_message("INFO Nimbuswatch stopped"), 1u);
}

TEST_F(NWRRecorderTest, AudioStatusWarnings) {
    config.eas_enabled = true;
    // The fan-out stalls on its first block until the input has pushed
    // everything into a ring of two blocks, so most blocks are dropped.
    auto released = std::make_shared<std::latch>(1);
    NWRRecorderOptions extra;
    extra.ring_capacity_blocks = 2;
    extra.decoder_factory = [released](int, detection::EasEventCallback callback) {
        return std::make_unique<FakeDecoderStage>(
            std::move(callback), std::map<int, std::vector<FakeDecoderStage::Event>>{},
            [released](int index) {
                if (index == 0) {
                    released->wait();
                }
            });
    };
    auto items = constant_blocks(12);
    items[0].status = audio::kInputOverflow;
    auto input = std::make_unique<FakeInput>(items, false, /*use_try_push=*/true);
    input->after_push = [released] { released->count_down(); };
    use_input(std::move(input));
    auto& r = build_with_input(nullptr, extra);
    r.start();
    EXPECT_EQ(count_message("WARNING Audio status: " + audio::status_text(audio::kInputOverflow)),
              1u);
    const std::regex dropped(R"(WARNING Audio status: (\d+) audio blocks? dropped .*)");
    int reported = 0;
    for (const auto& m : messages()) {
        std::smatch match;
        if (std::regex_match(m, match, dropped)) {
            reported += std::stoi(match[1]);
        }
    }
    EXPECT_GE(reported, 8);
    EXPECT_LE(reported, 10);
}

// Raw input arriving at 48000 samples a second while the monitor takes it
// at 22050: one WARNING and an "Audio" issue after a minute and ten seconds;
// nothing once a SAME header was decoded (the rate is then evidently right)
// and nothing for an input that is not raw.
TEST_F(NWRRecorderTest, RawInputArrivingAtAnotherRateIsReportedOnce) {
    const std::string warning =
        "Standard input delivers about 48000 samples per second, but the sample rate is 22050 "
        "Hz: alerts will not be decoded. Give the sender's rate with -r (for rtl_fm, its -s "
        "value)";
    struct Case {
        const char* name;
        bool raw_input;
        bool header;
        std::size_t reported;
    };
    const Case cases[] = {
        {"raw input", true, false, 1},
        {"raw input with a decoded header", true, true, 0},
        {"a sound card", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.eas_enabled = c.header;
        NWRRecorderOptions o = options();
        o.watch_input_rate = c.raw_input;
        o.decoder_factory = [](int, detection::EasEventCallback callback) {
            std::map<int, std::vector<FakeDecoderStage::Event>> script;
            script[100] = {{"header", make_header("RWT")}};
            return std::make_unique<FakeDecoderStage>(std::move(callback), std::move(script));
        };
        recorder = std::make_unique<NWRRecorder>(config, nullptr, std::move(o));
        const std::size_t issues_before = recorder->issues().size();
        const std::size_t warned_before = count_message("WARNING " + warning);
        std::vector<float> block(1024, 0.1f);
        for (std::size_t i = 0; i < block.size(); i += 2) {
            block[i] = -0.1f;  // audio, not dead air
        }
        for (int i = 0; i < 150 * 48000 / 1024; ++i) {  // 150 s as the sender sends it
            clock.advance(util::Seconds(1024.0 / 48000.0));
            recorder->_audio_callback(block, 0);
        }
        EXPECT_EQ(count_message("WARNING " + warning) - warned_before, c.reported);
        const auto issues = recorder->issues();
        EXPECT_EQ(issues.size() - issues_before, c.reported);
        if (c.reported > 0) {
            EXPECT_EQ(issues.back().category, "Audio");
            EXPECT_EQ(issues.back().message, warning);
        }
        recorder->stop();
        recorder.reset();
    }
}

TEST_F(NWRRecorderTest, DeviceListLayout) {
    audio::DeviceList none;
    none.devices = {{0, "Speakers", 0, 2, 48000.0}};
    none.default_output = 0;
    const std::string frame_top = "\n" + kEq + "\nAvailable Audio Input Devices\n" + kEq + "\n";
    const std::string frame_bottom = kEq + "\n\n";
    // No input (an output alone is not one): say so and what to check,
    // indented and wrapped inside the frame.
    for (const audio::DeviceList& empty : {audio::DeviceList{}, none}) {
        const std::string text = format_device_list(empty);
        ASSERT_TRUE(text.starts_with(frame_top + "  No audio input device was found. Check "))
            << text;
        ASSERT_TRUE(text.ends_with(frame_bottom)) << text;
        const std::string body =
            text.substr(frame_top.size(), text.size() - frame_top.size() - frame_bottom.size());
        for (const std::string& line : lines_of(body)) {
            EXPECT_TRUE(line.starts_with("  ")) << line;
            EXPECT_LE(line.size(), kEq.size() + 2) << line;
        }
        for (const char* hint :
             {"\"arecord -l\"", "\"audio\"", "--input - -r 22050", "--input FILE"}) {
            EXPECT_NE(body.find(hint), std::string::npos) << hint;
        }
    }

    audio::DeviceList list;
    list.devices = {{0, "USB Audio CODEC", 1, 0, 44100.0},
                    {1, "Speakers", 0, 2, 48000.0},
                    {2, "pulse", 32, 32, 22050.5}};
    list.default_input = 2;
    EXPECT_EQ(format_device_list(list), frame_top +
                                            "  [0] USB Audio CODEC\n"
                                            "      Channels: 1, Sample Rate: 44100.0\n"
                                            "  [2] pulse (DEFAULT)\n"
                                            "      Channels: 32, Sample Rate: 22050.5\n" +
                                            frame_bottom);
}

TEST_F(NWRRecorderTest, IssuesAreListedLoggedAndPosted) {
    FakeWindow window;
    auto& r = build(&window);
    r._log_issue("FTP/SFTP", "Connection refused");
    clock.advance(std::chrono::seconds(2));
    r._log_issue("Recording", "Recording failed, audio was not saved: disk full");
    const auto issues = r.issues();
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].category, "FTP/SFTP");
    EXPECT_EQ(issues[0].message, "Connection refused");
    EXPECT_EQ(issues[1].time - issues[0].time, std::chrono::seconds(2));
    EXPECT_EQ(count_message("ERROR [FTP/SFTP] Connection refused"), 1u);
    EXPECT_EQ(window.issues().size(), 2u);
}

}  // namespace
}  // namespace nimbuswatch::monitor
