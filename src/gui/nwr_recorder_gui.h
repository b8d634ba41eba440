#pragma once
// NWRRecorderGUI: the main window. It assembles the alert bar, the sections
// (Icecast, level meter, issues, activity log; each a class of its own), the
// button row, the status line and the menus; starts and stops monitoring
// (nwr_recorder_gui_monitoring.cpp), reloads and saves the settings file and
// opens the settings dialog (nwr_recorder_gui_settings.cpp), and runs the
// menus' actions (nwr_recorder_gui_menus.cpp).
//
// Threads: the window and all its widgets live on the GUI thread. Each START
// runs the start callback on a new worker thread; a STOP stops the monitor
// on a helper thread and shows the stopped state once that is done, so the
// window never waits for an uploader or a stream. Other threads reach the
// window only through its WindowLink (link()), which queues to the GUI
// thread and drops posts once the window is gone. log(), add_issue() and
// set_recording_state() may be called from any thread; everything else is
// GUI-thread only. Icecast Connect and Disconnect work on the Icecast
// section's own worker (icecast_section.h).

#include <QMainWindow>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "gui/application_style.h"
#include "gui/level_meter.h"
#include "gui/monitor_run.h"
#include "gui/window_link.h"
#include "monitor/run_input.h"
#include "routing/alert.h"

class QAction;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace nimbuswatch::gui {

class ActivityLogSection;
class AlertBar;
class IcecastSection;
class IssuesSection;
class LevelSection;
class RecentAlertsSection;
class StatusDot;
class TextPane;
class UpdateCheckerGUI;
class WheelScrollFilter;

// Builds the monitor of one run and blocks until it has stopped; throws on
// failure. Runs on the run's worker thread.
using StartCallback = std::function<void(MonitorRun& run)>;

class NWRRecorderGUI : public QMainWindow {
    Q_OBJECT
  public:
    // How long closing the window waits for a running monitor to stop.
    static constexpr std::chrono::milliseconds kStopLimit{10000};

    // Loads the settings from `config_path` (created with defaults when
    // missing); a settings file that cannot be read throws and no window is
    // built.
    explicit NWRRecorderGUI(StartCallback on_start_callback = {},
                            std::string config_path = "config.ini", QWidget* parent = nullptr);
    ~NWRRecorderGUI() override;

    // Schedules the auto-start (500 ms) when it is set, then runs the event
    // loop until the window is closed.
    int run();
    // The auto-start part of run(): START 500 ms after the event loop runs.
    void schedule_auto_start();

    void _start_monitoring(bool auto_start = false);
    void _stop_monitoring();
    void _save_config();
    void _reload_config();
    void _open_settings();
    // The settings dialog's Apply and OK, after it saved the file: while
    // monitoring runs the status line says the changes wait for the next
    // START (the running monitor keeps the settings it started with).
    void _settings_applied();
    void _icecast_connect();
    void _icecast_disconnect();
    // Help menu: the update check and the About box.
    void _check_for_updates();
    void _show_about();
    // Runs `then` once no monitor is running: at once when none is, else
    // after the window's own STOP has ended (bounded by kStopLimit).
    void stop_monitoring_then(std::function<void()> then);

    // Display operations. log, add_issue and set_recording_state: any thread.
    void log(const std::string& message);
    void add_issue(const std::string& category, const std::string& message);
    void set_recording_state(const std::string& state, const std::string& event_code = {});
    // GUI thread.
    void update_vu_meter(double level);
    void update_icecast_status(bool connected);
    // The monitor's audio health: the status line says when the input is
    // gone or silent while monitoring runs.
    void update_health(const monitor::Health& health);
    void _clear_issues();
    void _reset_vu_peak();
    void _update_status_dot(const QString& state);

    // An alert opened its recording / its files are saved: a line in the
    // log, and the list of recent alerts follows (GUI thread; the monitor's
    // alert output posts them).
    void on_alert_started(const routing::Alert& alert);
    void on_alert_saved(const routing::Alert& alert);

    // The GUI-thread halves of log, add_issue and set_recording_state.
    void append_log_line(const std::string& message);
    void show_issue(const std::string& category, const std::string& message);
    void show_standing_issue(const std::string& key, const std::string& category,
                             const std::string& message);
    void show_recording_state(const std::string& state, const std::string& event_code);

    // What the command line chose as the runs' input (--input, --device);
    // the settings' sound card when it names none.
    void set_run_input(monitor::RunInput input) { run_input_ = std::move(input); }
    const monitor::RunInput& run_input() const { return run_input_; }
    // What the last load of the settings file refused (file, line, key, the
    // value used instead); shown in the log and the issues pane, and logged
    // by each run's monitor.
    const std::vector<std::string>& settings_problems() const { return settings_problems_; }

    config::Config& config() { return config_; }
    const std::string& config_path() const { return config_path_; }
    bool is_running() const { return is_running_; }
    // A STOP is waiting for its monitor to end.
    bool is_stopping() const { return stopping_; }
    // An Icecast Connect or Disconnect is still at work (both buttons are
    // disabled meanwhile).
    bool icecast_busy() const;
    std::shared_ptr<MonitorRun> current_run() const { return current_run_; }
    std::shared_ptr<monitor::NWRRecorder> recorder_instance() const;
    std::shared_ptr<WindowLink> link() const { return link_; }
    const LevelMeter& level_meter() const;
    QString status_text() const;
    QString status_dot_colour_name() const;
    WindowPrompts prompts;
    // Builds the update component for "Check for Updates..." (replaceable in
    // tests; empty when the program has none).
    std::function<std::unique_ptr<UpdateCheckerGUI>(NWRRecorderGUI&)> make_updater;
    // The update component of the last "Check for Updates..." (or null).
    UpdateCheckerGUI* updater() const { return updater_.get(); }

    // Widgets, for the display operations and for tests.
    AlertBar* alert_bar = nullptr;
    IcecastSection* icecast_section = nullptr;
    LevelSection* vu_section = nullptr;
    RecentAlertsSection* recent_alerts_section = nullptr;
    IssuesSection* issues_section = nullptr;
    ActivityLogSection* log_section = nullptr;
    StatusDot* icecast_status_dot = nullptr;
    QLabel* icecast_status_label = nullptr;
    QPushButton* icecast_connect_btn = nullptr;
    QPushButton* icecast_disconnect_btn = nullptr;
    LevelBar* vu_canvas = nullptr;
    LevelBar* vu_peak_canvas = nullptr;
    ReadingLabel* vu_level_label = nullptr;
    ReadingLabel* vu_peak_label = nullptr;
    TextPane* issues_text = nullptr;
    TextPane* log_text = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* save_btn = nullptr;
    StatusDot* status_dot = nullptr;
    QLabel* status_label = nullptr;
    QScrollArea* section_area = nullptr;
    QAction* settings_action = nullptr;
    QAction* quit_action = nullptr;
    QAction* start_action = nullptr;  // F5
    QAction* stop_action = nullptr;   // Shift+F5
    QWidget* scrollable_frame = nullptr;
    WheelScrollFilter* wheel_filter = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void build_menu();
    QWidget* build_title_area();
    QWidget* build_section_area();
    QWidget* build_button_row();
    QWidget* build_status_line();
    void on_run_failed(const std::shared_ptr<MonitorRun>& run);
    void on_run_ended(const std::shared_ptr<MonitorRun>& run);
    void report_settings_problems();
    // "Monitoring..." with the command line's input, if any.
    QString running_status() const;
    void on_stop_done(bool finished);
    void show_stopped_state();
    void reap_threads();
    void follow_log_section(bool expanded);

    StartCallback on_start_callback_;
    std::string config_path_;
    std::vector<std::string> settings_problems_;
    config::Config config_;
    monitor::RunInput run_input_;
    std::shared_ptr<WindowLink> link_;
    bool is_running_ = false;
    bool stopping_ = false;
    bool close_after_stop_ = false;
    std::shared_ptr<MonitorRun> current_run_;
    QVBoxLayout* sections_layout_ = nullptr;
    struct Worker {
        std::shared_ptr<MonitorRun> run;
        std::thread thread;
    };
    std::vector<Worker> workers_;
    std::vector<std::thread> stoppers_;
    std::vector<std::function<void()>> after_stop_;
    std::unique_ptr<UpdateCheckerGUI> updater_;
};

}  // namespace nimbuswatch::gui
