#pragma once
// BlockRing: a fixed-capacity single-producer / single-consumer queue of
// audio blocks, allocated once.
//
// Producer (the PortAudio callback, or a file/stdin reader thread):
//   try_push never waits, never allocates and never locks: it copies the
//   block in, or counts it as dropped when the ring is full.
//   push_wait waits for room (for inputs that are not real time).
// Consumer (the fan-out thread): pop waits up to a time-out for a block.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <semaphore>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

namespace nimbuswatch::audio {

struct Block {
    std::vector<float> samples;  // sized to the ring's block capacity
    std::size_t frames = 0;      // valid samples
    std::uint32_t status = 0;    // input status flags of this block (0: none)
    std::span<const float> view() const { return {samples.data(), frames}; }
};

class BlockRing {
  public:
    BlockRing(std::size_t capacity_blocks, std::size_t max_frames)
        : slots_(capacity_blocks + 1), max_frames_(max_frames) {
        for (auto& slot : slots_) {
            slot.samples.assign(max_frames, 0.0f);
        }
    }

    BlockRing(const BlockRing&) = delete;
    BlockRing& operator=(const BlockRing&) = delete;

    std::size_t max_frames() const { return max_frames_; }

    // Real-time safe. Returns false (and counts a drop) when full.
    bool try_push(std::span<const float> samples, std::uint32_t status = 0) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t next = (head + 1) % slots_.size();
        if (next == tail_.load(std::memory_order_acquire)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        Block& slot = slots_[head];
        const std::size_t n = std::min(samples.size(), max_frames_);
        std::copy_n(samples.data(), n, slot.samples.data());
        slot.frames = n;
        slot.status = status;
        head_.store(next, std::memory_order_release);
        available_.release();
        return true;
    }

    // For inputs that may wait: retries until there is room or a stop is requested.
    bool push_wait(std::span<const float> samples, std::stop_token stop, std::uint32_t status = 0) {
        while (!stop.stop_requested()) {
            const std::size_t head = head_.load(std::memory_order_relaxed);
            if ((head + 1) % slots_.size() != tail_.load(std::memory_order_acquire)) {
                return try_push(samples, status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Consumer. Copies the oldest block into `out` (whose buffer is reused).
    bool pop(Block& out, std::chrono::milliseconds timeout) {
        if (!available_.try_acquire_for(timeout)) {
            return false;
        }
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const Block& slot = slots_[tail];
        if (out.samples.size() < slot.frames) {
            out.samples.resize(max_frames_);
        }
        std::copy_n(slot.samples.data(), slot.frames, out.samples.data());
        out.frames = slot.frames;
        out.status = slot.status;
        tail_.store((tail + 1) % slots_.size(), std::memory_order_release);
        return true;
    }

    // Blocks dropped because the ring was full; reading resets the count.
    std::uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

    bool empty() const {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

  private:
    std::vector<Block> slots_;
    std::size_t max_frames_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::counting_semaphore<> available_{0};
};

}  // namespace nimbuswatch::audio
