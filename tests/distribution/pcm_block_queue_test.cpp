// The Icecast stream's sample queue: conversion to 16-bit PCM, the bounded
// hand-over that drops the oldest block, and a reader woken by its stop.

#include "distribution/pcm_block_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace nimbuswatch::distribution {
namespace {

using namespace std::chrono_literals;

TEST(PcmBlockQueue, FloatSamplesAreClippedAndTruncated) {
    const std::vector<std::pair<double, std::int16_t>> cases = {
        {0.0, 0},        {1.0, 32767},      {-1.0, -32767},   {1.5, 32767},
        {-1.5, -32767},  {0.5, 16383},      {-0.5, -16383},   {1e30, 32767},
        {-1e30, -32767}, {std::nan(""), 0}, {0.99999, 32766},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(float_to_pcm16(in), out);
    }
}

TEST(PcmBlockQueue, BlocksBecomeLittleEndianPcm) {
    PcmBlockQueue queue(4);
    const std::vector<float> floats = {0.5f, -1.5f};
    const std::vector<std::int16_t> shorts = {0x1234, -2};
    const std::vector<std::int32_t> ints = {0x12345, -1};
    queue.push_samples(std::span<const float>(floats));
    queue.push_samples(std::span<const std::int16_t>(shorts));
    queue.push_samples(std::span<const std::int32_t>(ints));
    const std::vector<std::vector<std::uint8_t>> want = {
        {0xFF, 0x3F, 0x01, 0x80},  // 16383, -32767
        {0x34, 0x12, 0xFE, 0xFF},  // taken as they are
        {0x45, 0x23, 0xFF, 0xFF},  // narrowed modulo 65536, not scaled
    };
    std::stop_source stop;
    for (const auto& bytes : want) {
        const auto block = queue.pop_for(0ms, stop.get_token());
        ASSERT_TRUE(block);
        ASSERT_EQ(block->size(), bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            EXPECT_EQ(static_cast<std::uint8_t>((*block)[i]), bytes[i]) << i;
        }
    }
}

TEST(PcmBlockQueue, FullQueueDropsTheOldestBlock) {
    PcmBlockQueue queue(100);
    for (int i = 0; i < 101; ++i) {
        EXPECT_EQ(queue.push(PcmBlock{static_cast<std::byte>(i)}), i == 100);
    }
    EXPECT_EQ(queue.size(), 100u);
    EXPECT_EQ(queue.dropped(), 1u);
    std::stop_source stop;
    for (int i = 1; i <= 100; ++i) {
        const auto block = queue.pop_for(0ms, stop.get_token());
        ASSERT_TRUE(block);
        EXPECT_EQ((*block)[0], static_cast<std::byte>(i));
    }
    EXPECT_FALSE(queue.pop_for(10ms, stop.get_token()));
}

TEST(PcmBlockQueue, StopWakesAWaitingReader) {
    PcmBlockQueue queue(4);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.pop_for(10s, stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stopper.join();
}

}  // namespace
}  // namespace nimbuswatch::distribution
