/*
 * Checks the bounded queue that hands sample blocks from a producer to a consumer, and the text
 * made from status flags. try_push() gives up at once on a full ring and counts the loss, while
 * push_wait() blocks until a pop makes room or a stop is requested. The queue tests that stay on
 * one thread pop with a zero timeout, so their results do not depend on timing; the waiting push
 * needs a second thread.
 */
#include "audio/block_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "audio/audio_input.h"

namespace nimbuswatch::audio {
namespace {

using namespace std::chrono_literals;

// Rising values make each sample show which block it belongs to and where: ramp(3, 100) is 100,
// 101, 102.
std::vector<float> ramp(std::size_t n, float start) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(BlockRingTest, DeliversBlocksInOrderWithFramesAndStatus) {
    BlockRing ring(4, 8);
    ASSERT_TRUE(ring.try_push(ramp(8, 0.0f)));
    ASSERT_TRUE(ring.try_push(ramp(3, 100.0f), kInputOverflow));
    ASSERT_TRUE(ring.try_push(ramp(8, 200.0f)));

    // The same Block is reused for all pops, so each pop must overwrite frames and status. The
    // second one goes from 8 frames and no flag to 3 frames with the overflow flag, and view()
    // must then cover those 3 alone.
    Block out;
    ASSERT_TRUE(ring.pop(out, 0ms));
    EXPECT_EQ(out.frames, 8u);
    EXPECT_EQ(out.status, 0u);
    EXPECT_EQ(out.samples[7], 7.0f);
    ASSERT_TRUE(ring.pop(out, 0ms));
    EXPECT_EQ(out.frames, 3u);
    EXPECT_EQ(out.status, kInputOverflow);
    EXPECT_EQ(std::vector<float>(out.view().begin(), out.view().end()), ramp(3, 100.0f));
    ASSERT_TRUE(ring.pop(out, 0ms));
    EXPECT_EQ(out.samples[0], 200.0f);
    EXPECT_FALSE(ring.pop(out, 0ms));
    EXPECT_TRUE(ring.empty());
}

TEST(BlockRingTest, FullRingDropsNewBlocksAndCountsThemOnce) {
    BlockRing ring(2, 4);
    EXPECT_TRUE(ring.try_push(ramp(4, 1.0f)));
    EXPECT_TRUE(ring.try_push(ramp(4, 2.0f)));
    EXPECT_FALSE(ring.try_push(ramp(4, 3.0f)));
    EXPECT_FALSE(ring.try_push(ramp(4, 4.0f)));
    // Reading the count also resets it: two refused pushes give 2, and the next call gives 0.
    EXPECT_EQ(ring.take_dropped(), 2u);
    EXPECT_EQ(ring.take_dropped(), 0u);

    // The blocks already queued are intact and in order; room is made again.
    Block out;
    ASSERT_TRUE(ring.pop(out, 0ms));
    EXPECT_EQ(out.samples[0], 1.0f);
    EXPECT_TRUE(ring.try_push(ramp(4, 5.0f)));
    ASSERT_TRUE(ring.pop(out, 0ms));
    EXPECT_EQ(out.samples[0], 2.0f);
    ASSERT_TRUE(ring.pop(out, 0ms));
    EXPECT_EQ(out.samples[0], 5.0f);
}

TEST(BlockRingTest, OversizedBlockIsCutToCapacity) {
    BlockRing ring(1, 4);
    ASSERT_TRUE(ring.try_push(ramp(10, 0.0f)));
    Block out;
    ASSERT_TRUE(ring.pop(out, 0ms));
    EXPECT_EQ(out.frames, 4u);
}

TEST(BlockRingTest, PushWaitWaitsForRoomAndGivesUpOnStop) {
    BlockRing ring(1, 2);
    ASSERT_TRUE(ring.try_push(ramp(2, 1.0f)));

    std::stop_source stop;
    std::atomic<bool> pushed{false};
    std::thread producer([&] { pushed = ring.push_wait(ramp(2, 9.0f), stop.get_token()); });
    Block out;
    ASSERT_TRUE(ring.pop(out, 1s));  // makes room: the waiting push goes in
    // The longer timeout covers a producer thread that has not been scheduled yet. Whether it was
    // already waiting at the first pop makes no difference to the order.
    ASSERT_TRUE(ring.pop(out, 5s));
    EXPECT_EQ(out.samples[0], 9.0f);
    // Joining first ensures that pushed has been written before it is read.
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(ring.take_dropped(), 0u);

    // Fills the only slot again, and nothing pops from here on, so the stop request alone can end
    // the next push. It may come before that thread starts waiting; the token stays set, so the
    // result is the same.
    ASSERT_TRUE(ring.try_push(ramp(2, 1.0f)));
    std::thread blocked([&] { pushed = ring.push_wait(ramp(2, 7.0f), stop.get_token()); });
    stop.request_stop();
    blocked.join();
    EXPECT_FALSE(pushed);
}

// Flags are joined with a comma in a fixed order, and a status of 0 gives an empty text, not a
// word for "no error".
TEST(StatusTextTest, NamesEachFlag) {
    const struct {
        std::uint32_t status;
        const char* text;
    } cases[] = {
        {0, ""},
        {kInputOverflow, "input overflow"},
        {kInputUnderflow, "input underflow"},
        {kInputOverflow | kInputUnderflow, "input overflow, input underflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(status_text(c.status), c.text);
    }
}

}  // namespace
}  // namespace nimbuswatch::audio
