#include "monitor/interrupt.h"

#include <atomic>

namespace nimbuswatch::monitor {

namespace {

std::atomic<int> g_interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void request_interrupt(int signo) noexcept {
    g_interrupt.store(signo, std::memory_order_relaxed);
}

int pending_interrupt() noexcept {
    return g_interrupt.load(std::memory_order_relaxed);
}

void clear_interrupt() noexcept {
    g_interrupt.store(0, std::memory_order_relaxed);
}

}  // namespace nimbuswatch::monitor
