#pragma once
// Internals of NWRRecorder shared by its source files: the state its
// outputs' threads share with it (a Discord post may outlive the
// coordinator, so it holds it through a shared_ptr) and the recording-lock
// scope.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/nwr_recorder.h"
#include "monitor/window_interface.h"
#include "util/clock.h"

namespace nimbuswatch::monitor {

struct NWRRecorder::Shared {
    Shared(WindowInterface* window, util::Clock& time_source) : gui(window), clock(&time_source) {}

    // Appends to the issue list, logs at ERROR, posts add_issue. Any thread.
    void log_issue(const std::string& category, const std::string& message);
    // The one entry of `key` in the issue list: added, replaced with a new
    // message, or removed when `message` is empty; logged at WARNING (its
    // end at INFO) and posted as set_standing_issue. Any thread.
    void set_standing_issue(const std::string& key, const std::string& category,
                            const std::string& message);

    WindowInterface* gui;
    // Falls back to the system clock when the coordinator goes away.
    std::atomic<util::Clock*> clock;

    mutable std::mutex issues_mutex;
    std::vector<IssueEntry> issues;
};

// Holds _recording_lock for one entry point.
class NWRRecorder::TransitionScope {
  public:
    explicit TransitionScope(NWRRecorder& owner) : lock_(owner._recording_lock) {}
    TransitionScope(const TransitionScope&) = delete;
    TransitionScope& operator=(const TransitionScope&) = delete;

  private:
    std::lock_guard<std::mutex> lock_;
};

}  // namespace nimbuswatch::monitor
