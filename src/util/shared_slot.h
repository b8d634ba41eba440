#pragma once
// SharedSlot: one shared_ptr that several threads load, store and exchange.
//
// It stands in for std::atomic<std::shared_ptr<T>>: libstdc++ 12's load()
// releases that atomic's internal lock with relaxed order, so a load and a
// later exchange on another thread race on the stored pointer (and
// ThreadSanitizer says so). Here a mutex guards the pointer; each call holds
// it for a reference-count update only, so callers that must not wait (the
// fan-out thread) may use it.
//
// Thread contract: every member may be called from any thread.

#include <memory>
#include <mutex>
#include <utility>

namespace nimbuswatch::util {

template <typename T>
class SharedSlot {
  public:
    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(std::shared_ptr<T> value) {
        std::shared_ptr<T> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(value_, std::move(value));
        }
        // The old value's last reference, if this was it, goes outside the
        // lock: its destructor may take a while.
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(value));
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace nimbuswatch::util
