#include "distribution/pcm_block_queue.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nimbuswatch::distribution {

namespace {
// Spare buffers kept for reuse; more would only hold memory.
constexpr std::size_t kMaxSpares = 8;
}  // namespace

std::int16_t float_to_pcm16(double sample) {
    if (std::isnan(sample)) {
        return 0;
    }
    const double clipped = std::clamp(sample, -1.0, 1.0);
    return static_cast<std::int16_t>(std::trunc(clipped * 32767.0));
}

PcmBlockQueue::PcmBlockQueue(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool PcmBlockQueue::push(PcmBlock block) {
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        if (blocks_.size() >= capacity_) {
            PcmBlock oldest = std::move(blocks_.front());
            blocks_.pop_front();
            ++dropped_;
            dropped = true;
            if (spares_.size() < kMaxSpares) {
                oldest.clear();
                spares_.push_back(std::move(oldest));
            }
        }
        blocks_.push_back(std::move(block));
    }
    cv_.notify_one();
    return dropped;
}

std::optional<PcmBlock> PcmBlockQueue::pop_for(std::chrono::milliseconds timeout,
                                               std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, stop, timeout, [&] { return !blocks_.empty(); })) {
        return std::nullopt;
    }
    PcmBlock block = std::move(blocks_.front());
    blocks_.pop_front();
    return block;
}

void PcmBlockQueue::clear() {
    std::lock_guard lock(mutex_);
    blocks_.clear();
}

std::size_t PcmBlockQueue::size() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

std::uint64_t PcmBlockQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

PcmBlock PcmBlockQueue::take_spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) {
        return {};
    }
    PcmBlock block = std::move(spares_.back());
    spares_.pop_back();
    return block;
}

void PcmBlockQueue::give_spare(PcmBlock block) {
    std::lock_guard lock(mutex_);
    if (spares_.size() < kMaxSpares) {
        block.clear();
        spares_.push_back(std::move(block));
    }
}

}  // namespace nimbuswatch::distribution
