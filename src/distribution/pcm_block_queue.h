#pragma once
// PcmBlockQueue: the bounded hand-over of PCM blocks from the fan-out thread
// to the Icecast writer thread.
//
// push() never waits: when the queue is full the oldest block is dropped so
// that the newest audio wins. pop_for() waits a bounded time for a block and
// wakes early when its stop token is triggered. Spent block buffers can be
// handed back (give_spare) so that the feeding side reuses their memory
// instead of allocating for every block.
//
// Thread contract: every member is safe to call from any thread; each takes
// the queue's own mutex for a few instructions only.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace nimbuswatch::distribution {

using PcmBlock = std::vector<std::byte>;

class PcmBlockQueue {
  public:
    explicit PcmBlockQueue(std::size_t capacity);

    // Appends a block; returns true when the oldest block had to be dropped.
    bool push(PcmBlock block);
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

}  // namespace nimbuswatch::distribution
