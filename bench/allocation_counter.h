#pragma once
// Counts heap allocations, so that a benchmark can show that a real-time
// path allocates nothing. Include it in exactly one file of a benchmark
// program: it replaces the global operator new and delete.
// (GCC takes the free() in a replacement operator delete for a mismatch.)

#include <atomic>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

inline std::atomic<long> g_allocations{0};

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
