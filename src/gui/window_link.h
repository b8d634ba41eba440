#pragma once
// WindowLink: the main window as the monitor sees it (monitor::WindowInterface).
//
// Threads: post(), post_delayed(), log(), add_issue(), set_standing_issue() and
// set_recording_state() may be called from any thread; they queue the work
// to the window's GUI thread. update_vu_meter(), update_icecast_status() and
// update_health() are called by functions already running there. The window detaches the
// link (GUI thread) when it is destroyed; from then on every post is dropped.
// The link itself is shared, so a monitor that outlives the window still
// holds a valid object.

#include <QPointer>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitor/window_interface.h"

namespace nimbuswatch::gui {

class NWRRecorderGUI;

class WindowLink : public monitor::WindowInterface {
  public:
    explicit WindowLink(NWRRecorderGUI* window);

    void detach();
    bool attached() const;

    void post(std::function<void()> fn) override;
    void post_delayed(int delay_ms, std::function<void()> fn);

    bool offers_update_vu_meter() const override { return true; }
    bool offers_add_issue() const override { return true; }
    bool offers_update_icecast_status() const override { return true; }
    bool offers_alerts() const override { return true; }
    bool offers_update_health() const override { return true; }
    bool offers_level_feed() const override { return true; }

    void update_vu_meter(double level) override;
    void add_issue(const std::string& category, const std::string& message) override;
    void set_standing_issue(const std::string& key, const std::string& category,
                            const std::string& message) override;
    void update_icecast_status(bool connected) override;
    void update_health(const monitor::Health& health) override;
    void set_recording_state(const std::string& state,
                             const std::optional<std::string>& event_code) override;
    // Fan-out thread: keeps the level (at most kMaxPendingLevels, the oldest
    // dropped) until the window takes them.
    void feed_level(double level) override;
    // GUI thread: the levels fed since the last call, oldest first.
    std::vector<double> take_levels();
    static constexpr std::size_t kMaxPendingLevels = 512;

    void alert_started(const routing::Alert& alert) override;
    void alert_saved(const routing::Alert& alert) override;
    void log(const std::string& message);
    // Runs `fn` with the window on its GUI thread, if it is still there.
    void post_to_window(std::function<void(NWRRecorderGUI&)> fn);

  private:
    mutable std::mutex mutex_;
    NWRRecorderGUI* window_;
    // A ring, so the fan-out thread never allocates.
    std::mutex levels_mutex_;
    std::array<double, kMaxPendingLevels> levels_{};
    std::size_t levels_start_ = 0;
    std::size_t levels_count_ = 0;
};

}  // namespace nimbuswatch::gui
