// Alerts in the window: the activity log's lines for an alert's start and
// its saved files, the "Recent Alerts" section filled from a directory of
// alert files and following new recordings, Play/Stop on a private
// PulseAudio sink, Open Folder.

#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>
#include <mutex>

#include "distribution/discord_webhook_sender.h"
#include "gui/nwr_recorder_gui.h"
#include "gui/recent_alerts_section.h"
#include "gui_test_support.h"
#include "support/alert_record_files.h"
#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/speaker_analysis.h"
#include "update/desktop_shell.h"

using namespace nimbuswatch;
using namespace nimbuswatch::gui;

namespace {

detection::EASHeader header(const std::string& code, const std::string& location = "029077") {
    detection::EASHeader h;
    h.raw = "ZCZC-WXR-" + code + "-" + location + "+0030-1051700-KXXX/NWS-";
    h.originator = "WXR";
    h.event_code = code;
    h.locations = {location};
    return h;
}

class RecordingShell : public update::DesktopShell {
  public:
    update::DesktopSystem system() const override { return update::DesktopSystem::other; }
    void start_detached(const std::vector<std::string>& argv) override {
        std::lock_guard lock(mutex);
        started.push_back(argv);
    }
    std::intptr_t shell_execute(const std::string&, const std::filesystem::path&,
                                const std::string&) override {
        return 0;
    }
    std::mutex mutex;
    std::vector<std::vector<std::string>> started;
};

QStringList row(QTreeWidget* list, int i) {
    QStringList texts;
    for (int c = 0; c < list->columnCount(); ++c) {
        texts << list->topLevelItem(i)->text(c);
    }
    return texts;
}

}  // namespace

class RecentAlertsTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<testing::PrivateDir> dir_;
    std::filesystem::path out_;

    static bool logged(NWRRecorderGUI& w, const QString& text) {
        return w.log_text->toPlainText().contains("] " + text);
    }

  private slots:
    void init() {
        dir_ = std::make_unique<testing::PrivateDir>();
        out_ = dir_->path() / "saved";
        config::save_config(testing::quiet_config(dir_->path()), "config.ini");
    }
    void cleanup() { dir_.reset(); }

    void alerts_reach_the_activity_log() {
        NWRRecorderGUI w;
        routing::Alert tor;
        tor.name = "EAS_TOR_20240501_090000";
        tor.event_name = "Tornado Warning";
        tor.locations = {{"048201", "Harris, TX"}, {"048157", "Fort Bend, TX"}};
        w.link()->alert_started(tor);
        QTRY_VERIFY(logged(w,
                           "EAS alert: Tornado Warning for Harris, TX; Fort Bend, TX - "
                           "recording"));
        tor.repeat_of = util::TimePoint{};
        w.link()->alert_started(tor);
        QTRY_VERIFY(logged(w,
                           "EAS alert (repeat): Tornado Warning for Harris, TX; Fort Bend, "
                           "TX - recording"));
        routing::Alert tone;
        tone.kind = routing::AlertKind::tone;
        w.link()->alert_started(tone);
        QTRY_VERIFY(logged(w, "Attention tone (1050 Hz) - recording"));
        tor.wav_path = out_ / (tor.name + ".wav");
        tor.duration_seconds = 44.6;
        w.link()->alert_saved(tor);
        QTRY_VERIFY(logged(w, "saved EAS_TOR_20240501_090000.wav, 45 s"));
    }

    void the_section_lists_the_directory_and_follows_it() {
        using test::local_time_point;
        test::write_alert_files(out_, local_time_point(2024, 5, 1, 9, 0, 0), header("TOR"), 45.0);
        test::write_alert_files(out_, local_time_point(2024, 5, 1, 9, 30, 0), std::nullopt, 2.0);
        test::write_alert_files(out_, local_time_point(2024, 5, 2, 10, 0, 0), header("TOR"), 125.0);
        NWRRecorderGUI w;
        RecentAlertsSection* s = w.recent_alerts_section;
        QVERIFY(s->expanded());
        QTRY_COMPARE(s->list->topLevelItemCount(), 3);
        const QString place = QString::fromStdString(distribution::fips_to_county("029077"));
        QCOMPARE(row(s->list, 0), (QStringList{"2024-05-02 10:00:00", "Tornado Warning", place,
                                               "2 min 05 s", QString::fromUtf8("↻ repeat")}));
        QCOMPARE(row(s->list, 1),
                 (QStringList{"2024-05-01 09:30:00", "1050 Hz attention tone", "", "2 s", ""}));
        QCOMPARE(row(s->list, 2),
                 (QStringList{"2024-05-01 09:00:00", "Tornado Warning", place, "45 s", ""}));

        // A recording saved later (by this monitor or another) shows up on top.
        const std::string name = test::write_alert_files(
            out_, local_time_point(2024, 5, 3, 8, 0, 0), header("SVR", "048201"), 30.0);
        QTRY_VERIFY_WITH_TIMEOUT(s->list->topLevelItemCount() == 4, 10000);
        QCOMPARE(row(s->list, 0).at(1), QString("Severe Thunderstorm Warning"));
        QCOMPARE(s->entries().front().name, name);
    }

    void play_and_stop_on_the_alert_speaker() {
        if (!test::pulse_available()) {
            QSKIP("PulseAudio is not installed");
        }
        test::PulseServer pulse(dir_->path() / "pulse");
        test::ScopedEnv env(pulse.client_env());
        using test::local_time_point;
        test::write_alert_files(out_, local_time_point(2024, 5, 1, 9, 0, 0), header("TOR"), 0.5);
        test::write_alert_files(out_, local_time_point(2024, 5, 2, 9, 0, 0), header("SVR"), 20.0);
        NWRRecorderGUI w;
        RecentAlertsSection* s = w.recent_alerts_section;
        QTRY_COMPARE(s->list->topLevelItemCount(), 2);
        QVERIFY(!s->play_btn->isEnabled());  // nothing selected

        // The short one plays to its end.
        {
            test::PulseServer::SpeakerRecording rec(pulse);
            s->list->topLevelItem(1)->setSelected(true);
            QVERIFY(s->play_btn->isEnabled());
            s->play_btn->click();
            QCOMPARE(s->play_btn->text(), QString("&Stop"));
            QTRY_VERIFY_WITH_TIMEOUT(s->play_btn->text() == "&Play", 30000);
            const std::vector<float> audio = rec.stop();
            const auto seg = test::active_segment(audio);
            QVERIFY2(seg && seg->size() > 22050 / 2 - 500 && seg->size() < 22050 / 2 + 500,
                     seg ? qPrintable(QString::number(seg->size())) : "nothing played");
        }
        // The long one is stopped by a second press (double-click plays).
        {
            test::PulseServer::SpeakerRecording rec(pulse);
            s->list->clearSelection();
            s->list->topLevelItem(0)->setSelected(true);
            emit s->list->itemDoubleClicked(s->list->topLevelItem(0), 0);
            QVERIFY(s->playing_path());
            QCOMPARE(s->playing_path()->filename().string(), s->entries()[0].name + ".wav");
            s->play_btn->click();
            QTRY_VERIFY_WITH_TIMEOUT(s->play_btn->text() == "&Play", 30000);
            QVERIFY(!s->playing());
            const std::vector<float> audio = rec.stop();
            const auto seg = test::active_segment(audio);
            QVERIFY(!seg || seg->size() < 22050 * 5);
        }
        QTRY_VERIFY(logged(w, QString::fromStdString("Playing " + s->entries()[0].name + ".wav")));
    }

    void open_folder_shows_the_recording() {
        test::write_alert_files(out_, test::local_time_point(2024, 5, 1, 9, 0, 0), header("TOR"),
                                1.0);
        RecordingShell shell;
        QStringList lines;
        RecentAlertsSection s(
            nullptr, [] { return std::optional<int>(); },
            [&](const std::string& line) { lines << QString::fromStdString(line); }, shell);
        s.set_output_dir(out_);
        QTRY_COMPARE(s.list->topLevelItemCount(), 1);
        s.open_folder();  // nothing selected: the output directory
        s.list->topLevelItem(0)->setSelected(true);
        s.open_folder();
        std::lock_guard lock(shell.mutex);
        QCOMPARE(shell.started.size(), std::size_t(2));
        QCOMPARE(shell.started[0], (std::vector<std::string>{"xdg-open", out_.string()}));
        QCOMPARE(shell.started[1], (std::vector<std::string>{"xdg-open", out_.string()}));
        QVERIFY(lines.isEmpty());
    }

    void lengths_read_as_people_say_them() {
        QCOMPARE(format_alert_length(std::nullopt), QString::fromUtf8("—"));
        QCOMPARE(format_alert_length(0.4), QString("0 s"));
        QCOMPARE(format_alert_length(59.6), QString("1 min 00 s"));
        QCOMPARE(format_alert_length(180.0), QString("3 min 00 s"));
    }
};

QTEST_MAIN(RecentAlertsTest)
#include "recent_alerts_test.moc"
