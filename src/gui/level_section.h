#pragma once
// LevelSection: the "Input Level Monitor (VU Meter)" section: the current
// and peak bars, their readings and "Reset Peak".
//
// Every block's level goes through the meter's smoothing at once, but the
// widgets show it at most kMaxShowsPerSecond times a second, and a bar is
// repainted only when its percent moved by half a point or more, a reading
// only when its text changed: an idle window costs next to nothing.
//
// Threads: GUI thread only; the monitor posts each block's level.

#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "gui/collapsible_frame.h"
#include "gui/level_meter.h"

namespace nimbuswatch::gui {

class LevelSection : public CollapsibleFrame {
    Q_OBJECT
  public:
    static constexpr int kMaxShowsPerSecond = 10;

    // `log` writes a line to the activity log ("VU peak level reset").
    LevelSection(QWidget* parent, std::function<void(const std::string&)> log,
                 std::function<std::vector<double>()> take = {});

    // One block's level (its mean absolute sample value).
    void update_level(double level);
    // While on, takes the levels the monitor fed (`take`) kMaxShowsPerSecond
    // times a second and shows the latest; off once monitoring has ended.
    void follow_feed(bool on);
    void reset_peak();
    // Shows the latest reading now (the throttle's timer calls it).
    void show_now();
    // How often the widgets were updated (each time at most one repaint per
    // widget).
    int shows() const { return shows_; }
    // A reading waits for its turn to be shown.
    bool pending() const { return pending_; }

    const LevelMeter& meter() const { return meter_; }

    LevelBar* level_bar = nullptr;
    LevelBar* peak_bar = nullptr;
    ReadingLabel* level_label = nullptr;
    ReadingLabel* peak_label = nullptr;

  private:
    std::function<void(const std::string&)> log_;
    std::function<std::vector<double>()> take_;
    QTimer feed_timer_;
    LevelMeter meter_;
    LevelMeter::Reading latest_{};
    bool pending_ = false;
    QElapsedTimer since_shown_;
    QTimer show_timer_;
    int shows_ = 0;
};

}  // namespace nimbuswatch::gui
