// Alert event handling: tables of event sequences against a coordinator on a
// manual clock, events delivered straight to the handlers.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "monitor/alert_files.h"
#include "monitor_fakes.h"

namespace nimbuswatch::monitor {
namespace {

using testing::CoordinatorTest;
using testing::FakeWindow;
using testing::lines_of;
using testing::make_header;
using State = FakeWindow::State;

const detection::EndOfMessage kEom{};

// Frames in a WAV file (-1 when it does not open as one).
sf_count_t wav_frames(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return -1;
    }
    sf_close(file);
    return info.frames;
}

class AlertHandlingTest : public CoordinatorTest {
  protected:
    void header(const detection::EASHeader& h) { recorder->_on_eas_event("header", h); }
    void eom() { recorder->_on_eas_event("eom", kEom); }
    void feed(int blocks, float value = 0.25f) {
        const std::vector<float> block(1024, value);
        for (int i = 0; i < blocks; ++i) {
            recorder->_audio_callback(block, 0);
        }
    }
    // Messages logged since `from` (an index into messages()).
    std::vector<std::string> messages_since(std::size_t from) const {
        const auto all = messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    bool logged(const std::string& message) const { return count_message(message) > 0; }

    FakeWindow window;
};

TEST_F(AlertHandlingTest, ThreeBurstsThenThreeEndOfMessages) {
    config.webhook_enabled = true;
    config.webhook_url = "https://discord.example/hook";
    auto& r = build(&window);
    auto h = make_header("TOR");
    const std::size_t start = messages().size();
    for (int burst = 1; burst <= 3; ++burst) {
        h.is_first = burst == 1;
        h.burst_num = burst;
        header(h);
        feed(5);
    }
    EXPECT_TRUE(r.eas_recording);
    EXPECT_EQ(r.raw_headers.size(), 3u);

    auto first = messages_since(start);
    // The Discord post's own line comes from its thread, at any point.
    std::erase(first, "INFO Discord webhook sent successfully");
    const std::string base = "EAS_TOR_20231114_221320";
    const std::vector<std::string> expected_first = {
        "INFO EAS Header detected (burst 1): " + h.raw,
        "DEBUG   is_first=True, is_expired=False, eas_recording=False, tone_recording=False",
        "INFO   Originator: WXR",
        "INFO   Event: TOR",
        "INFO   Locations: ['029077', '029043']",
        "INFO   Duration: 30 minutes",
        "INFO   Issuer: KXXX/NWS-",
        "INFO   Status: VALID (not expired)",
        "INFO Starting EAS recording for TOR",
        "INFO Started EAS recording: " + base,
        // The alert speaker is off: Discord is the only output.
        "INFO Alert " + base + " goes to Discord",
        "DEBUG Created EAS log file: " + (out_dir() / "logs" / (base + ".txt")).string(),
        "INFO EAS Header detected (burst 2): " + h.raw,
        "DEBUG   is_first=False, is_expired=False, eas_recording=True, tone_recording=False",
        "INFO EAS Header detected (burst 3): " + h.raw,
        "DEBUG   is_first=False, is_expired=False, eas_recording=True, tone_recording=False",
    };
    EXPECT_EQ(first, expected_first);

    const std::vector<int> counts_after = {0, 1, 2};
    for (int i = 0; i < 3; ++i) {
        eom();
        EXPECT_EQ(r.eom_count, counts_after[static_cast<std::size_t>(i)]);
        EXPECT_FALSE(r.eas_recording);
    }

    const auto wav = out_dir() / (base + ".wav");
    EXPECT_EQ(files_in(out_dir(), ".wav"), std::vector<std::filesystem::path>{wav});
    EXPECT_EQ(wav_frames(wav), 15 * 1024);
    EXPECT_EQ(lines_of(test::read_file(raw_same_log_path(wav))),
              (std::vector<std::string>{h.raw, h.raw, h.raw, "NNNN", "NNNN", "NNNN"}));
    EXPECT_TRUE(logged("INFO EAS recording saved: " + wav.string()));
    EXPECT_TRUE(logged("DEBUG Created raw SAME log file: " + raw_same_log_path(wav).string()));
    EXPECT_EQ(count_message("INFO EAS End of Message (NNNN) detected"), 3u);
    EXPECT_EQ(window.states(), (std::vector<State>{{"eas", "TOR"}, {"idle", std::nullopt}}));
    EXPECT_TRUE(r.raw_headers.empty());
    r.wait_for_discord_posts();
    ASSERT_EQ(discord_calls.size(), 1u);
    EXPECT_EQ(discord_calls[0].event_code, "TOR");
    // The window heard of the alert's start once and of its saved files.
    ASSERT_EQ(window.alerts_started().size(), 1u);
    EXPECT_EQ(window.alerts_started()[0].name, base);
    EXPECT_EQ(window.alerts_started()[0].event_name, "Tornado Warning");
    ASSERT_EQ(window.alerts_saved().size(), 1u);
    EXPECT_EQ(window.alerts_saved()[0].wav_path, wav);
    EXPECT_NEAR(window.alerts_saved()[0].duration_seconds, 15 * 1024 / 22050.0, 1e-9);
}

TEST_F(AlertHandlingTest, ExpiredHeaderLogsThreeLinesAndKeepsNothing) {
    config.webhook_enabled = true;
    config.webhook_url = "https://discord.example/hook";
    auto& r = build(&window);
    const std::size_t start = messages().size();
    const auto h = make_header("TOR", true, 1, /*expired=*/true);
    header(h);
    EXPECT_EQ(
        messages_since(start),
        (std::vector<std::string>{
            "INFO EAS Header detected (burst 1): " + h.raw,
            "DEBUG   is_first=True, is_expired=True, eas_recording=False, tone_recording=False",
            "WARNING Alert is EXPIRED - ignoring (issued: Day 105, 17:00 UTC, duration: 30 "
            "minutes)",
        }));
    EXPECT_TRUE(r.raw_headers.empty());
    EXPECT_FALSE(r.eas_recording);
    EXPECT_TRUE(window.states().empty());
    // A later alert's raw log does not carry the expired text.
    clock.advance(std::chrono::seconds(10));
    auto next = make_header("SVR");
    header(next);
    eom();
    r.wait_for_discord_posts();
    EXPECT_EQ(discord_calls.size(), 1u);
    const auto wavs = files_in(out_dir(), ".wav");
    ASSERT_EQ(wavs.size(), 1u);
    EXPECT_EQ(test::read_file(raw_same_log_path(wavs[0])).find(h.raw), std::string::npos);
}

TEST_F(AlertHandlingTest, RecordingStateAndNameFollowTheEventCode) {
    struct Case {
        std::string code;
        State state;
        std::string name_code;
        std::string event_line;
    };
    const std::vector<Case> cases = {
        {"RWT", {"test", "RWT"}, "RWT", "  - Required Weekly Test"},
        {"RMT", {"test", "RMT"}, "RMT", "  - Required Monthly Test"},
        {"DMO", {"test", "DMO"}, "DMO", "  - Practice/Demo Warning"},
        {"NPT", {"test", "NPT"}, "NPT", "  - National Periodic Test"},
        {"TOR", {"eas", "TOR"}, "TOR", "  - Tornado Warning"},
        {"TOE", {"eas", "TOE"}, "TOE", "  - 911 Telephone Outage Emergency"},
        {"QQQ", {"eas", "QQQ"}, "QQQ", "  - Unknown Event"},
        {"", {"eas", ""}, "UNK", "  - Unknown Event"},
    };
    auto& r = build(&window);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        clock.advance(std::chrono::seconds(61));
        const std::string base = eas_recording_name(c.name_code, clock.now());
        ASSERT_EQ(base.rfind("EAS_" + c.name_code + "_", 0), 0u);
        header(make_header(c.code));
        ASSERT_TRUE(r.eas_recording);
        EXPECT_EQ(window.states().back(), c.state);
        EXPECT_TRUE(logged("INFO Starting EAS recording for " + c.name_code));
        eom();
        EXPECT_EQ(window.states().back(), (State{"idle", std::nullopt}));
        EXPECT_TRUE(std::filesystem::exists(out_dir() / (base + ".wav")));
        EXPECT_EQ(lines_of(test::read_file(alert_log_path(out_dir(), base)))[14], c.event_line);
    }
    EXPECT_TRUE(logged("INFO   Event: Unknown"));
}

TEST_F(AlertHandlingTest, RecordingNames) {
    const struct {
        std::string code;
        std::string name;
    } cases[] = {
        {"TOR", "EAS_TOR_20231114_221320"},
        {"", "EAS_UNK_20231114_221320"},
        {"../x", "EAS____x_20231114_221320"},  // never a path outside the output directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(eas_recording_name(c.code, clock.now()), c.name);
    }
    EXPECT_EQ(tone_recording_name(clock.now()), "TONE_1050Hz_20231114_221320");
}

TEST_F(AlertHandlingTest, FirstHeaderDuringToneRecordingTakesOver) {
    config.tone_enabled = true;
    config.upload_mode = "both";
    config.webhook_enabled = true;
    config.webhook_url = "https://discord.example/hook";
    auto& r = build(&window);
    ASSERT_NE(uploader, nullptr);

    r._on_tone_detected(4.0213);
    feed(3);
    const auto tone_wav = out_dir() / "TONE_1050Hz_20231114_221320.wav";
    EXPECT_TRUE(r.tone_recording);
    EXPECT_TRUE(logged("INFO 1050Hz attention tone detected (duration: 4.02s)"));
    EXPECT_TRUE(logged("INFO Started 1050Hz tone recording: TONE_1050Hz_20231114_221320"));
    EXPECT_TRUE(logged("INFO Recording will stop in 180.0 seconds"));
    EXPECT_TRUE(std::filesystem::exists(alert_log_path(out_dir(), "TONE_1050Hz_20231114_221320")));

    clock.advance(std::chrono::seconds(5));
    header(make_header("TOR"));
    EXPECT_FALSE(r.tone_recording);
    EXPECT_TRUE(r.eas_recording);
    EXPECT_TRUE(r.tone_detector->paused());
    EXPECT_EQ(window.states(),
              (std::vector<State>{{"tone", std::nullopt}, {"idle", std::nullopt}, {"eas", "TOR"}}));
    EXPECT_EQ(wav_frames(tone_wav), 3 * 1024);  // closed, complete
    EXPECT_TRUE(logged(
        "INFO SAME header detected during 1050Hz recording - switching to EAS recording (EAS "
        "takes priority)"));
    EXPECT_TRUE(logged("INFO 1050Hz recording cancelled, ready for EAS recording"));
    EXPECT_EQ(count_message("INFO 1050Hz tone recording saved: " + tone_wav.string()), 0u);
    EXPECT_TRUE(uploader->uploads().empty());

    feed(2);
    eom();
    EXPECT_FALSE(r.tone_detector->paused());
    const auto uploads = uploader->uploads();
    const auto eas_wav = out_dir() / "EAS_TOR_20231114_221325.wav";
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].path, eas_wav.string());
    EXPECT_EQ(uploads[1].path, raw_same_log_path(eas_wav).string());
    EXPECT_FALSE(uploads[0].delete_after);
    EXPECT_FALSE(uploads[1].delete_after);
    r.wait_for_discord_posts();
    EXPECT_EQ(discord_calls.size(), 1u);
}

TEST_F(AlertHandlingTest, RepeatedBurstDuringToneRecordingEndsItAndPausesDetection) {
    config.tone_enabled = true;
    config.webhook_enabled = true;
    config.webhook_url = "https://discord.example/hook";
    auto& r = build(&window);
    r._on_tone_detected(4.5);
    auto repeated = make_header("SVR", /*is_first=*/false, 2);
    header(repeated);
    EXPECT_FALSE(r.tone_recording);
    EXPECT_FALSE(r.eas_recording);
    EXPECT_TRUE(r.tone_detector->paused());
    EXPECT_EQ(r.raw_headers, std::vector<std::string>{repeated.raw});
    EXPECT_EQ(window.states(),
              (std::vector<State>{{"tone", std::nullopt}, {"idle", std::nullopt}}));

    // Still paused after an end-of-message outside a SAME recording.
    eom();
    EXPECT_TRUE(r.tone_detector->paused());
    EXPECT_EQ(r.eom_count, 1);

    clock.advance(std::chrono::seconds(30));
    auto next = make_header("TOR");
    header(next);
    EXPECT_TRUE(r.tone_detector->paused());
    eom();
    EXPECT_FALSE(r.tone_detector->paused());
    const auto wav = out_dir() / "EAS_TOR_20231114_221350.wav";
    EXPECT_EQ(lines_of(test::read_file(raw_same_log_path(wav))),
              (std::vector<std::string>{repeated.raw, next.raw, "NNNN", "NNNN", "NNNN"}));
    r.wait_for_discord_posts();
    EXPECT_EQ(discord_calls.size(), 1u);
}

// A tone recording holds its length of audio (1 s: 22050 samples, so 22
// blocks of 1024), however fast the audio comes; the clock plays no part.
TEST_F(AlertHandlingTest, ToneRecordingEndsAfterItsLengthOfAudioAndUploadFlagsFollowTheMode) {
    struct Case {
        std::string mode;
        bool delete_after;
    };
    for (const auto& c :
         std::vector<Case>{{"remote", true}, {"both", false}, {"Remote", true}, {"BOTH", false}}) {
        SCOPED_TRACE(c.mode);
        config.tone_enabled = true;
        config.upload_mode = c.mode;
        config.tone_record_duration = 1.0;
        window.on_state = nullptr;
        auto& r = build(&window);
        ASSERT_NE(uploader, nullptr);
        const std::string base = tone_recording_name(clock.now());
        const auto wav = out_dir() / (base + ".wav");

        r._on_tone_detected(4.0);
        feed(21);
        EXPECT_TRUE(r.tone_recording);
        feed(1);
        EXPECT_FALSE(r.tone_recording);

        EXPECT_TRUE(logged("INFO 1050Hz tone recording saved: " + wav.string()));
        EXPECT_EQ(wav_frames(wav), 22 * 1024);
        EXPECT_EQ(window.states().back(), (State{"idle", std::nullopt}));
        auto uploads = uploader->uploads();
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].path, wav.string());
        EXPECT_EQ(uploads[0].delete_after, c.delete_after);

        // A SAME recording queues the WAV and its raw log with the same flag.
        header(make_header("FFW"));
        eom();
        uploads = uploader->uploads();
        ASSERT_EQ(uploads.size(), 3u);
        EXPECT_EQ(uploads[2].path.substr(uploads[2].path.size() - 8), ".raw.txt");
        EXPECT_EQ(uploads[1].delete_after, c.delete_after);
        EXPECT_EQ(uploads[2].delete_after, c.delete_after);
        recorder.reset();
        clock.advance(std::chrono::seconds(3600));
    }
}

TEST_F(AlertHandlingTest, EndOfMessageDuringToneRecordingStopsItEarly) {
    config.tone_enabled = true;
    auto& r = build(&window);
    r._on_tone_detected(4.0);
    eom();
    EXPECT_FALSE(r.tone_recording);
    EXPECT_EQ(r.eom_count, 1);
    EXPECT_TRUE(logged("INFO NNNN detected during 1050Hz recording - stopping early"));
    EXPECT_TRUE(logged("INFO 1050Hz tone recording saved: " +
                       (out_dir() / "TONE_1050Hz_20231114_221320.wav").string()));
    EXPECT_EQ(window.states(),
              (std::vector<State>{{"tone", std::nullopt}, {"idle", std::nullopt}}));
}

TEST_F(AlertHandlingTest, SecondAlertDuringSameRecordingIsSkippedButKept) {
    config.webhook_enabled = true;
    config.webhook_url = "https://discord.example/hook";
    auto& r = build(&window);
    const auto first = make_header("TOR");
    auto other = make_header("SVR");
    header(first);
    header(other);
    EXPECT_TRUE(logged("WARNING Skipping EAS recording: is_first=True, eas_recording=True"));
    eom();
    const auto wav = out_dir() / "EAS_TOR_20231114_221320.wav";
    EXPECT_EQ(lines_of(test::read_file(raw_same_log_path(wav))),
              (std::vector<std::string>{first.raw, other.raw, "NNNN", "NNNN", "NNNN"}));
    r.wait_for_discord_posts();
    EXPECT_EQ(discord_calls.size(), 1u);
}

TEST_F(AlertHandlingTest, WebhookUrlsAndStationUrl) {
    struct Split {
        std::string text;
        std::vector<std::string> urls;
    };
    for (const auto& c : std::vector<Split>{
             {"a, ,b,", {"a", "b"}},
             {"", {}},
             {" , ,", {}},
             {" https://x/1 ,https://y/2", {"https://x/1", "https://y/2"}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_webhook_urls(c.text), c.urls);
    }

    struct Dispatch {
        bool enabled;
        std::string webhook_url;
        std::string icecast_url;
        std::string station_url;
        std::size_t calls;
        std::vector<std::string> urls;
        std::string chosen_station_url;
    };
    const std::vector<Dispatch> cases = {
        {true, "a, ,b,", "", "http://station", 1, {"a", "b"}, "http://station"},
        {true,
         "https://x",
         "http://ice:8000/nwr",
         "http://station",
         1,
         {"https://x"},
         "http://ice:8000/nwr"},
        {false, "https://x", "", "", 0, {}, ""},
        {true, "", "", "", 0, {}, ""},
    };
    // The same header in every case: not a repeat here.
    config.act_on_repeats = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.webhook_url);
        discord_calls.clear();
        config.webhook_enabled = c.enabled;
        config.webhook_url = c.webhook_url;
        config.icecast_url = c.icecast_url;
        config.station_url = c.station_url;
        config.station_name = "KXYZ";
        config.station_icon = "https://icon/png";
        auto& r = build();
        header(make_header("TOR"));
        r.wait_for_discord_posts();
        ASSERT_EQ(discord_calls.size(), c.calls);
        if (c.calls == 1) {
            EXPECT_EQ(discord_calls[0].urls, c.urls);
            EXPECT_EQ(discord_calls[0].station_url, c.chosen_station_url);
            EXPECT_EQ(discord_calls[0].station_name, "KXYZ");
            EXPECT_EQ(discord_calls[0].station_icon, "https://icon/png");
        }
        recorder.reset();
        clock.advance(std::chrono::seconds(60));
    }
}

TEST_F(AlertHandlingTest, DiscordOutcomes) {
    struct Case {
        std::string name;
        bool result;
        std::optional<std::string> failure;
        std::optional<std::string> issue;
    };
    const std::vector<Case> cases = {
        {"sent", true, std::nullopt, std::nullopt},
        {"refused", false, std::nullopt,
         "Failed to send webhook - check webhook URL and Discord connectivity"},
        {"failed", true, "connection reset", "Webhook error: connection reset"},
    };
    config.act_on_repeats = true;  // the same header in every case
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.webhook_enabled = true;
        config.webhook_url = "https://discord.example/hook";
        discord_result = c.result;
        discord_throw = c.failure;
        FakeWindow w;
        auto& r = build(&w);
        header(make_header("TOR"));
        r.wait_for_discord_posts();
        const auto issues = r.issues();
        if (c.issue) {
            ASSERT_EQ(issues.size(), 1u);
            EXPECT_EQ(issues[0].category, "Discord");
            EXPECT_EQ(issues[0].message, *c.issue);
            EXPECT_EQ(issues[0].time, clock.now());
            EXPECT_TRUE(logged("ERROR [Discord] " + *c.issue));
            EXPECT_EQ(w.issues(),
                      (std::vector<std::pair<std::string, std::string>>{{"Discord", *c.issue}}));
        } else {
            EXPECT_TRUE(issues.empty());
            EXPECT_TRUE(logged("INFO Discord webhook sent successfully"));
        }
        recorder.reset();
        clock.advance(std::chrono::seconds(60));
    }
}

// The tone recording's length never closes the SAME recording that took
// over from it, whatever the header's place within the tone's length.
TEST_F(AlertHandlingTest, ToneLengthNeverClosesASameRecording) {
    config.tone_enabled = true;
    config.tone_record_duration = 1.0;  // 22 blocks
    auto& r = build();
    for (const int blocks_before_header : {0, 1, 20, 21}) {
        SCOPED_TRACE(blocks_before_header);
        r._on_tone_detected(4.0);
        ASSERT_TRUE(r.tone_recording);
        feed(blocks_before_header);
        header(make_header("TOR"));
        feed(30);
        ASSERT_TRUE(r.eas_recording);
        ASSERT_FALSE(r.tone_recording);
        ASSERT_TRUE(r.recorder->is_recording()) << "the SAME recording was closed";
        eom();
        ASSERT_FALSE(r.recorder->is_recording());
        clock.advance(std::chrono::seconds(1));
        r.tone_detector->resume(0.0);
    }
    EXPECT_EQ(files_in(out_dir(), ".raw.txt").size(), 4u);
}

TEST_F(AlertHandlingTest, RecordingThatCannotBeCreatedIsReportedAndTheNextAlertIsRecorded) {
    config.tone_enabled = true;
    config.webhook_enabled = true;
    config.webhook_url = "https://discord.example/hook";
    auto& r = build(&window);

    // A directory where the SAME recording's file should go.
    const std::string eas_base = eas_recording_name("TOR", clock.now());
    std::filesystem::create_directories(out_dir() / (eas_base + ".wav"));
    header(make_header("TOR"));
    feed(2);
    auto issues = r.issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].category, "Recording");
    EXPECT_EQ(issues[0].message.rfind("Failed to start EAS recording " + eas_base + ": ", 0), 0u)
        << issues[0].message;
    EXPECT_EQ(count_message("INFO Started EAS recording: " + eas_base), 0u);
    // The alert log is written, and names no WAV file that does not exist.
    const std::string alert_log = test::read_file(alert_log_path(out_dir(), eas_base));
    const std::string reason = issues[0].message.substr(issues[0].message.find(": ") + 2);
    EXPECT_NE(alert_log.find("\nAudio File: (not saved: " + reason + ")\n"), std::string::npos)
        << alert_log;
    EXPECT_EQ(alert_log.find("Audio File: " + eas_base + ".wav"), std::string::npos) << alert_log;
    EXPECT_EQ(window.states().back(), (State{"eas", "TOR"}));
    eom();
    EXPECT_TRUE(logged("WARNING EAS recording was not saved"));
    EXPECT_TRUE(files_in(out_dir(), ".raw.txt").empty());
    EXPECT_EQ(window.states().back(), (State{"idle", std::nullopt}));
    r.wait_for_discord_posts();
    EXPECT_EQ(discord_calls.size(), 1u);  // the alert still goes out

    // The same for a tone recording.
    clock.advance(std::chrono::seconds(60));
    const std::string tone_base = tone_recording_name(clock.now());
    std::filesystem::create_directories(out_dir() / (tone_base + ".wav"));
    r._on_tone_detected(4.0);
    EXPECT_FALSE(r.tone_recording);
    issues = r.issues();
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[1].category, "Recording");
    EXPECT_EQ(issues[1].message.rfind("Failed to start tone recording " + tone_base + ": ", 0), 0u);
    EXPECT_EQ(window.states().back(), (State{"idle", std::nullopt}));

    // The next alert and the next tone are recorded.
    clock.advance(std::chrono::seconds(60));
    header(make_header("TOR"));
    feed(2);
    eom();
    const auto wav = out_dir() / (eas_recording_name("TOR", clock.now()) + ".wav");
    EXPECT_EQ(wav_frames(wav), 2 * 1024);
    EXPECT_TRUE(logged("INFO EAS recording saved: " + wav.string()));
    clock.advance(std::chrono::seconds(60));
    r._on_tone_detected(4.0);
    EXPECT_TRUE(r.tone_recording);
    EXPECT_EQ(r.issues().size(), 2u);
}

// A disk that fills up mid-recording, made with a file size limit: the
// failure is an issue, nothing is reported as saved, the next alert records.
TEST_F(AlertHandlingTest, WriteFailureMidRecordingIsReported) {
    auto& r = build(&window);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct Restore {
        rlimit limit;
        void (*handler)(int);
        ~Restore() {
            setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, handler);
        }
    } restore{previous, previous_handler};
    rlimit small = previous;
    small.rlim_cur = 64 * 1024;  // room for one second of audio, not two
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    header(make_header("TOR"));
    feed(60);  // about 2.8 s
    ASSERT_EQ(r.issues().size(), 1u);
    EXPECT_EQ(r.issues()[0].category, "Recording");
    EXPECT_EQ(r.issues()[0].message.rfind("Recording failed, audio was not saved: ", 0), 0u)
        << r.issues()[0].message;
    EXPECT_TRUE(r.eas_recording);  // the alert goes on until its end of message
    eom();
    EXPECT_TRUE(logged("WARNING EAS recording was not saved"));
    EXPECT_EQ(count_message("INFO EAS recording saved: " +
                            (out_dir() / "EAS_TOR_20231114_221320.wav").string()),
              0u);
    EXPECT_EQ(window.states().back(), (State{"idle", std::nullopt}));

    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
    clock.advance(std::chrono::seconds(60));
    header(make_header("TOR"));
    feed(60);
    eom();
    const auto wav = out_dir() / "EAS_TOR_20231114_221420.wav";
    EXPECT_EQ(wav_frames(wav), 60 * 1024);
    EXPECT_TRUE(logged("INFO EAS recording saved: " + wav.string()));
    EXPECT_EQ(r.issues().size(), 1u);
}

// Ctrl+C, SIGTERM or the end of an input inside an alert (all end in stop()):
// the recording still gets its raw log with the headers heard and three NNNN,
// and with upload on both files are queued.
TEST_F(AlertHandlingTest, SameRecordingStoppedBeforeItsEndOfMessagesKeepsRawLogAndUploads) {
    const struct {
        const char* name;
        int bursts;
    } cases[] = {{"one burst", 1}, {"three bursts", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.upload_mode = "both";
        auto& r = build(&window);
        ASSERT_NE(uploader, nullptr);
        auto h = make_header("SVR");
        for (int burst = 1; burst <= c.bursts; ++burst) {
            h.is_first = burst == 1;
            h.burst_num = burst;
            header(h);
            feed(2);
        }
        ASSERT_TRUE(r.eas_recording);
        r.stop();

        const auto wav = out_dir() / (eas_recording_name("SVR", clock.now()) + ".wav");
        EXPECT_EQ(wav_frames(wav), 2 * c.bursts * 1024);
        std::vector<std::string> expected(static_cast<std::size_t>(c.bursts), h.raw);
        expected.insert(expected.end(), 3, "NNNN");
        EXPECT_EQ(lines_of(test::read_file(raw_same_log_path(wav))), expected);
        const auto uploads = uploader->uploads();
        ASSERT_EQ(uploads.size(), 2u);
        EXPECT_EQ(uploads[0].path, wav.string());
        EXPECT_EQ(uploads[1].path, raw_same_log_path(wav).string());
        recorder.reset();
        clock.advance(std::chrono::hours(1));
    }
}

// File names, the alert log's Timestamp, program-log lines and the daily
// log's name are local time: at UTC-6 just after UTC midnight the local date
// is still the day before.
TEST_F(AlertHandlingTest, NamesLogsAndTimestampsUseLocalTime) {
    setenv("TZ", "XST6", 1);  // UTC-6, no daylight saving; the fixture resets TZ
    tzset();
    // 2023-11-15 00:30:00 UTC = 2023-11-14 18:30:00 local.
    clock.advance(std::chrono::hours(2) + std::chrono::minutes(16) + std::chrono::seconds(40));
    config.tone_enabled = true;
    auto& r = build(&window);
    r._on_tone_detected(4.0);
    feed(1);
    header(make_header("TOR"));
    feed(1);
    eom();

    EXPECT_EQ(wav_frames(out_dir() / "TONE_1050Hz_20231114_183000.wav"), 1024);
    EXPECT_EQ(wav_frames(out_dir() / "EAS_TOR_20231114_183000.wav"), 1024);
    const std::string alert_log =
        test::read_file(alert_log_path(out_dir(), "EAS_TOR_20231114_183000"));
    EXPECT_NE(alert_log.find("Timestamp: 2023-11-14 18:30:00\n"), std::string::npos) << alert_log;
    const std::string tone_log =
        test::read_file(alert_log_path(out_dir(), "TONE_1050Hz_20231114_183000"));
    EXPECT_NE(tone_log.find("Timestamp: 2023-11-14 18:30:00\n"), std::string::npos) << tone_log;
    const std::string day_log = test::read_file(out_dir() / "logs" / "nimbuswatch_20231114.log");
    EXPECT_NE(day_log.find("2023-11-14 18:30:00,000 [INFO] NWRRecorder: Starting EAS recording "
                           "for TOR\n"),
              std::string::npos)
        << day_log;
    const std::string console_text = testing::read_stream(console);
    EXPECT_NE(console_text.find("18:30:00 [INFO] Starting EAS recording for TOR\n"),
              std::string::npos)
        << console_text;
}

// A filter keeps an alert from an output, never from the recording and its
// files; the log says why.
TEST_F(AlertHandlingTest, FilteredAlertIsRecordedButOnlyTheOutputsThatTakeItAct) {
    config.webhook_enabled = true;
    config.webhook_url = "https://discord.example/hook";
    config.upload_mode = "both";
    config.discord_filter_own = true;
    config.discord_filter_locations = "048201";
    config.filter_events = "TOR";  // the uploader's (the default filter)
    auto& r = build(&window);
    ASSERT_NE(uploader, nullptr);
    header(make_header("TOR"));  // for 029077 and 029043
    feed(2);
    eom();
    clock.advance(std::chrono::minutes(2));
    header(make_header("SVR"));
    eom();
    r.wait_for_discord_posts();
    EXPECT_TRUE(discord_calls.empty());
    const std::string tor = "EAS_TOR_20231114_221320";
    const std::string svr = "EAS_SVR_20231114_221520";
    EXPECT_TRUE(logged("INFO Alert " + tor +
                       " not sent to Discord: locations 029077, 029043 not in the filter"));
    EXPECT_TRUE(logged("INFO Alert " + tor + " goes to the uploader"));
    EXPECT_TRUE(logged("INFO Alert " + svr +
                       " not sent to Discord: locations 029077, 029043 not "
                       "in the filter"));
    EXPECT_TRUE(logged("INFO Alert " + svr +
                       " not sent to the uploader: event SVR not in the "
                       "filter"));
    // Both are recorded with their files; only the TOR alert is uploaded.
    for (const std::string& base : {tor, svr}) {
        EXPECT_EQ(wav_frames(out_dir() / (base + ".wav")), base == tor ? 2 * 1024 : 0);
        EXPECT_TRUE(std::filesystem::exists(alert_log_path(out_dir(), base)));
        EXPECT_TRUE(std::filesystem::exists(raw_same_log_path(out_dir() / (base + ".wav"))));
    }
    const auto uploads = uploader->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].path, (out_dir() / (tor + ".wav")).string());
}

// The same header again before its purge time is recorded and logged as a
// repeat, and no output acts on it, also after a restart; an update (a
// header that differs) is a new alert.
TEST_F(AlertHandlingTest, RepeatIsRecordedButNotActedOnAgainAcrossARestart) {
    config.webhook_enabled = true;
    config.webhook_url = "https://discord.example/hook";
    config.upload_mode = "both";
    // Issued at the fixture clock's time, valid 30 minutes.
    auto h = make_header("TOR");
    h.issue_datetime = std::chrono::floor<std::chrono::minutes>(clock.now());
    auto update = h;
    update.raw = "ZCZC-WXR-TOR-029077-029043-029099+0030-1051700-KXXX/NWS-";
    const auto hear = [&](const detection::EASHeader& which) {
        header(which);
        feed(1);
        eom();
        clock.advance(std::chrono::minutes(5));
    };
    build(&window);
    hear(h);  // 22:13:20
    hear(h);  // 22:18:20, a repeat
    recorder->wait_for_discord_posts();
    recorder.reset();
    build(&window);
    hear(h);       // 22:23:20, a repeat after the restart
    hear(update);  // 22:28:20, new
    hear(h);       // 22:33:20, a repeat
    hear(h);       // 22:38:20, still before the purge time 22:43: a repeat
    clock.advance(std::chrono::minutes(5));
    hear(h);  // 22:48:20, past the purge time: new
    recorder->wait_for_discord_posts();

    const std::vector<std::string> bases = {"EAS_TOR_20231114_221320", "EAS_TOR_20231114_221820",
                                            "EAS_TOR_20231114_222320", "EAS_TOR_20231114_222820",
                                            "EAS_TOR_20231114_223320", "EAS_TOR_20231114_223820",
                                            "EAS_TOR_20231114_224820"};
    const std::vector<bool> repeat = {false, true, true, false, true, true, false};
    for (std::size_t i = 0; i < bases.size(); ++i) {
        SCOPED_TRACE(bases[i]);
        EXPECT_EQ(wav_frames(out_dir() / (bases[i] + ".wav")), 1024);
        const std::string log = test::read_file(alert_log_path(out_dir(), bases[i]));
        EXPECT_EQ(log.find("\nRepeat of the alert received at 2023-11-14 22:13:20\n") !=
                      std::string::npos,
                  repeat[i])
            << log;
        EXPECT_EQ(logged("INFO Alert " + bases[i] +
                         " is a repeat of the alert received at 2023-11-14 22:13:20: no output "
                         "acts on it"),
                  repeat[i]);
    }
    EXPECT_EQ(discord_calls.size(), 3u);
    // The second coordinator's uploader: the update and the alert past its purge time.
    const auto uploads = uploader->uploads();
    ASSERT_EQ(uploads.size(), 4u);
    EXPECT_EQ(uploads[0].path, (out_dir() / (bases[3] + ".wav")).string());
    EXPECT_EQ(uploads[2].path, (out_dir() / (bases[6] + ".wav")).string());
}

TEST_F(AlertHandlingTest, StopClosesOpenRecordingsOnceAndIsSafeTwice) {
    struct Case {
        std::string name;
        bool tone;
        std::string saved_prefix;
    };
    for (const auto& c : std::vector<Case>{{"same", false, "INFO EAS recording saved: "},
                                           {"tone", true, "INFO 1050Hz tone recording saved: "}}) {
        SCOPED_TRACE(c.name);
        config.tone_enabled = c.tone;
        FakeWindow w;
        auto& r = build(&w);
        if (c.tone) {
            r._on_tone_detected(4.0);
        } else {
            header(make_header("TOR"));
        }
        feed(1);
        r.stop();
        r.stop();
        EXPECT_FALSE(r.eas_recording);
        EXPECT_FALSE(r.tone_recording);
        EXPECT_FALSE(r.recorder->is_recording());
        EXPECT_EQ(count_message("INFO Stopping Nimbuswatch..."), 1u);
        EXPECT_EQ(count_message("INFO Nimbuswatch stopped"), 1u);
        std::size_t saved = 0;
        for (const auto& m : messages()) {
            saved += m.rfind(c.saved_prefix, 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(saved, 1u);
        EXPECT_EQ(w.states().size(), 2u);
        recorder.reset();
        clock.advance(std::chrono::hours(25));  // a fresh daily log
    }
}

}  // namespace
}  // namespace nimbuswatch::monitor
