#pragma once
// RecentAlertsSection: the "Recent Alerts" section: the newest alerts of the
// output directory (also those of earlier runs), newest first, with their
// local time, event, places, length and a repeat mark; Play (double-click)
// plays an alert's recording on the alert speaker's device and a second
// press stops it; Open Folder shows the recording in the file manager.
//
// Threads: GUI thread only, except its two helpers. The alert logs are read
// on a scanner thread (one scan at a time; a request during a scan runs
// one more afterwards), which posts the entries back; the recording plays
// on the player's own thread, which posts its end back. The section
// follows the directory: a change in "<dir>/logs" (a recording saved by
// this monitor or by another process) brings a new scan. The destructor
// stops the playback and waits for both helpers.

#include <QFileSystemWatcher>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "audio/recording_player.h"
#include "gui/collapsible_frame.h"
#include "monitor/alert_history.h"
#include "update/desktop_shell.h"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace nimbuswatch::gui {

class RecentAlertsSection : public CollapsibleFrame {
    Q_OBJECT
  public:
    static constexpr std::size_t kMaxAlerts = 50;

    // `speaker` gives the alert speaker's output device (none: the default
    // output); `log` writes a line to the activity log.
    RecentAlertsSection(QWidget* parent, std::function<std::optional<int>()> speaker,
                        std::function<void(const std::string&)> log,
                        update::DesktopShell& shell = update::system_shell());
    ~RecentAlertsSection() override;

    // The output directory to list (scanned at once and then followed).
    void set_output_dir(const std::filesystem::path& dir);
    // Reads the alert logs again, off the GUI thread.
    void refresh();

    // Play or stop the selected alert's recording.
    void toggle_play();
    void open_folder();

    const std::vector<monitor::AlertHistoryEntry>& entries() const { return entries_; }
    // Scans finished so far (each replaced the list).
    int scans() const { return scans_; }
    bool playing() const { return player_.playing(); }
    // The recording that plays (or was asked to).
    const std::optional<std::filesystem::path>& playing_path() const { return playing_path_; }

    QTreeWidget* list = nullptr;
    QPushButton* play_btn = nullptr;
    QPushButton* folder_btn = nullptr;

  private:
    void start_scan();
    void on_scan_done(std::vector<monitor::AlertHistoryEntry> entries);
    void on_play_finished(const std::filesystem::path& path, const std::string& error);
    void show_entries();
    void show_buttons();
    const monitor::AlertHistoryEntry* selected() const;
    void watch();

    std::function<std::optional<int>()> speaker_;
    std::function<void(const std::string&)> log_;
    update::DesktopShell& shell_;
    std::filesystem::path dir_;
    std::vector<monitor::AlertHistoryEntry> entries_;
    int scans_ = 0;
    bool scan_again_ = false;
    std::thread scanner_;
    QFileSystemWatcher watcher_;
    QTimer follow_timer_;
    std::optional<std::filesystem::path> playing_path_;
    // Declared last: destroyed first, so its thread is gone before the rest.
    audio::RecordingPlayer player_;
};

// How the list shows an alert's length: "45 s", "3 min 05 s", "—" unknown.
QString format_alert_length(const std::optional<double>& seconds);

}  // namespace nimbuswatch::gui
