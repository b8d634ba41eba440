#pragma once
// UpdateCheckerGUI: the Help menu's update check and the update dialog.
// It runs the manifest check and the installer download on a worker thread
// and shows the result, the change list and the download's progress in a
// modal dialog; after a verified download it stops monitoring, starts the
// installer and closes the program. In a package build the dialog names the
// package manager's command instead of offering the download.
//
// Threads: built, used and destroyed on the GUI thread; every widget is
// touched there only. The worker threads (one at a time) reach the GUI
// thread through queued posts. Closing the dialog cancels a running
// download and a pending installer start, and drops every post still on
// its way to the closed dialog; destroying the object drops every post.

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "update/update_checker.h"

class QDialog;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace nimbuswatch::gui {

class NWRRecorderGUI;
class PostBox;

// The change list as the dialog shows it: a blank item gives an empty line,
// an item starting with "-", "•", "*" or "v" (after trimming) stays as it
// is, any other gets "• " before its trimmed text; "No changelog
// available." for an empty list.
QString format_changelog(const std::vector<std::string>& items);

// The bar's percentage and the status text for a download that has
// `received` of `total` bytes; none when the total is unknown (0).
struct DownloadProgress {
    int percent = 0;
    QString text;
};
std::optional<DownloadProgress> download_progress(std::uint64_t received, std::uint64_t total);

class UpdateCheckerGUI : public QObject {
    Q_OBJECT
  public:
    using CheckCallback = std::function<void(const update::CheckResult& result)>;

    UpdateCheckerGUI(NWRRecorderGUI* parent, std::string current_version,
                     update::UpdateSource source = update::UpdateSource::from_build(),
                     update::DesktopShell& shell = update::system_shell());
    ~UpdateCheckerGUI() override;

    // Starts the check on a worker thread and returns at once. When it ends
    // the result is stored and `callback` runs on the GUI thread. False when
    // a check or download is still running (nothing started).
    bool check_async(CheckCallback callback = {});
    // Builds and shows the dialog for the stored result (a message box
    // when there is no newer version or the check failed).
    void show_update_dialog();
    // The "Download & Install" action.
    void download_and_install();
    // The progress function of the open dialog: callable from any thread,
    // it posts the bar's value and the status text (nothing for total 0).
    update::UpdateChecker::ProgressCallback progress_function();
    // Stops monitoring (bounded), then starts the installer at `path`.
    void _launch_installer(const std::filesystem::path& path);

    bool update_available() const { return update_available_; }
    // The checker (GUI thread, only while busy() is false).
    update::UpdateChecker& checker() { return core_->checker; }
    const std::optional<update::UpdateManifest>& update_info() const { return update_info_; }
    const std::string& check_error() const { return check_error_; }
    // A check or download thread is running.
    bool busy() const;

    // The open dialog and its widgets (null when no dialog is open).
    QPointer<QDialog> dialog;
    QPointer<QLabel> heading_label;
    QPointer<QLabel> sub_heading_label;
    QPointer<QLabel> notes_label;
    QPointer<QPlainTextEdit> changelog_text;
    QPointer<QLabel> package_label;  // package builds: the apt command, instead of a download
    QPointer<QLabel> status_label;
    QPointer<QProgressBar> progress_bar;
    QPointer<QPushButton> download_btn;
    QPointer<QPushButton> later_btn;

  private:
    struct Core {
        Core(std::string version, update::UpdateSource source, update::DesktopShell& shell)
            : checker(std::move(version), std::move(source), shell) {}
        update::UpdateChecker checker;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void on_check_done(const update::CheckResult& result, const CheckCallback& callback);
    void on_dialog_closed();
    void start_worker(std::function<void()> work);
    void reap_worker(std::chrono::milliseconds limit);

    NWRRecorderGUI* parent_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<PostBox> box_;         // posts to this object
    std::shared_ptr<PostBox> dialog_box_;  // posts to the open dialog
    std::stop_source download_stop_;
    Worker worker_;
    bool update_available_ = false;
    std::optional<update::UpdateManifest> update_info_;
    std::optional<update::PackageHint> package_hint_;
    std::string check_error_;
    bool not_configured_ = false;
};

}  // namespace nimbuswatch::gui
