// The raw input's arrival rate against the clock: senders at another rate
// are named after a minute, once; senders at the set rate, recordings piped
// in faster than real time and bursts at the start are not.

#include "monitor/raw_rate_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "util/clock.h"

namespace nimbuswatch::monitor {
namespace {

struct Sender {
    double rate;                 // samples per second it delivers
    std::size_t chunk = 1024;    // samples it writes at once (split into 1024-sample blocks)
    double backlog_seconds = 0;  // audio waiting in the pipe at the start
};

struct Heard {
    int warnings = 0;
    std::string text;
    double at_seconds = 0;  // clock time of the first warning
};

Heard listen(int set_rate, const Sender& sender, double seconds) {
    util::ManualClock clock;
    const util::TimePoint start = clock.now();
    RawRateWatch watch(set_rate, clock);
    Heard heard;
    const auto deliver = [&](std::size_t frames) {
        if (const auto warning = watch.process(frames)) {
            if (heard.warnings++ == 0) {
                heard.text = *warning;
                heard.at_seconds = std::chrono::duration<double>(clock.now() - start).count();
            }
        }
    };
    const auto backlog = static_cast<std::size_t>(sender.backlog_seconds * sender.rate / 1024);
    for (std::size_t i = 0; i < backlog; ++i) {
        deliver(1024);
    }
    for (double sent = 0; sent / sender.rate < seconds; sent += sender.chunk) {
        clock.set(start + std::chrono::duration_cast<util::TimePoint::duration>(
                              std::chrono::duration<double>(sent / sender.rate)));
        for (std::size_t block = 0; block < sender.chunk; block += 1024) {
            deliver(1024);
        }
    }
    return heard;
}

TEST(RawRateWatch, NamesASenderAtAnotherCommonRateOnce) {
    struct Case {
        const char* name;
        int set_rate;
        Sender sender;
        int warnings;
        int named_rate;  // in the warning
    };
    const Case cases[] = {
        {"rtl_fm at 48000 read as 22050", 22050, {48000}, 1, 48000},
        {"24000 read as 22050", 22050, {24000}, 1, 24000},
        {"large chunks (rtl_fm writes 16384 samples)", 22050, {48000, 16384}, 1, 48000},
        {"11025 read as 48000", 48000, {11025, 2048}, 1, 11025},
        {"the set rate", 22050, {22050}, 0, 0},
        {"the set rate in large chunks", 22050, {22050, 16384}, 0, 0},
        {"the set rate after a full pipe", 22050, {22050, 4096, 3.0}, 0, 0},
        {"a clock 0.5 % off", 22050, {22050 * 1.005}, 0, 0},
        {"an uncommon rate", 22050, {37000}, 0, 0},
        {"a recording piped in faster than real time", 22050, {4'000'000, 65536}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Heard heard = listen(c.set_rate, c.sender, 300);
        EXPECT_EQ(heard.warnings, c.warnings);
        if (c.warnings > 0) {
            EXPECT_EQ(heard.text,
                      "Standard input delivers about " + std::to_string(c.named_rate) +
                          " samples per second, but the sample rate is " +
                          std::to_string(c.set_rate) +
                          " Hz: alerts will not be decoded. Give the sender's rate with -r (for "
                          "rtl_fm, its -s value)");
            // Ten seconds to settle, then one minute measured.
            EXPECT_GE(heard.at_seconds, 70.0);
            EXPECT_LT(heard.at_seconds, 72.0);
        }
    }
}

TEST(RawRateWatch, NothingBeforeAMinuteOfMeasurement) {
    EXPECT_EQ(listen(22050, {48000}, 69.0).warnings, 0);
    EXPECT_EQ(listen(22050, {48000}, 71.0).warnings, 1);
}

}  // namespace
}  // namespace nimbuswatch::monitor
