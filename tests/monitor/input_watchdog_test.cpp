// The input watchdog on its own (a manual clock moved by hand) and through
// the coordinator: a sound card that stops delivering is reported, reopened
// with growing delays and heard again; a pipe that stalls is reported and
// raises the dead-air alarm by the wall clock.

#include "monitor/input_watchdog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "monitor_fakes.h"

namespace nimbuswatch::monitor {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::CoordinatorTest;
using testing::eventually;
using testing::FakeWindow;

// Moves the clock on by `by`, which must reach one of the watchdog's
// deadlines, and waits until it has acted and waits again.
void step(util::ManualClock& clock, util::Seconds by) {
    const std::uint64_t calls = clock.wait_calls();
    clock.advance(by);
    ASSERT_TRUE(eventually([&] { return clock.wait_calls() > calls && clock.waiters() == 1; }));
}

class InputWatchdogTest : public ::testing::Test {
  protected:
    void start(bool reopenable) {
        InputWatchdog::Hooks hooks;
        hooks.on_stalled = [this](milliseconds gone) {
            std::lock_guard lock(mutex);
            stalls.push_back(gone);
        };
        if (reopenable) {
            hooks.reopen = [this] {
                std::lock_guard lock(mutex);
                reopens.push_back(clock.now());
                return false;
            };
        }
        hooks.on_silent = [this] {
            std::lock_guard lock(mutex);
            silent_alarms.push_back(clock.now());
        };
        watchdog = std::make_unique<InputWatchdog>(clock, InputWatchdog::Options{}, hooks);
        watchdog->start();
        ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    }

    util::ManualClock clock;
    std::mutex mutex;
    std::vector<milliseconds> stalls;
    std::vector<util::TimePoint> reopens;
    std::vector<util::TimePoint> silent_alarms;
    std::unique_ptr<InputWatchdog> watchdog;
};

TEST_F(InputWatchdogTest, SoundCardIsReopenedWithGrowingDelaysUntilABlockArrives) {
    start(true);
    const util::TimePoint t0 = clock.now();
    clock.advance(4.9s);  // no deadline yet
    EXPECT_FALSE(watchdog->stalled());
    step(clock, 0.1s);
    EXPECT_TRUE(watchdog->stalled());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(stalls, std::vector<milliseconds>{5000ms});
    }

    for (int i = 0; i < 60; ++i) {
        step(clock, 1s);
    }
    std::vector<double> offsets;  // seconds after the stall
    {
        std::lock_guard lock(mutex);
        for (const auto& at : reopens) {
            offsets.push_back(util::Seconds(at - (t0 + 5s)).count());
        }
        EXPECT_EQ(stalls.size(), 1u);
    }
    // 1 s, then doubled up to 10 s between attempts.
    EXPECT_EQ(offsets, (std::vector<double>{1, 3, 7, 15, 25, 35, 45, 55}));

    const auto end = watchdog->block_arrived();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->gone, 65000ms);
    EXPECT_FALSE(end->silence_alarmed);
    EXPECT_FALSE(watchdog->stalled());
    EXPECT_FALSE(watchdog->block_arrived());

    // No more attempts once blocks come; the next stall is told again.
    step(clock, 1s);  // the stalled state's last look
    clock.advance(3s);
    EXPECT_FALSE(watchdog->stalled());
    step(clock, 1s);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reopens.size(), 8u);
    EXPECT_EQ(stalls, (std::vector<milliseconds>{5000ms, 5000ms}));
}

TEST_F(InputWatchdogTest, SilenceAlarmWhileNothingArrivesCountsTheSilentAudioBefore) {
    const struct {
        const char* name;
        milliseconds silent_before;
        milliseconds alarm_after;  // wall time after the last block
    } cases[] = {
        {"sound until the stall", 0ms, 300s},
        {"200 s of silence before", 200s, 100s},
        {"silence nearly long enough", 298s, 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        silent_alarms.clear();
        start(false);
        const util::TimePoint last_block = clock.now();
        watchdog->note_silence(c.silent_before);
        step(clock, 5s);
        EXPECT_TRUE(watchdog->stalled());
        while (clock.now() - last_block < 400s) {
            step(clock, 1s);
        }
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(silent_alarms.size(), 1u);
            EXPECT_EQ(silent_alarms[0] - last_block, c.alarm_after);
            EXPECT_TRUE(reopens.empty());
        }
        const auto end = watchdog->block_arrived();
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->silence_alarmed);
        watchdog->stop();
    }
}

// The coordinator's side: an input the test feeds block by block, which can
// be made to fail its next openings.
struct ControlledInputState {
    std::mutex mutex;
    audio::BlockRing* ring = nullptr;
    int starts = 0;
    int fail_next_starts = 0;
    bool reopenable = true;
    std::string name = "test radio";
};

class ControlledInput : public audio::AudioInput {
  public:
    explicit ControlledInput(std::shared_ptr<ControlledInputState> state)
        : state_(std::move(state)) {}
    void start(audio::BlockRing& ring) override {
        std::lock_guard lock(state_->mutex);
        if (state_->fail_next_starts > 0) {
            --state_->fail_next_starts;
            throw audio::AudioError("the device is gone");
        }
        state_->ring = &ring;
        ++state_->starts;
    }
    void stop() override {
        std::lock_guard lock(state_->mutex);
        state_->ring = nullptr;
    }
    bool finished() const override { return false; }
    bool reopenable() const override { return state_->reopenable; }
    std::string name() const override { return state_->name; }

  private:
    std::shared_ptr<ControlledInputState> state_;
};

class WatchedInputTest : public CoordinatorTest {
  protected:
    void start_monitor(bool reopenable) {
        input->reopenable = reopenable;
        NWRRecorderOptions o = options();
        o.input_factory = [state = input](std::optional<int>) {
            return std::make_unique<ControlledInput>(state);
        };
        recorder = std::make_unique<NWRRecorder>(config, window.get(), std::move(o));
        runner = std::thread([this] { recorder->start(); });
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(input->mutex);
            return input->starts == 1;
        }));
        ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    }

    void stop_monitor() {
        recorder->stop();
        runner.join();
    }

    // Pushes blocks of a 0.3 amplitude (or silence) and waits until the
    // fan-out has taken them.
    void deliver(int blocks, float amplitude = 0.3f) {
        const std::size_t seen = window->levels().size();
        {
            std::lock_guard lock(input->mutex);
            ASSERT_NE(input->ring, nullptr);
            for (int i = 0; i < blocks; ++i) {
                std::vector<float> block(1024);
                for (std::size_t n = 0; n < block.size(); ++n) {
                    block[n] = n % 2 == 0 ? amplitude : -amplitude;
                }
                input->ring->try_push(block);
            }
        }
        ASSERT_TRUE(eventually(
            [&] { return window->levels().size() == seen + static_cast<std::size_t>(blocks); }));
    }

    std::vector<std::pair<std::string, std::string>> audio_issues() const {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& issue : window->issues()) {
            if (issue.first == "Audio") {
                found.push_back(issue);
            }
        }
        return found;
    }

    std::shared_ptr<ControlledInputState> input = std::make_shared<ControlledInputState>();
    std::unique_ptr<FakeWindow> window = std::make_unique<FakeWindow>();
    std::thread runner;
};

TEST_F(WatchedInputTest, SoundCardThatStopsIsReportedReopenedAndHeardAgain) {
    start_monitor(true);
    deliver(3);
    input->fail_next_starts = 1;
    step(clock, 5s);

    const std::string stalled =
        "Audio input stopped delivering audio (device: test radio) - trying to reopen it";
    EXPECT_EQ(audio_issues(),
              (std::vector<std::pair<std::string, std::string>>{{"Audio", stalled}}));
    EXPECT_EQ(count_message("ERROR [Audio] " + stalled), 1u);
    EXPECT_EQ(recorder->health().audio, AudioHealth::no_input);
    EXPECT_EQ(window->levels().back(), 0.0);  // the meter falls to its floor

    step(clock, 1s);  // first attempt: the device is still gone
    EXPECT_EQ(count_message("WARNING Audio input cannot be reopened yet: the device is gone"), 1u);
    step(clock, 1s);
    step(clock, 1s);  // second attempt, 2 s later: open again
    {
        std::lock_guard lock(input->mutex);
        EXPECT_EQ(input->starts, 2);
    }
    EXPECT_EQ(count_message("INFO Audio input reopened (device: test radio), waiting for audio"),
              1u);
    EXPECT_EQ(recorder->health().audio, AudioHealth::no_input);

    step(clock, 1s);
    deliver(2);
    EXPECT_EQ(recorder->health().audio, AudioHealth::ok);
    EXPECT_EQ(count_message("INFO Audio input restored after 9 s"), 1u);
    EXPECT_EQ(count_message("INFO Audio health: no_input"), 1u);
    EXPECT_EQ(count_message("INFO Audio health: ok"), 1u);
    EXPECT_EQ(audio_issues().size(), 1u);
    stop_monitor();
}

TEST_F(WatchedInputTest, StalledPipeRaisesTheErrorAndTheSilenceAlarmByTheWallClock) {
    const std::string silent = "Audio input silent for 5 minutes - check the receiver";
    const struct {
        const char* name;
        float resumed_amplitude;
        AudioHealth health_after;
    } cases[] = {
        {"the pipe comes back with sound", 0.3f, AudioHealth::ok},
        {"the pipe comes back silent", 0.0f, AudioHealth::silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        input = std::make_shared<ControlledInputState>();
        input->name = "standard input";
        window = std::make_unique<FakeWindow>();
        start_monitor(false);
        deliver(2, 0.0f);  // 93 ms of silence before the stall
        step(clock, 5s);
        EXPECT_EQ(audio_issues(),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Audio",
                       "Audio input stopped delivering audio (standard input) - no audio for 5 s; "
                       "it cannot be reopened, waiting for it to resume"}}));
        EXPECT_EQ(recorder->health().audio, AudioHealth::no_input);

        // The alarm's hold less the silent audio before the stall: due at
        // 299.91 s, seen at the watchdog's look at 300 s.
        for (int second = 6; second < 300; ++second) {
            step(clock, 1s);
        }
        EXPECT_EQ(audio_issues().size(), 1u);
        step(clock, 1s);
        ASSERT_EQ(audio_issues().size(), 2u);
        EXPECT_EQ(audio_issues().back(), std::make_pair(std::string("Audio"), silent));
        EXPECT_EQ(count_message("WARNING " + silent), 1u);
        EXPECT_EQ(recorder->health().audio, AudioHealth::no_input);
        {
            std::lock_guard lock(input->mutex);
            EXPECT_EQ(input->starts, 1);  // a pipe is never reopened
        }

        deliver(3, c.resumed_amplitude);
        EXPECT_EQ(recorder->health().audio, c.health_after);
        EXPECT_EQ(count_message("WARNING " + silent), 1u);  // not raised twice
        EXPECT_EQ(count_message("INFO Audio input restored after 5 min 0 s"), 1u);
        stop_monitor();
        recorder.reset();
        std::filesystem::remove_all(out_dir());
    }
}

}  // namespace
}  // namespace nimbuswatch::monitor
