// Alert routing through the whole program: a filter keeps an alert from
// Discord (a local HTTPS sink) and from the speaker (a private PulseAudio
// sink) but not from its recording; a repeat posts once across a restart;
// the alert command gets samedec's environment and the alert's audio, and a
// command that hangs holds up no later alert.

#include <algorithm>
#include <chrono>
#include <map>

#include "e2e_fixture.h"
#include "support/https_server.h"
#include "support/pulse_server.h"
#include "support/speaker_analysis.h"

namespace nimbuswatch::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::filesystem::path> recordings(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".wav") {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::map<std::string, std::string> env_file(const std::filesystem::path& path) {
    std::map<std::string, std::string> env;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        if (const auto eq = line.find('='); eq != std::string::npos) {
            env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return env;
}

same::AlertOptions short_alert(const std::string& header) {
    same::AlertOptions alert;
    alert.header = header;
    alert.tone_seconds = 1.0;
    alert.voice_seconds = 1.0;
    alert.lead_silence = 0.5;
    alert.tail_silence = 0.5;
    return alert;
}

TEST_F(E2eTest, AFilteredAlertIsRecordedButNeitherPostedNorPlayed) {
    if (!pulse_available()) {
        GTEST_SKIP() << "PulseAudio is not installed";
    }
    PulseServer pulse(dir() / "pulse");
    HttpsServer server;
    write_settings(
        "[tone]\nenabled = False\n[alerts]\naudio_enabled = True\n[discord]\nenabled = "
        "True\nwebhook_url = " +
        server.url("/api/webhooks/1/token") + "\n[filter]\nlocations = 048201\n");
    const struct {
        const char* name;
        std::string header;
        bool in_filter;
    } cases[] = {
        {"another county", same_header_now("TOR", "048157"), false},
        {"a part of my county", same_header_now("SVR", "148201"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_alert_wav(dir() / "alert.wav", short_alert(c.header));
        ChildOptions o = options({"--nogui", "--input", "alert.wav"});
        o.env.emplace_back("NIMBUSWATCH_CA_FILE", server.ca_file().string());
        for (const auto& entry : pulse.client_env()) {
            o.env.push_back(entry);
        }
        const std::size_t posts_before = server.requests().size();
        PulseServer::SpeakerRecording rec(pulse);
        const RunResult result = run_program(nimbuswatch_binary(), o, 120s);
        const std::vector<float> speaker = rec.stop();
        ASSERT_EQ(result.status.exit_code, 0) << result.err;
        const std::string log = program_log(output());
        const std::string code = c.header.substr(9, 3);
        // Recorded either way, with its files.
        const auto wavs = recordings(output());
        const auto wav = std::find_if(wavs.begin(), wavs.end(), [&](const auto& p) {
            return p.filename().string().starts_with("EAS_" + code + "_");
        });
        ASSERT_NE(wav, wavs.end()) << log;
        EXPECT_NE(samedec_lines(*wav, 10.0).find(c.header), std::string::npos);
        EXPECT_EQ(server.requests().size() - posts_before, c.in_filter ? 1u : 0u) << log;
        EXPECT_EQ(active_segment(speaker, 0.01f).has_value(), c.in_filter) << log;
        if (!c.in_filter) {
            EXPECT_NE(log.find(" not sent to Discord: location 048157 not in the filter"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find(" not sent to the alert speaker: location 048157 not in the filter"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_NE(log.find(" goes to the alert speaker, Discord"), std::string::npos) << log;
        }
    }
}

TEST_F(E2eTest, ARepeatOfTheSameHeaderPostsOnceAcrossARestart) {
    HttpsServer server;
    write_settings("[tone]\nenabled = False\n[discord]\nenabled = True\nwebhook_url = " +
                   server.url("/api/webhooks/1/token") + "\n");
    const std::string header = same_header_now("TOR");
    write_alert_wav(dir() / "alert.wav", short_alert(header));
    for (int run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE(run_number);
        ChildOptions o = options({"--nogui", "--input", "alert.wav"});
        o.env.emplace_back("NIMBUSWATCH_CA_FILE", server.ca_file().string());
        const RunResult result = run_program(nimbuswatch_binary(), o, 120s);
        ASSERT_EQ(result.status.exit_code, 0) << result.err;
    }
    EXPECT_EQ(server.requests().size(), 1u);
    const std::string log = program_log(output());
    EXPECT_EQ(count_of(log, "Discord webhook sent successfully"), 1u) << log;
    EXPECT_EQ(count_of(log, " is a repeat of the alert received at "), 1u) << log;
    // Both hearings are recorded, the second with its note.
    const auto wavs = recordings(output());
    ASSERT_EQ(wavs.size(), 2u);
    const std::string second_log =
        read_file(output() / "logs" / (wavs[1].stem().string() + ".txt"));
    EXPECT_NE(second_log.find("\nRepeat of the alert received at "), std::string::npos)
        << second_log;
    EXPECT_NE(read_file(output() / "notified_alerts.json").find(header), std::string::npos);
}

TEST_F(E2eTest, TheCommandGetsSamedecsEnvironmentAndTheAlertsAudio) {
    write_file(dir() / "on_alert.sh", "env > alert_env.txt\ncat > alert_stdin.raw\n");
    write_file(dir() / "on_saved.sh", "env > saved_env.txt\n");
    write_settings(
        "[tone]\nenabled = False\n[commands]\non_alert = /bin/sh on_alert.sh\non_saved = /bin/sh "
        "on_saved.sh\n");
    const std::string header = same_header_now("SVR", "020103-148201");
    ChildOptions o = options({"--nogui", "--input", "-"});
    o.stdin_data = pcm16_bytes(same::generate_alert(short_alert(header)));
    const RunResult result = run_program(nimbuswatch_binary(), o, 120s);
    ASSERT_EQ(result.status.exit_code, 0) << result.err;
    const std::string log = program_log(output());
    ASSERT_EQ(count_of(log, "Command sh for alert EAS_SVR_"), 2u) << log;  // both ended, status 0

    const auto wavs = recordings(output());
    ASSERT_EQ(wavs.size(), 1u);
    const auto env = env_file(dir() / "alert_env.txt");
    const std::map<std::string, std::string> expected = {
        {"SAMEDEC_RATE", "22050"},
        {"SAMEDEC_MSG", header},
        {"SAMEDEC_ORG", "WXR"},
        {"SAMEDEC_ORIGINATOR", "National Weather Service"},
        {"SAMEDEC_EVT", "SVR"},
        {"SAMEDEC_EVENT", "Severe Thunderstorm Warning"},
        {"SAMEDEC_SIGNIFICANCE", "W"},
        {"SAMEDEC_SIG_NUM", "4"},
        {"SAMEDEC_LOCATIONS", "020103 148201"},
        {"SAMEDEC_IS_NATIONAL", ""},
        {"NIMBUSWATCH_EVENT", "alert"},
        {"NIMBUSWATCH_KIND", "eas"},
        {"NIMBUSWATCH_RECORDING", std::filesystem::absolute(wavs[0]).string()},
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(env.count(name) ? env.at(name) : "(unset)", value) << name;
    }
    const long issued = std::stol(env.at("SAMEDEC_ISSUETIME"));
    EXPECT_EQ(std::stol(env.at("SAMEDEC_PURGETIME")) - issued, 3600);
    EXPECT_LE(std::abs(issued - std::time(nullptr)), 180);

    // Its standard input is the recording after the pre-roll, sample for sample.
    const std::string stdin_bytes = read_file(dir() / "alert_stdin.raw");
    const std::string wav_bytes = read_file(wavs[0]);
    ASSERT_GT(wav_bytes.size(), 44u);
    const std::string recorded = wav_bytes.substr(44);
    ASSERT_GT(stdin_bytes.size(), 22050u * 2);  // at least a second of it
    ASSERT_LE(stdin_bytes.size(), recorded.size());
    EXPECT_LE(recorded.size() - stdin_bytes.size(), 10u * 22050u * 2);  // the pre-roll at most
    EXPECT_TRUE(recorded.ends_with(stdin_bytes))
        << "stdin (" << stdin_bytes.size() << " bytes) is not the end of the recording ("
        << recorded.size() << " bytes)\n"
        << log;

    const auto saved = env_file(dir() / "saved_env.txt");
    EXPECT_EQ(saved.at("NIMBUSWATCH_EVENT"), "saved");
    EXPECT_EQ(saved.at("SAMEDEC_MSG"), header);
    EXPECT_EQ(saved.at("NIMBUSWATCH_RECORDING"), std::filesystem::absolute(wavs[0]).string());
    EXPECT_TRUE(std::filesystem::exists(saved.at("NIMBUSWATCH_ALERT_LOG")));
    EXPECT_TRUE(std::filesystem::exists(saved.at("NIMBUSWATCH_RAW_LOG")));
    EXPECT_GT(std::stod(saved.at("NIMBUSWATCH_DURATION")), 1.0);
}

// A command that never ends and never reads: the second alert right after
// the first is recorded whole and gets its own command, and the stop ends
// both commands within its bound.
TEST_F(E2eTest, AHungCommandDoesNotDelayTheNextAlert) {
    write_file(dir() / "hang.sh", "echo \"$SAMEDEC_EVT\" >> started.txt\nexec sleep 600\n");
    write_settings("[tone]\nenabled = False\n[commands]\non_alert = /bin/sh hang.sh\n");
    const std::string first = same_header_now("TOR", "020103");
    const std::string second = same_header_now("FFW", "020209");
    std::vector<float> input = same::generate_alert(short_alert(first));
    const std::vector<float> next = same::generate_alert(short_alert(second));
    input.insert(input.end(), next.begin(), next.end());
    ChildOptions o = options({"--nogui", "--input", "-"});
    o.stdin_data = pcm16_bytes(input);
    const RunResult result = run_program(nimbuswatch_binary(), o, 120s);
    ASSERT_EQ(result.status.exit_code, 0) << result.err;
    const std::string log = program_log(output());
    EXPECT_EQ(read_file(dir() / "started.txt"), "TOR\nFFW\n") << log;
    const auto wavs = recordings(output());
    ASSERT_EQ(wavs.size(), 2u) << log;
    for (const auto& wav : wavs) {
        const std::string header = wav.filename().string().starts_with("EAS_TOR_") ? first : second;
        EXPECT_NE(samedec_lines(wav, 30.0).find(header), std::string::npos) << wav;
    }
    EXPECT_EQ(log.find("dropped (processing fell behind"), std::string::npos) << log;
    // The second started while the first still ran; the stop ended both.
    EXPECT_LT(log.find("Command sh started for alert EAS_FFW_"),
              log.find("Command sh for alert EAS_TOR_"));
    EXPECT_EQ(count_of(log, "was still running when monitoring stopped: terminated"), 2u) << log;
}

}  // namespace
}  // namespace nimbuswatch::test
