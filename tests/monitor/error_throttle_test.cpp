// Failures inside the fan-out: told at most once a second per kind, with a
// count of those held back, and the flow of blocks goes on.

#include "monitor/error_throttle.h"

#include <gtest/gtest.h>

#include "monitor_fakes.h"

namespace nimbuswatch::monitor {
namespace {

using namespace std::chrono_literals;
using testing::CoordinatorTest;
using testing::FakeDecoderStage;
using testing::FakeInput;
using testing::FakeWindow;

TEST(ErrorThrottle, RepeatsAreCountedAndToldWithTheNextLineAfterTheInterval) {
    util::ManualClock clock;
    ErrorThrottle throttle(clock);
    EXPECT_EQ(throttle.report("SAME decoder error", "broken pipe"),
              "SAME decoder error: broken pipe");
    EXPECT_EQ(throttle.report("SAME decoder error", "broken pipe"), std::nullopt);
    EXPECT_EQ(throttle.report("Tone detector error", "bad frame"),
              "Tone detector error: bad frame");
    clock.advance(0.5s);
    EXPECT_EQ(throttle.report("SAME decoder error", "broken pipe"), std::nullopt);
    EXPECT_TRUE(throttle.flush().empty());
    clock.advance(0.5s);
    EXPECT_EQ(throttle.report("SAME decoder error", "no child"),
              "SAME decoder error: no child (2 more in the last 1.0 s)");
    EXPECT_EQ(throttle.report("SAME decoder error", "no child"), std::nullopt);
    EXPECT_EQ(throttle.report("SAME decoder error", "no child"), std::nullopt);
    clock.advance(1.5s);
    // The failures have stopped: the last one is told with the others counted.
    EXPECT_EQ(throttle.flush(),
              std::vector<std::string>{"SAME decoder error: no child (1 more in the last 1.5 s)"});
    EXPECT_TRUE(throttle.flush().empty());
    EXPECT_TRUE(throttle.flush_all().empty());
}

TEST_F(CoordinatorTest, StageThatFailsOnEveryBlockIsLoggedOnceWithACountAndBlocksFlowOn) {
    config.eas_enabled = true;
    FakeWindow window;
    NWRRecorderOptions o = options();
    o.decoder_factory = [](int, detection::EasEventCallback callback) {
        return std::make_unique<FakeDecoderStage>(
            std::move(callback), std::map<int, std::vector<FakeDecoderStage::Event>>{},
            [](int) { throw std::runtime_error("samedec pipe is broken"); });
    };
    std::vector<FakeInput::Item> blocks(50, {std::vector<float>(1024, 0.2f), 0});
    o.input_factory = [&blocks](std::optional<int>) { return std::make_unique<FakeInput>(blocks); };
    recorder = std::make_unique<NWRRecorder>(config, &window, std::move(o));
    recorder->start();
    EXPECT_EQ(window.levels().size(), 50u);
    EXPECT_EQ(count_message("ERROR SAME decoder error: samedec pipe is broken"), 1u);
    EXPECT_EQ(count_message("ERROR SAME decoder error: samedec pipe is broken (48 more in the "
                            "last 0.0 s)"),
              1u);
}

}  // namespace
}  // namespace nimbuswatch::monitor
