#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/clock.h"
#include "util/one_shot_timer.h"
#include "util/text.h"

using namespace nimbuswatch::util;
using namespace std::chrono_literals;

TEST(FormatFloat, ShortestRoundTripWithFraction) {
    const std::pair<double, const char*> cases[] = {
        {180.0, "180.0"},       {0.3, "0.3"},
        {4.02, "4.02"},         {30.0, "30.0"},
        {1e-05, "1e-05"},       {0.0001, "0.0001"},
        {1e16, "1e+16"},        {123456789.0, "123456789.0"},
        {-2.5, "-2.5"},         {0.0, "0.0"},
        {100000.0, "100000.0"}, {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_float(value), text);
    }
}

TEST(Text, SplitTrimCase) {
    EXPECT_EQ(split("a, ,b,", ','), (std::vector<std::string>{"a", " ", "b", ""}));
    EXPECT_EQ(trim("  x y \t\n"), "x y");
    EXPECT_EQ(to_lower("DeFault"), "default");
    EXPECT_TRUE(starts_with_ci("NONE", "none"));
}

TEST(OneShotTimer, FiresOnManualClockOnlyAfterDelay) {
    ManualClock clock;
    std::atomic<int> calls{0};
    OneShotTimer timer(clock, Seconds(180.0), [&] { ++calls; });
    while (clock.waiters() == 0) {
        std::this_thread::yield();
    }
    clock.advance(Seconds(179.9));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 0);
    clock.advance(Seconds(0.1));
    timer.wait();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(timer.fired());
}

TEST(OneShotTimer, CancelPreventsFiringAndReleasesPending) {
    ManualClock clock;
    std::atomic<int> calls{0};
    {
        OneShotTimer timer(clock, Seconds(5.0), [&] { ++calls; });
        timer.cancel();
        timer.cancel();
        clock.advance(Seconds(10.0));
        timer.wait();
    }
    OneShotTimer::wait_for_all_pending();  // returns: nothing pending
    EXPECT_EQ(calls.load(), 0);
}

TEST(OneShotTimer, CancelFromInsideItsOwnFunctionIsHarmless) {
    ManualClock clock;
    std::atomic<int> calls{0};
    OneShotTimer* self = nullptr;
    OneShotTimer timer(clock, Seconds(1.0), [&] {
        self->cancel();
        ++calls;
    });
    self = &timer;
    clock.advance(Seconds(2.0));
    timer.wait();
    OneShotTimer::wait_for_all_pending();
    EXPECT_EQ(calls.load(), 1);
}

TEST(OneShotTimer, WaitForAllPendingBlocksUntilFired) {
    ManualClock clock;
    std::atomic<bool> done{false};
    OneShotTimer timer(clock, Seconds(3.0), [&] { done = true; });
    std::thread waiter([&] { OneShotTimer::wait_for_all_pending(); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    clock.advance(Seconds(3.0));
    waiter.join();
    EXPECT_TRUE(done.load());
}

TEST(SystemClock, WaitUntilReturnsFalseOnStop) {
    std::stop_source source;
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        source.request_stop();
    });
    EXPECT_FALSE(SystemClock::instance().wait_until(SystemClock::instance().now() + 10s,
                                                    source.get_token()));
    t.join();
    EXPECT_TRUE(SystemClock::instance().wait_until(SystemClock::instance().now() + 1ms,
                                                   std::stop_source().get_token()));
}
