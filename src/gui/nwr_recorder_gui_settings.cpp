// NWRRecorderGUI: the settings record: SAVE, Reload Config, the settings
// dialog, and what loading the file refused.

#include <QLabel>
#include <exception>

#include "gui/gui_helpers.h"
#include "gui/nwr_recorder_gui.h"
#include "gui/recent_alerts_section.h"
#include "gui/settings_window.h"

namespace nimbuswatch::gui {

void NWRRecorderGUI::_save_config() {
    try {
        config::save_config(config_, config_path_);
        log("Configuration saved");
    } catch (const std::exception& e) {
        log(std::string("Failed to save config: ") + e.what());
    }
}

void NWRRecorderGUI::report_settings_problems() {
    for (const std::string& problem : settings_problems_) {
        log("Settings: " + problem);
        add_issue("Settings", problem);
    }
}

void NWRRecorderGUI::_reload_config() {
    if (is_running_) {
        if (!prompts.question(this, "Reload Config",
                              "Stop monitoring first to reload config?\n\n"
                              "(Monitoring must be stopped to reload)")) {
            return;
        }
        _stop_monitoring();
    }
    try {
        std::vector<std::string> problems;
        config_ = config::load_config(config_path_, &problems);
        settings_problems_ = std::move(problems);
        log("Configuration reloaded from disk");
        report_settings_problems();
        recent_alerts_section->set_output_dir(config_.output_dir);
    } catch (const std::exception& e) {
        log(std::string("Error reloading config: ") + e.what());
        prompts.error(this, "Error", QString("Failed to reload config: ") + e.what());
    }
}

void NWRRecorderGUI::_settings_applied() {
    // The dialog checked every value before it saved them.
    settings_problems_.clear();
    recent_alerts_section->set_output_dir(config_.output_dir);
    if (is_running_ || stopping_) {
        log("Settings saved; they take effect at the next START");
        if (is_running_) {
            status_label->setText(running_status() +
                                  " - settings saved; they take effect at the next START");
        }
    } else {
        log("Configuration saved");
    }
}

void NWRRecorderGUI::_open_settings() {
    SettingsWindow dialog(
        this, config_, [this] { _settings_applied(); }, config_path_);
    dialog.exec();
}

}  // namespace nimbuswatch::gui
