// NWRRecorderGUI: the menu bar and the Help menu's actions (the update check
// and the About box).

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <exception>
#include <stdexcept>

#include "gui/gui_helpers.h"
#include "gui/nwr_recorder_gui.h"
#include "gui/update_checker_gui.h"
#include "update/version.h"

namespace nimbuswatch::gui {

void NWRRecorderGUI::build_menu() {
    QMenu* file = menuBar()->addMenu("&File");
    file->setTearOffEnabled(false);
    settings_action = file->addAction("&Settings...");
    settings_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings_action, &QAction::triggered, this, [this] { _open_settings(); });
    connect(file->addAction("&Reload Config"), &QAction::triggered, this,
            [this] { _reload_config(); });
    file->addSeparator();
    // Closing stops a running monitor first, as the window's close button does.
    quit_action = file->addAction("E&xit");
    quit_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit_action, &QAction::triggered, this, [this] { close(); });
    QMenu* help = menuBar()->addMenu("&Help");
    help->setTearOffEnabled(false);
    connect(help->addAction("Check for &Updates..."), &QAction::triggered, this,
            [this] { _check_for_updates(); });
    help->addSeparator();
    connect(help->addAction("&About Nimbuswatch"), &QAction::triggered, this,
            [this] { _show_about(); });

    // START and STOP from the keyboard, wherever the focus is in the window.
    start_action = new QAction("Start Monitoring", this);
    start_action->setShortcut(QKeySequence(Qt::Key_F5));
    connect(start_action, &QAction::triggered, this, [this] {
        if (start_btn->isEnabled()) {
            _start_monitoring();
        }
    });
    stop_action = new QAction("Stop Monitoring", this);
    stop_action->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F5));
    connect(stop_action, &QAction::triggered, this, [this] {
        if (stop_btn->isEnabled()) {
            _stop_monitoring();
        }
    });
    addAction(start_action);
    addAction(stop_action);
}

void NWRRecorderGUI::_check_for_updates() {
    try {
        updater_.reset();  // an earlier check's result is dropped
        if (make_updater) {
            updater_ = make_updater(*this);
        }
        if (!updater_) {
            prompts.error(this, "Error", "Updater module not found.");
            return;
        }
        log("Checking for updates...");
        UpdateCheckerGUI* updater = updater_.get();
        const bool started = updater->check_async([this, updater](const update::CheckResult& r) {
            if (r.not_configured) {
                log(update::kUpdatesNotConfigured);
                prompts.information(this, "No Updates", update::kUpdatesNotConfigured);
            } else if (r.failed()) {
                // Not "the latest version": the check did not get an answer.
                log("Update check failed: " + r.error);
                prompts.error(this, "Error", qs("Update check failed: " + r.error));
            } else if (r.available) {
                log("Update available: v" + r.manifest->version);
                updater->show_update_dialog();
            } else {
                log("No updates available - you have the latest version");
                prompts.information(
                    this, "No Updates",
                    qs("You are running the latest version (v" + update::get_version() + ")."));
            }
        });
        if (!started) {
            throw std::runtime_error("a check is already running");
        }
    } catch (const std::exception& e) {
        prompts.error(this, "Error", qs(std::string("Update check failed: ") + e.what()));
    }
}

void NWRRecorderGUI::_show_about() {
    std::string version = "1.0.1";
    try {
        version = update::get_version();
    } catch (...) {
        version = "1.0.1";
    }
    prompts.information(this, "About Nimbuswatch",
                        QString::fromUtf8("Nimbuswatch v%1\n\n"
                                          "NOAA Weather Radio S.A.M.E Decoder\n\n"
                                          "All-in-one NWR solution\n"
                                          "• Discord webhook alerts\n"
                                          "• Icecast live streaming\n"
                                          "• Remote upload (SFTP/FTP)")
                            .arg(qs(version)));
}

}  // namespace nimbuswatch::gui
