#pragma once
// PcmBlockQueue: the Icecast stream's sample queue, the bounded hand-over of
// audio blocks from the fan-out thread to the streamer's writer thread.
//
// push_samples() converts one block to 16-bit little-endian PCM (floats are
// clipped to -1..1, scaled by 32767 and truncated toward zero) and queues it;
// push() and push_samples() never wait: when the queue is full the oldest
// block is dropped so that the newest audio wins. pop_for() waits a bounded
// time for a block and wakes early when its stop token is triggered. Spent
// block buffers can be handed back (give_spare) so that the feeding side
// reuses their memory instead of allocating for every block.
//
// Thread contract: every member is safe to call from any thread; each takes
// the queue's own mutex for a few instructions only (push_samples converts
// outside it).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimbuswatch::distribution {

using PcmBlock = std::vector<std::byte>;

// Clip to -1..1, scale by 32767, truncate toward zero (NaN is 0).
std::int16_t float_to_pcm16(double sample);

class PcmBlockQueue {
  public:
    explicit PcmBlockQueue(std::size_t capacity);

    // Appends a block; returns true when the oldest block had to be dropped.
    bool push(PcmBlock block);
    // Converts `samples` into a reused buffer and appends it (as push). Float
    // and double samples are clipped and scaled, 16-bit samples are taken as
    // they are, other integers are narrowed modulo 65536 without scaling.
    template <typename Sample>
    bool push_samples(std::span<const Sample> samples);
    // The oldest block, or none after `timeout` or once `stop` is requested.
    std::optional<PcmBlock> pop_for(std::chrono::milliseconds timeout, std::stop_token stop);
    void clear();

    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // Blocks dropped because the queue was full, since construction.
    std::uint64_t dropped() const;

    // An empty buffer with whatever capacity a spent block left behind.
    PcmBlock take_spare();
    void give_spare(PcmBlock block);

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<PcmBlock> blocks_;
    std::vector<PcmBlock> spares_;
    std::uint64_t dropped_ = 0;
};

template <typename Sample>
bool PcmBlockQueue::push_samples(std::span<const Sample> samples) {
    PcmBlock block = take_spare();
    block.resize(samples.size() * 2);
    std::byte* out = block.data();
    for (const Sample s : samples) {
        std::uint16_t v = 0;
        if constexpr (std::is_floating_point_v<Sample>) {
            v = static_cast<std::uint16_t>(float_to_pcm16(static_cast<double>(s)));
        } else {
            v = static_cast<std::uint16_t>(s);
        }
        *out++ = static_cast<std::byte>(v & 0xFFU);
        *out++ = static_cast<std::byte>(v >> 8U);
    }
    return push(std::move(block));
}

}  // namespace nimbuswatch::distribution
