// The dead-air alarm: what counts as silence, one alarm per silent stretch,
// the restoration line's duration, audio time taken from the samples.

#include "monitor/dead_air_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nimbuswatch::monitor {
namespace {

constexpr int kRate = 1000;  // audio time only depends on sample counts
constexpr int kBlock = 100;

enum class Kind { silence, noise40, noise61, constant, sine, nan };

struct Stretch {
    Kind kind;
    double seconds;
};

std::vector<float> block_of(Kind kind, std::mt19937& rng) {
    std::vector<float> b(kBlock, 0.0f);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < kBlock; ++i) {
        switch (kind) {
            case Kind::silence:
                break;
            case Kind::noise40:
                b[i] = 0.01f * u(rng);  // peak about −40 dBFS
                break;
            case Kind::noise61:
                b[i] = 0.00089f * u(rng);  // peak below −61 dBFS
                break;
            case Kind::constant:
                b[i] = 0.5f;
                break;
            case Kind::sine:
                b[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 50.0 * i / kRate));
                break;
            case Kind::nan:
                b[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : 0.3f;
                break;
        }
    }
    return b;
}

struct Outcome {
    int alarms = 0;
    std::vector<std::string> restored;
};

Outcome run(const std::vector<Stretch>& stretches) {
    DeadAirMonitor monitor(kRate);
    std::mt19937 rng(7);
    Outcome out;
    for (const Stretch& s : stretches) {
        const int blocks = static_cast<int>(std::lround(s.seconds * kRate / kBlock));
        for (int i = 0; i < blocks; ++i) {
            const auto b = block_of(s.kind, rng);
            switch (monitor.process(b)) {
                case DeadAirMonitor::Event::silent:
                    ++out.alarms;
                    break;
                case DeadAirMonitor::Event::restored:
                    out.restored.push_back(format_silence_duration(monitor.silent_for()));
                    break;
                case DeadAirMonitor::Event::none:
                    break;
            }
        }
    }
    return out;
}

TEST(DeadAirMonitor, AlarmsOncePerSilentStretch) {
    const struct {
        const char* name;
        std::vector<Stretch> input;
        int alarms;
        std::vector<std::string> restored;
    } cases[] = {
        {"5 min 1 s of digital silence", {{Kind::silence, 301}}, 1, {}},
        {"an hour of silence", {{Kind::silence, 3600}}, 1, {}},
        {"4 min 59 s of silence", {{Kind::silence, 299}}, 0, {}},
        {"noise at -40 dBFS", {{Kind::noise40, 400}}, 0, {}},
        {"noise below -60 dBFS", {{Kind::noise61, 301}}, 1, {}},
        {"stuck at a constant value", {{Kind::constant, 301}}, 1, {}},
        {"non-finite samples", {{Kind::nan, 301}}, 1, {}},
        {"silence, audio, silence",
         {{Kind::silence, 301}, {Kind::sine, 1}, {Kind::silence, 301}},
         2,
         {"5 min 1 s"}},
        {"audio breaks the count",
         {{Kind::silence, 200}, {Kind::sine, 0.1}, {Kind::silence, 200}},
         0,
         {}},
        {"restored after an hour",
         {{Kind::silence, 3725}, {Kind::noise40, 1}},
         1,
         {"1 h 2 min 5 s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = run(c.input);
        EXPECT_EQ(out.alarms, c.alarms);
        EXPECT_EQ(out.restored, c.restored);
    }
}

TEST(DeadAirMonitor, FormatsDurations) {
    EXPECT_EQ(format_silence_duration(std::chrono::milliseconds(42'400)), "42 s");
    EXPECT_EQ(format_silence_duration(std::chrono::milliseconds(300'977)), "5 min 1 s");
    EXPECT_EQ(format_silence_duration(std::chrono::seconds(301)), "5 min 1 s");
    EXPECT_EQ(format_silence_duration(std::chrono::seconds(3600)), "1 h 0 min 0 s");
}

}  // namespace
}  // namespace nimbuswatch::monitor
