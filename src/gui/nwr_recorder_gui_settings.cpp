// NWRRecorderGUI: the settings record: SAVE, Reload Config and the settings
// dialog.

#include <exception>

#include "gui/nwr_recorder_gui.h"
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
        config_ = config::load_config(config_path_);
        log("Configuration reloaded from disk");
        prompts.information(this, "Config Reloaded",
                            "Configuration has been reloaded successfully!");
    } catch (const std::exception& e) {
        log(std::string("Error reloading config: ") + e.what());
        prompts.error(this, "Error", QString("Failed to reload config: ") + e.what());
    }
}

void NWRRecorderGUI::_open_settings() {
    SettingsWindow dialog(
        this, config_, [this] { _reload_config(); }, config_path_);
    dialog.exec();
}

}  // namespace nimbuswatch::gui
