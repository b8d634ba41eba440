#pragma once
// SettingsWindow: the modal settings dialog ("Settings - Nimbuswatch") with
// its seven tabs. Apply and OK check every control first; only when all of
// them convert and lie in their control's range are the values written into
// the record, the file saved and the apply callback called. Otherwise a
// message names the first field that failed and nothing changes.
//
// Threads: GUI thread only.

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_input.h"
#include "config/config.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QTabWidget;

namespace nimbuswatch::gui {

class SpinEntry;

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
    // the message for the user when something failed (nothing changed then).
    std::optional<QString> _save_settings_to_config();
    // Save, then the apply callback; false when saving failed (message shown).
    bool _apply_settings();
    void _ok_clicked();
    void _browse_folder();
    void _browse_file();

    // Shows a failure to the user (replaceable in tests).
    std::function<void(QWidget* parent, const QString& text)> show_error;

    QTabWidget* tabs = nullptr;
    QCheckBox* auto_start = nullptr;
    QComboBox* audio_device = nullptr;
    QComboBox* sample_rate = nullptr;
    QLineEdit* output_dir = nullptr;
    QCheckBox* eas_enabled = nullptr;
    QCheckBox* tone_enabled = nullptr;
    SpinEntry* tone_threshold = nullptr;
    SpinEntry* tone_min_duration = nullptr;
    SpinEntry* tone_tolerance_hz = nullptr;
    SpinEntry* tone_snr_threshold = nullptr;
    SpinEntry* tone_prominence_threshold = nullptr;
    SpinEntry* tone_smooth_frames = nullptr;
    QCheckBox* alert_audio_enabled = nullptr;
    QComboBox* alert_audio_device = nullptr;
    QLineEdit* alert_audio_clip_path = nullptr;
    QCheckBox* icecast_enabled = nullptr;
    QLineEdit* icecast_host = nullptr;
    SpinEntry* icecast_port = nullptr;
    QLineEdit* icecast_mount = nullptr;
    QLineEdit* icecast_username = nullptr;
    QLineEdit* icecast_password = nullptr;
    SpinEntry* icecast_bitrate = nullptr;
    QLineEdit* icecast_name = nullptr;
    QLineEdit* icecast_description = nullptr;
    QLineEdit* icecast_genre = nullptr;
    QLineEdit* icecast_url = nullptr;
    QComboBox* upload_mode = nullptr;
    QComboBox* upload_protocol = nullptr;
    QLineEdit* upload_host = nullptr;
    SpinEntry* upload_port = nullptr;
    QLineEdit* upload_username = nullptr;
    QLineEdit* upload_password = nullptr;
    QLineEdit* upload_path = nullptr;
    QCheckBox* webhook_enabled = nullptr;
    QLineEdit* webhook_url = nullptr;
    QLineEdit* station_name = nullptr;

  private:
    QWidget* build_general();
    QWidget* build_audio();
    QWidget* build_detection();
    QWidget* build_alert_audio();
    QWidget* build_streaming();
    QWidget* build_upload();
    QWidget* build_webhook();
    QComboBox* make_device_box(QWidget* parent, bool output, const std::optional<int>& configured);

    config::Config& config_;
    std::function<void()> on_apply_callback_;
    std::string config_path_;
    DeviceLister device_lister_;
    // Field labels of the spin boxes, for the failure message.
    std::vector<std::pair<SpinEntry*, QString>> spin_labels_;
};

}  // namespace nimbuswatch::gui
