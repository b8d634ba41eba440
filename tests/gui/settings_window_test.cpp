// The settings dialog's controls and its save: conversions, ranges, the
// all-or-nothing rule, device boxes, Cancel.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QtTest>
#include <filesystem>
#include <stdexcept>

#include "gui/setting_conversions.h"
#include "gui/settings_window.h"
#include "gui/spin_entry.h"
#include "gui_test_support.h"

using namespace nimbuswatch;
using namespace nimbuswatch::gui;

namespace {

audio::DeviceList sample_devices() {
    audio::DeviceList list;
    list.devices = {
        {0, "Line In", 2, 0, 44100.0},
        {3, "Speakers", 0, 2, 48000.0},
        {5, "USB [Radio] Mic", 1, 2, 48000.0},
    };
    return list;
}

}  // namespace

class SettingsWindowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<testing::PrivateDir> dir_;
    config::Config config_;
    int applied_ = 0;
    QStringList errors_;

    std::unique_ptr<SettingsWindow> open(DeviceLister lister = sample_devices) {
        auto d = std::make_unique<SettingsWindow>(
            nullptr, config_, [this] { ++applied_; }, "config.ini", std::move(lister));
        d->show_error = [this](QWidget*, const QString& text) { errors_ << text; };
        return d;
    }

  private slots:
    void init() {
        dir_ = std::make_unique<testing::PrivateDir>();
        config_ = testing::quiet_config(dir_->path());
        config_.audio_device = 0;
        applied_ = 0;
        errors_.clear();
    }
    void cleanup() { dir_.reset(); }

    void layout_of_the_dialog() {
        auto d = open();
        QCOMPARE(d->windowTitle(), QString("Settings - Nimbuswatch"));
        QVERIFY(d->isModal());
        QStringList tabs;
        for (int i = 0; i < d->tabs->count(); ++i) {
            tabs << d->tabs->tabText(i);
        }
        QCOMPARE(tabs, (QStringList{"General", "Audio", "Detection", "Alert Audio", "Streaming",
                                    "Upload", "Webhook"}));
        QCOMPARE(d->icecast_password->echoMode(), QLineEdit::Password);
        QCOMPARE(d->upload_password->echoMode(), QLineEdit::Password);
        for (QComboBox* box : {d->audio_device, d->sample_rate, d->alert_audio_device,
                               d->upload_mode, d->upload_protocol}) {
            QVERIFY(!box->isEditable());
        }
        QCOMPARE(d->tone_threshold->text(), QString("0.3"));
        QCOMPARE(d->tone_smooth_frames->text(), QString("9"));
        QCOMPARE(d->icecast_bitrate->text(), QString("64"));
        // The arrows step within the range.
        d->tone_threshold->stepBy(1);
        QCOMPARE(d->tone_threshold->text(), QString("0.35"));
        d->tone_threshold->stepBy(100);
        QCOMPARE(d->tone_threshold->text(), QString("1.0"));
        d->icecast_bitrate->stepBy(1);
        QCOMPARE(d->icecast_bitrate->text(), QString("72"));
    }

    void device_boxes() {
        auto d = open();
        QCOMPARE(d->_get_device_list(false), (QStringList{"[0] Line In", "[5] USB [Radio] Mic"}));
        QCOMPARE(d->_get_device_list(true), (QStringList{"[3] Speakers", "[5] USB [Radio] Mic"}));
        QCOMPARE(d->audio_device->currentText(), QString("[0] Line In"));
        QCOMPARE(d->alert_audio_device->currentText(), QString("Default"));
        QCOMPARE(d->audio_device->itemText(0), QString("Default"));

        d->audio_device->setCurrentText("[5] USB [Radio] Mic");
        d->alert_audio_device->setCurrentText("[5] USB [Radio] Mic");
        QVERIFY(d->_apply_settings());
        QCOMPARE(config_.audio_device, std::optional<int>(5));
        QCOMPARE(config_.alert_audio_device, std::optional<int>(5));
        d->audio_device->setCurrentText("Default");
        QVERIFY(d->_apply_settings());
        QCOMPARE(config_.audio_device, std::optional<int>());
    }

    void an_unplugged_device_is_kept() {
        config_.audio_device = 7;
        auto d = open();
        QVERIFY(d->audio_device->currentText().startsWith("[7]"));
        QVERIFY(d->_apply_settings());
        QCOMPARE(config_.audio_device, std::optional<int>(7));
        QCOMPARE(config::load_config("config.ini").audio_device, std::optional<int>(7));
    }

    void no_device_list_gives_default_only() {
        auto d = open([]() -> audio::DeviceList { throw std::runtime_error("no audio"); });
        QCOMPARE(d->audio_device->count(), 2);  // Default and the configured [0]
        config_.audio_device.reset();
        auto e = open([]() -> audio::DeviceList { throw std::runtime_error("no audio"); });
        QCOMPARE(e->audio_device->count(), 1);
        QCOMPARE(e->audio_device->currentText(), QString("Default"));
        QVERIFY(e->_apply_settings());
        QCOMPARE(config_.audio_device, std::optional<int>());
    }

    void ok_without_change_saves_the_same_record() {
        config_.icecast_password = "s3cret";
        config_.tone_record_duration = 90.0;
        config_.sample_rate = 16000;  // not offered by the box: kept
        const config::Config before = config_;
        auto d = open();
        QCOMPARE(d->sample_rate->currentText(), QString("16000"));
        d->_ok_clicked();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(applied_, 1);
        QVERIFY(errors_.isEmpty());
        QVERIFY(config_ == before);
        QVERIFY(config::load_config("config.ini") == before);
    }

    void refused_values_change_nothing_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        QTest::newRow("letters") << "snr"
                                 << "abc"
                                 << "SNR Threshold (dB)";
        QTest::newRow("port with a point") << "icecast_port"
                                           << "8000.5"
                                           << "Icecast Port";
        QTest::newRow("port out of range") << "upload_port"
                                           << "70000"
                                           << "Upload Port";
        QTest::newRow("threshold above 1") << "threshold"
                                           << "1.5"
                                           << "Threshold (lower = more sensitive)";
        QTest::newRow("empty frames") << "frames"
                                      << ""
                                      << "Smooth Frames";
        QTest::newRow("nan") << "snr"
                             << "nan"
                             << "SNR Threshold (dB)";
        QTest::newRow("hex") << "snr"
                             << "0x10"
                             << "SNR Threshold (dB)";
    }
    void refused_values_change_nothing() {
        QFETCH(QString, control);
        QFETCH(QString, text);
        QFETCH(QString, field);
        const config::Config before = config_;
        auto d = open();
        // Earlier fields edited too: none of them may reach the record.
        d->auto_start->setChecked(true);
        d->output_dir->setText("elsewhere");
        d->tone_threshold->setText("0.5");
        d->station_name->setText("KEC61");
        SpinEntry* target = control == "snr"            ? d->tone_snr_threshold
                            : control == "icecast_port" ? d->icecast_port
                            : control == "upload_port"  ? d->upload_port
                            : control == "threshold"    ? d->tone_threshold
                                                        : d->tone_smooth_frames;
        target->setText(text);
        d->show();
        d->_ok_clicked();
        QVERIFY(d->isVisible());  // OK left the dialog open
        QCOMPARE(errors_.size(), 1);
        QVERIFY2(errors_.first().contains("\"" + field + "\""), qPrintable(errors_.first()));
        QVERIFY(config_ == before);
        QVERIFY(!std::filesystem::exists("config.ini"));
        QCOMPARE(applied_, 0);
    }

    void typed_values_convert() {
        auto d = open();
        d->tone_snr_threshold->setText(" 12.5 ");
        d->tone_min_duration->setText("2e0");
        d->upload_port->setText(" 2222 ");
        d->icecast_port->setText("+8010");
        d->station_name->setText("KEC61 Station");
        d->upload_protocol->setCurrentText("ftp");
        QVERIFY(d->_apply_settings());
        QCOMPARE(config_.tone_snr_threshold, 12.5);
        QCOMPARE(config_.tone_min_duration, 2.0);
        QCOMPARE(config_.upload_port, 2222);
        QCOMPARE(config_.icecast_port, 8010);
        QCOMPARE(config_.station_name, std::string("KEC61 Station"));
        QCOMPARE(config_.upload_protocol, std::string("ftp"));
        QCOMPARE(applied_, 1);
    }

    void a_value_the_file_cannot_hold_changes_nothing() {
        // Blanks around a text would come back trimmed from the file: the
        // save refuses it, and neither the record nor the file changes.
        const config::Config before = config_;
        auto d = open();
        d->station_name->setText("  KEC61 ");
        d->auto_start->setChecked(true);
        QVERIFY(!d->_apply_settings());
        QCOMPARE(errors_.size(), 1);
        QVERIFY2(errors_.first().startsWith("Settings not saved: "), qPrintable(errors_.first()));
        QVERIFY(config_ == before);
        QVERIFY(!std::filesystem::exists("config.ini"));
        QCOMPARE(applied_, 0);
    }

    void cancel_writes_nothing() {
        const config::Config before = config_;
        auto d = open();
        d->show();
        d->webhook_url->setText("https://example.invalid/hook");
        d->eas_enabled->setChecked(false);
        d->reject();
        QVERIFY(config_ == before);
        QVERIFY(!std::filesystem::exists("config.ini"));
        QCOMPARE(applied_, 0);
    }

    void conversions() {
        QCOMPARE(parse_whole(" -12 "), std::optional<int>(-12));
        QCOMPARE(parse_whole("1.0"), std::optional<int>());
        QCOMPARE(parse_whole("99999999999"), std::optional<int>());
        QCOMPARE(parse_decimal("1e-3"), std::optional<double>(0.001));
        QCOMPARE(parse_decimal(".5"), std::optional<double>(0.5));
        QCOMPARE(parse_decimal("inf"), std::optional<double>());
        QCOMPARE(parse_device_entry("[12] Foo [3]"), std::optional<int>(12));
        QCOMPARE(parse_device_entry("Default"), std::optional<int>());
        QCOMPARE(parse_device_entry("[x] Foo"), std::optional<int>());
    }
};

QTEST_MAIN(SettingsWindowTest)
#include "settings_window_test.moc"
