#pragma once
// SettingsWindow: the modal settings dialog ("Settings - Nimbuswatch"). Its
// tabs, their controls and the checks are built from the table of settings
// (config/setting_fields.h): one control per shown field. Apply and OK check
// every control against its field's kind and rule first; only when all pass
// are the values written into the record, the file saved and the apply
// callback called. Otherwise the dialog switches to the tab of the first
// field that failed, focuses it, shows a message naming it and changes
// nothing.
//
// Threads: GUI thread only.

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_input.h"
#include "config/config.h"
#include "config/setting_fields.h"

class QComboBox;
class QTabWidget;

namespace nimbuswatch::gui {

// The audio devices (default: PortAudio's list).
using DeviceLister = std::function<audio::DeviceList()>;

class SettingsWindow : public QDialog {
    Q_OBJECT
  public:
    SettingsWindow(QWidget* parent, config::Config& config, std::function<void()> on_apply_callback,
                   std::string config_path = "config.ini", DeviceLister device_lister = {});

    // "[3] Speakers" entries of the devices with input (or output) channels.
    // Empty when there are none or the list cannot be read.
    QStringList _get_device_list(bool output = false) const;

    // Checks and writes the controls into the record and saves it. Returns
    // the message for the user when something failed (nothing changed then;
    // the failing field's tab is shown and the field has the focus).
    std::optional<QString> _save_settings_to_config();
    // Save, then the apply callback; false when saving failed (message shown).
    bool _apply_settings();
    void _ok_clicked();

    // The control of a setting: QCheckBox, SpinEntry, QComboBox or QLineEdit
    // (the entry beside a Browse... button); nullptr when the dialog does not
    // show it.
    QWidget* control(std::string_view section, std::string_view key) const;
    template <class Widget>
    Widget* control_as(std::string_view section, std::string_view key) const {
        return qobject_cast<Widget*>(control(section, key));
    }

    // Shows a failure to the user (replaceable in tests).
    std::function<void(QWidget* parent, const QString& text)> show_error;

    QTabWidget* tabs = nullptr;

  private:
    struct Control {
        const config::SettingField* field;
        QWidget* widget;
        int tab;
    };

    QWidget* build_tab(const char* title);
    QWidget* make_control(const config::SettingField& field, QWidget* parent);
    QComboBox* make_device_box(QWidget* parent, bool output, const std::optional<int>& configured);
    QWidget* with_browse_button(const config::SettingField& field, QWidget* entry, QWidget* parent);
    // The control's value as the settings file writes it.
    std::string value_of(const Control& control) const;

    config::Config& config_;
    std::function<void()> on_apply_callback_;
    std::string config_path_;
    DeviceLister device_lister_;
    std::vector<Control> controls_;
};

}  // namespace nimbuswatch::gui
