#pragma once
// IcecastSection: the "Icecast Live Stream" section of the main window: the
// stream's indicator (dot and label) and the Connect and Disconnect buttons
// for the running monitor's stream.
//
// Threads: GUI thread only, except its worker: Connect and Disconnect run
// the streamer's start and stop (which block for seconds) on one worker
// thread at a time. The worker touches no widget; it logs through the
// window link and posts its result back to the section. Both buttons are
// disabled while it works. The destructor waits for it (bounded by the
// streamer's own start and stop limits).

#include <functional>
#include <memory>
#include <thread>

#include "config/config.h"
#include "gui/collapsible_frame.h"
#include "gui/monitor_run.h"
#include "gui/window_link.h"

class QLabel;
class QPushButton;

namespace nimbuswatch::gui {

class StatusDot;

class IcecastSection : public CollapsibleFrame {
    Q_OBJECT
  public:
    // `current_run` gives the window's current run (null when none);
    // `settings` the window's record, whose Icecast settings a Connect uses
    // when the run has no streamer yet.
    IcecastSection(QWidget* parent, std::shared_ptr<WindowLink> link,
                   std::function<std::shared_ptr<MonitorRun>()> current_run,
                   std::function<const config::Config&()> settings);
    ~IcecastSection() override;

    void connect_stream();
    void disconnect_stream();
    // The indicator: green "Connected" or gray "Not connected".
    void set_connected(bool connected);
    bool connected() const { return connected_; }
    // A Connect or Disconnect is still at work.
    bool busy() const { return worker_.joinable(); }

    StatusDot* status_dot = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* connect_btn = nullptr;
    QPushButton* disconnect_btn = nullptr;

  private:
    void on_connect_done(const std::shared_ptr<MonitorRun>& run, bool connected);
    void on_disconnect_done();
    void join_worker();
    void show_buttons();

    std::shared_ptr<WindowLink> link_;
    std::function<std::shared_ptr<MonitorRun>()> current_run_;
    std::function<const config::Config&()> settings_;
    std::thread worker_;
    bool connected_ = false;
};

}  // namespace nimbuswatch::gui
