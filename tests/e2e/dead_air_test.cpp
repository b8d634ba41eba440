// The dead-air alarm through the whole program: raw PCM on standard input is
// taken as fast as it comes, and the alarm still follows audio time.

#include "e2e_fixture.h"

namespace nimbuswatch::test {
namespace {

constexpr int kRate = 22050;
const std::string kAlarm = "Audio input silent for 5 minutes - check the receiver";

void append_pcm(std::string& out, double seconds, double amplitude, double freq_hz = 700.0) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v =
            amplitude * std::sin(2.0 * M_PI * freq_hz * static_cast<double>(i) / kRate);
        const auto s =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767)));
        out.push_back(static_cast<char>(s & 0xff));
        out.push_back(static_cast<char>(s >> 8));
    }
}

TEST_F(E2eTest, SilentStandardInputRaisesOneAlarmPerStretch) {
    write_settings("");
    const struct {
        const char* name;
        std::vector<std::pair<double, double>> stretches;  // seconds, amplitude
        std::size_t alarms;
        std::size_t restored;
    } cases[] = {
        {"5 min 1 s of digital silence", {{301, 0.0}}, 1, 0},
        {"a 700 Hz tone at -40 dBFS", {{310, 0.01}}, 0, 0},
        {"silence, audio, silence", {{301, 0.0}, {2, 0.3}, {301, 0.0}}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(output());
        ChildOptions o = options({"--nogui", "--input", "-"});
        for (const auto& [seconds, amplitude] : c.stretches) {
            append_pcm(o.stdin_data, seconds, amplitude);
        }
        const RunResult result = run_program(nimbuswatch_binary(), o, std::chrono::seconds(300));
        EXPECT_EQ(result.status.exit_code, 0) << result.err;
        const std::string log = program_log(output());
        EXPECT_EQ(count_of(log, "[WARNING] NWRRecorder: " + kAlarm), c.alarms) << log;
        EXPECT_EQ(count_of(log, "[ERROR] NWRRecorder: [Audio] " + kAlarm), c.alarms) << log;
        EXPECT_EQ(count_of(log, "Audio input restored after "), c.restored) << log;
        if (c.restored > 0) {
            EXPECT_NE(log.find("[INFO] NWRRecorder: Audio input restored after 5 min 1 s"),
                      std::string::npos)
                << log;
        }
        EXPECT_NE(log.find("End of audio input reached"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace nimbuswatch::test
