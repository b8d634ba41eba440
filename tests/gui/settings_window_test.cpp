// The settings dialog's controls and its save: conversions, ranges, the
// all-or-nothing rule, device boxes, Cancel.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <stdexcept>

#include "config/setting_fields.h"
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

// The control of a setting, of the type the table makes for it.
template <class Widget>
Widget* ctl(SettingsWindow& d, const char* section, const char* key) {
    auto* w = d.control_as<Widget>(section, key);
    if (w == nullptr) {
        qFatal("no %s control for [%s] %s", Widget::staticMetaObject.className(), section, key);
    }
    return w;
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
                                    "Upload", "Webhook", "Filters"}));
        QCOMPARE(ctl<QLineEdit>(*d, "icecast", "password")->echoMode(), QLineEdit::Password);
        QCOMPARE(ctl<QLineEdit>(*d, "upload", "password")->echoMode(), QLineEdit::Password);
        // The webhook address carries a secret too; Show reveals a field.
        QLineEdit* hook = ctl<QLineEdit>(*d, "discord", "webhook_url");
        QCOMPARE(hook->echoMode(), QLineEdit::Password);
        auto* show = hook->parentWidget()->findChild<QToolButton*>();
        QVERIFY(show != nullptr);
        show->click();
        QCOMPARE(hook->echoMode(), QLineEdit::Normal);
        show->click();
        QCOMPARE(hook->echoMode(), QLineEdit::Password);
        for (auto [section, key] : {std::pair{"audio", "device"},
                                    {"audio", "sample_rate"},
                                    {"alerts", "audio_device"},
                                    {"upload", "mode"},
                                    {"upload", "protocol"}}) {
            QComboBox* box = ctl<QComboBox>(*d, section, key);
            QVERIFY(!box->isEditable());
        }
        QCOMPARE(ctl<SpinEntry>(*d, "tone", "threshold")->text(), QString("0.3"));
        QCOMPARE(ctl<SpinEntry>(*d, "tone", "smooth_frames")->text(), QString("9"));
        QCOMPARE(ctl<SpinEntry>(*d, "icecast", "bitrate")->text(), QString("64"));
        // The arrows step within the range.
        ctl<SpinEntry>(*d, "tone", "threshold")->stepBy(1);
        QCOMPARE(ctl<SpinEntry>(*d, "tone", "threshold")->text(), QString("0.35"));
        ctl<SpinEntry>(*d, "tone", "threshold")->stepBy(100);
        QCOMPARE(ctl<SpinEntry>(*d, "tone", "threshold")->text(), QString("1.0"));
        ctl<SpinEntry>(*d, "icecast", "bitrate")->stepBy(1);
        QCOMPARE(ctl<SpinEntry>(*d, "icecast", "bitrate")->text(), QString("72"));
    }

    void device_boxes() {
        auto d = open();
        QCOMPARE(d->_get_device_list(false), (QStringList{"[0] Line In", "[5] USB [Radio] Mic"}));
        QCOMPARE(d->_get_device_list(true), (QStringList{"[3] Speakers", "[5] USB [Radio] Mic"}));
        QCOMPARE(ctl<QComboBox>(*d, "audio", "device")->currentText(), QString("[0] Line In"));
        QCOMPARE(ctl<QComboBox>(*d, "alerts", "audio_device")->currentText(), QString("Default"));
        QCOMPARE(ctl<QComboBox>(*d, "audio", "device")->itemText(0), QString("Default"));

        ctl<QComboBox>(*d, "audio", "device")->setCurrentText("[5] USB [Radio] Mic");
        ctl<QComboBox>(*d, "alerts", "audio_device")->setCurrentText("[5] USB [Radio] Mic");
        QVERIFY(d->_apply_settings());
        QCOMPARE(config_.audio_device, std::optional<int>(5));
        QCOMPARE(config_.alert_audio_device, std::optional<int>(5));
        ctl<QComboBox>(*d, "audio", "device")->setCurrentText("Default");
        QVERIFY(d->_apply_settings());
        QCOMPARE(config_.audio_device, std::optional<int>());
    }

    void an_unplugged_device_is_kept() {
        config_.audio_device = 7;
        auto d = open();
        QVERIFY(ctl<QComboBox>(*d, "audio", "device")->currentText().startsWith("[7]"));
        QVERIFY(d->_apply_settings());
        QCOMPARE(config_.audio_device, std::optional<int>(7));
        QCOMPARE(config::load_config("config.ini").audio_device, std::optional<int>(7));
    }

    void no_device_list_gives_default_only() {
        auto d = open([]() -> audio::DeviceList { throw std::runtime_error("no audio"); });
        QCOMPARE(ctl<QComboBox>(*d, "audio", "device")->count(),
                 2);  // Default and the configured [0]
        config_.audio_device.reset();
        auto e = open([]() -> audio::DeviceList { throw std::runtime_error("no audio"); });
        QCOMPARE(ctl<QComboBox>(*e, "audio", "device")->count(), 1);
        QCOMPARE(ctl<QComboBox>(*e, "audio", "device")->currentText(), QString("Default"));
        QVERIFY(e->_apply_settings());
        QCOMPARE(config_.audio_device, std::optional<int>());
    }

    void ok_without_change_saves_the_same_record() {
        config_.icecast_password = "s3cret";
        config_.tone_record_duration = 90.0;
        config_.sample_rate = 16000;  // not offered by the box: kept
        const config::Config before = config_;
        auto d = open();
        QCOMPARE(ctl<QComboBox>(*d, "audio", "sample_rate")->currentText(), QString("16000"));
        d->_ok_clicked();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(applied_, 1);
        QVERIFY(errors_.isEmpty());
        QVERIFY(config_ == before);
        QVERIFY(config::load_config("config.ini") == before);
    }

    void refused_values_change_nothing_data() {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("named");  // in the message, with the rule
        QTest::addColumn<QString>("tab");
        QTest::newRow("letters") << "tone"
                                 << "snr_threshold"
                                 << "abc"
                                 << "\"SNR Threshold (dB)\" (Detection tab): 'abc' is not a finite"
                                 << "Detection";
        QTest::newRow("port with a point") << "icecast"
                                           << "port"
                                           << "8000.5"
                                           << "\"Port\" (Streaming tab): '8000.5' is not an integer"
                                           << "Streaming";
        QTest::newRow("port out of range") << "upload"
                                           << "port"
                                           << "70000"
                                           << "\"Port\" (Upload tab): 70000 is outside 1 to 65535"
                                           << "Upload";
        QTest::newRow("threshold above 1")
            << "tone"
            << "threshold"
            << "1.5"
            << "\"Threshold (lower = more sensitive)\" (Detection tab): 1.5 is outside 0 to 1"
            << "Detection";
        QTest::newRow("frames below 1") << "tone"
                                        << "smooth_frames"
                                        << "0"
                                        << "\"Smooth Frames\" (Detection tab): 0 is outside 1 to 20"
                                        << "Detection";
        QTest::newRow("empty frames") << "tone"
                                      << "smooth_frames"
                                      << ""
                                      << "\"Smooth Frames\" (Detection tab): '' is not an integer"
                                      << "Detection";
        QTest::newRow("nan") << "tone"
                             << "snr_threshold"
                             << "nan"
                             << "'nan' is not a finite decimal number"
                             << "Detection";
        QTest::newRow("hex") << "tone"
                             << "snr_threshold"
                             << "0x10"
                             << "'0x10' is not a finite"
                             << "Detection";
        QTest::newRow("webhook over http")
            << "discord"
            << "webhook_url"
            << "http://discord.example/api/webhooks/1/TOKEN"
            << "\"Webhook URL\" (Webhook tab): http://discord.example/… is not an https:// "
               "address"
            << "Webhook";
        QTest::newRow("pattern of four")
            << "filter_discord"
            << "events"
            << "TOR ??WW"
            << "\"Event codes (Discord)\" (Filters tab): '??WW' is not an event code or pattern "
               "(three characters of A-Z and ?)"
            << "Filters";
        QTest::newRow("location of five digits")
            << "filter"
            << "locations"
            << "048201, 48157"
            << "\"Locations\" (Filters tab): '48157' is not a location code PSSCCC (six digits)"
            << "Filters";
        QTest::newRow("originator with a digit")
            << "filter_upload"
            << "originators"
            << "WX1"
            << "\"Originators (Uploader)\" (Filters tab): 'WX1' is not an originator code"
            << "Filters";
        QTest::newRow("command not found")
            << "commands"
            << "on_alert"
            << "/nonexistent/bin/alert --now"
            << "\"Run when an alert starts\" (Webhook tab): '/nonexistent/bin/alert' is not a "
               "program that can be started"
            << "Webhook";
        QTest::newRow("command with an open quote")
            << "commands"
            << "on_saved"
            << "/bin/echo 'saved"
            << "\"Run when its files are saved\" (Webhook tab): '/bin/echo 'saved' has an "
               "unterminated '"
            << "Webhook";
    }
    void refused_values_change_nothing() {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(QString, named);
        QFETCH(QString, tab);
        const config::Config before = config_;
        auto d = open();
        // Other fields edited too: none of them may reach the record.
        ctl<QCheckBox>(*d, "general", "auto_start")->setChecked(true);
        ctl<QLineEdit>(*d, "output", "directory")->setText("elsewhere");
        ctl<SpinEntry>(*d, "tone", "threshold")->setText("0.5");
        ctl<QLineEdit>(*d, "discord", "station_name")->setText("KEC61");
        QWidget* target = d->control(section.toStdString(), key.toStdString());
        QVERIFY(target != nullptr);
        if (auto* spin = qobject_cast<SpinEntry*>(target)) {
            spin->setText(text);
        } else {
            qobject_cast<QLineEdit*>(target)->setText(text);
        }
        d->show();
        d->tabs->setCurrentIndex(0);
        d->_ok_clicked();
        QVERIFY(d->isVisible());  // OK left the dialog open
        QCOMPARE(errors_.size(), 1);
        QVERIFY2(errors_.first().contains(named), qPrintable(errors_.first()));
        QVERIFY2(!errors_.first().contains("TOKEN"), qPrintable(errors_.first()));
        // The field is shown and has the focus.
        QCOMPARE(d->tabs->tabText(d->tabs->currentIndex()), tab);
        QCOMPARE(d->focusWidget(), target);
        QVERIFY(config_ == before);
        QVERIFY(!std::filesystem::exists("config.ini"));
        QCOMPARE(applied_, 0);
    }

    void every_shown_setting_has_its_control() {
        auto d = open();
        int shown = 0;
        for (const config::SettingField& f : config::setting_fields()) {
            QWidget* w = d->control(f.section, f.key);
            QCOMPARE(w != nullptr, f.tab != nullptr);
            if (w == nullptr) {
                continue;
            }
            ++shown;
            // On its own tab's page.
            QWidget* page = nullptr;
            for (int i = 0; i < d->tabs->count(); ++i) {
                if (d->tabs->tabText(i) == f.tab) {
                    page = d->tabs->widget(i);
                }
            }
            QVERIFY2(page != nullptr, f.tab);
            QVERIFY2(page->isAncestorOf(w), f.key);
        }
        // 38, the six upload settings, the default filter (7), four outputs' own filters (7
        // each), two commands.
        QCOMPARE(shown, 81);
    }

    void typed_values_convert() {
        auto d = open();
        ctl<SpinEntry>(*d, "tone", "snr_threshold")->setText(" 12.5 ");
        ctl<SpinEntry>(*d, "tone", "min_duration")->setText("2e0");
        ctl<SpinEntry>(*d, "upload", "port")->setText(" 2222 ");
        ctl<SpinEntry>(*d, "icecast", "port")->setText("+8010");
        ctl<QLineEdit>(*d, "discord", "station_name")->setText("KEC61 Station");
        ctl<QComboBox>(*d, "upload", "protocol")->setCurrentText("ftp");
        ctl<QCheckBox>(*d, "filter_discord", "own")->setChecked(true);
        ctl<QLineEdit>(*d, "filter_discord", "events")->setText("??w, TOR");
        ctl<QCheckBox>(*d, "filter", "tests")->setChecked(false);
        ctl<QCheckBox>(*d, "filter", "act_on_repeats")->setChecked(true);
        ctl<QLineEdit>(*d, "commands", "on_alert")->setText("/bin/echo alert");
        QVERIFY(d->_apply_settings());
        QVERIFY(config_.discord_filter_own);
        QCOMPARE(config_.discord_filter_events, std::string("??w, TOR"));
        QVERIFY(!config_.filter_tests);
        QVERIFY(config_.act_on_repeats);
        QCOMPARE(config_.command_on_alert, std::string("/bin/echo alert"));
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
        ctl<QLineEdit>(*d, "discord", "station_name")->setText("  KEC61 ");
        ctl<QCheckBox>(*d, "general", "auto_start")->setChecked(true);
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
        ctl<QLineEdit>(*d, "discord", "webhook_url")->setText("https://example.invalid/hook");
        ctl<QCheckBox>(*d, "eas", "enabled")->setChecked(false);
        d->reject();
        QVERIFY(config_ == before);
        QVERIFY(!std::filesystem::exists("config.ini"));
        QCOMPARE(applied_, 0);
    }

    void device_entries() {
        QCOMPARE(parse_device_entry(" [ 4 ] Foo"), std::optional<int>(4));
        QCOMPARE(parse_device_entry("[12] Foo [3]"), std::optional<int>(12));
        QCOMPARE(parse_device_entry("Default"), std::optional<int>());
        QCOMPARE(parse_device_entry("[x] Foo"), std::optional<int>());
    }
};

QTEST_MAIN(SettingsWindowTest)
#include "settings_window_test.moc"
