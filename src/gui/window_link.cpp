#include "gui/window_link.h"

#include <QTimer>

#include "gui/nwr_recorder_gui.h"
#include "gui/queued_call.h"

namespace nimbuswatch::gui {

WindowLink::WindowLink(NWRRecorderGUI* window) : window_(window) {}

void WindowLink::detach() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
}

bool WindowLink::attached() const {
    std::lock_guard lock(mutex_);
    return window_ != nullptr;
}

void WindowLink::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (window_ == nullptr || !fn) {
        return;
    }
    // The window cannot be destroyed while the lock is held (its destructor
    // detaches first); Qt drops queued calls to an object that is gone.
    post_queued(window_, std::move(fn));
}

void WindowLink::post_delayed(int delay_ms, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (window_ == nullptr || !fn) {
        return;
    }
    NWRRecorderGUI* window = window_;
    post_queued(window, [window, delay_ms, fn = std::move(fn)]() mutable {
        QTimer::singleShot(delay_ms, window, std::move(fn));
    });
}

void WindowLink::post_to_window(std::function<void(NWRRecorderGUI&)> fn) {
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) {
        return;
    }
    NWRRecorderGUI* window = window_;
    post_queued(window, [window, fn = std::move(fn)] { fn(*window); });
}

void WindowLink::update_vu_meter(double level) {
    // Called inside a posted function, on the GUI thread.
    NWRRecorderGUI* window = nullptr;
    {
        std::lock_guard lock(mutex_);
        window = window_;
    }
    if (window != nullptr) {
        window->update_vu_meter(level);
    }
}

void WindowLink::update_icecast_status(bool connected) {
    NWRRecorderGUI* window = nullptr;
    {
        std::lock_guard lock(mutex_);
        window = window_;
    }
    if (window != nullptr) {
        window->update_icecast_status(connected);
    }
}

void WindowLink::update_health(const monitor::Health& health) {
    NWRRecorderGUI* window = nullptr;
    {
        std::lock_guard lock(mutex_);
        window = window_;
    }
    if (window != nullptr) {
        window->update_health(health);
    }
}

void WindowLink::add_issue(const std::string& category, const std::string& message) {
    post_to_window([category, message](NWRRecorderGUI& w) { w.show_issue(category, message); });
}

void WindowLink::set_standing_issue(const std::string& key, const std::string& category,
                                    const std::string& message) {
    post_to_window([key, category, message](NWRRecorderGUI& w) {
        w.show_standing_issue(key, category, message);
    });
}

void WindowLink::set_recording_state(const std::string& state,
                                     const std::optional<std::string>& event_code) {
    post_to_window([state, code = event_code.value_or(std::string())](NWRRecorderGUI& w) {
        w.show_recording_state(state, code);
    });
}

void WindowLink::feed_level(double level) {
    std::lock_guard lock(levels_mutex_);
    levels_[(levels_start_ + levels_count_) % kMaxPendingLevels] = level;
    if (levels_count_ < kMaxPendingLevels) {
        ++levels_count_;
    } else {
        levels_start_ = (levels_start_ + 1) % kMaxPendingLevels;
    }
}

std::vector<double> WindowLink::take_levels() {
    std::lock_guard lock(levels_mutex_);
    std::vector<double> taken(levels_count_);
    for (std::size_t i = 0; i < levels_count_; ++i) {
        taken[i] = levels_[(levels_start_ + i) % kMaxPendingLevels];
    }
    levels_start_ = 0;
    levels_count_ = 0;
    return taken;
}

void WindowLink::alert_started(const routing::Alert& alert) {
    post_to_window([alert](NWRRecorderGUI& w) { w.on_alert_started(alert); });
}

void WindowLink::alert_saved(const routing::Alert& alert) {
    post_to_window([alert](NWRRecorderGUI& w) { w.on_alert_saved(alert); });
}

void WindowLink::log(const std::string& message) {
    post_to_window([message](NWRRecorderGUI& w) { w.append_log_line(message); });
}

}  // namespace nimbuswatch::gui
