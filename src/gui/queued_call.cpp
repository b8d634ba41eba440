#include "gui/queued_call.h"

#include <QMetaObject>
#include <QObject>
#include <mutex>

namespace nimbuswatch::gui {

namespace {

std::mutex& handoff_lock() {
    // Never destroyed: a post may come while the program exits.
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace

void post_queued(QObject* target, std::function<void()> fn) {
    std::lock_guard lock(handoff_lock());
    QMetaObject::invokeMethod(
        target,
        [fn = std::move(fn)]() mutable {
            { std::lock_guard taken(handoff_lock()); }
            fn();
        },
        Qt::QueuedConnection);
}

}  // namespace nimbuswatch::gui
