#pragma once
// post_queued: runs a function on the thread of a QObject, through Qt's event
// queue. Any thread may call it; the function runs on the target's thread,
// or never when the target is gone first (Qt drops queued calls to a
// destroyed object).
//
// Qt's queue is locked inside Qt, where ThreadSanitizer cannot see it; a
// hand-over lock taken around the post and again before the function runs
// shows it that the function's state was written before it is read.

#include <functional>

class QObject;

namespace nimbuswatch::gui {

void post_queued(QObject* target, std::function<void()> fn);

}  // namespace nimbuswatch::gui
