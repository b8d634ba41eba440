// The window's displays driven through the real widgets: the alert bar, the
// recording-state mapping, the level meter's arithmetic and drawing rule,
// the issues pane and the activity log.

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QtTest>

#include "gui/alert_bar.h"
#include "gui/collapsible_frame.h"
#include "gui/level_meter.h"
#include "gui/nwr_recorder_gui.h"
#include "gui_test_support.h"

using namespace nimbuswatch;
using namespace nimbuswatch::gui;

class StatusWidgetsTest : public QObject {
    Q_OBJECT

  private:
    testing::PrivateDir dir_;

    // The lines of a pane after the posted updates have run.
    static QStringList lines(QPlainTextEdit* pane) {
        QCoreApplication::processEvents();
        return pane->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

  private slots:
    void alert_bar_states_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("foreground");
        QTest::newRow("idle") << 0 << QString::fromUtf8("● IDLE - Monitoring") << "#2d2d2d"
                              << "#888888";
        QTest::newRow("eas") << 1 << QString::fromUtf8("● RECORDING - TOR") << "#cc0000"
                             << "#ffffff";
        QTest::newRow("tone") << 2 << QString::fromUtf8("● RECORDING - 1050Hz TONE") << "#cc8800"
                              << "#ffffff";
        QTest::newRow("test") << 3 << QString::fromUtf8("● TEST - RWT") << "#00aa00"
                              << "#ffffff";
        QTest::newRow("stopped") << 4 << QString::fromUtf8("● STOPPED") << "#444444"
                                 << "#666666";
    }
    void alert_bar_states() {
        QFETCH(int, state);
        QFETCH(QString, text);
        QFETCH(QString, background);
        QFETCH(QString, foreground);
        AlertBar bar;
        QCOMPARE(bar.height(), 50);
        QCOMPARE(bar.text(), QString::fromUtf8("● IDLE - Monitoring"));
        switch (state) {
            case 0:
                bar.set_stopped();
                bar.set_idle();
                break;
            case 1:
                bar.set_eas_recording("TOR");
                break;
            case 2:
                bar.set_tone_recording();
                break;
            case 3:
                bar.set_test_recording("RWT");
                break;
            default:
                bar.set_stopped();
                break;
        }
        QCOMPARE(bar.text(), text);
        QCOMPARE(bar.background().name(), background);
        QCOMPARE(bar.foreground().name(), foreground);
        QCOMPARE(bar.status_label()->palette().color(QPalette::Window).name(), background);
    }

    void recording_state_mapping() {
        NWRRecorderGUI window;
        QCOMPARE(window.alert_bar->text(), QString::fromUtf8("● STOPPED"));
        window._start_monitoring();  // no start callback: shows running only
        QCOMPARE(window.alert_bar->text(), QString::fromUtf8("● IDLE - Monitoring"));
        const struct {
            const char* state;
            const char* code;
            const char* text;
        } cases[] = {
            {"eas", "TOR", "● RECORDING - TOR"},       {"test", "RWT", "● TEST - RWT"},
            {"tone", "", "● RECORDING - 1050Hz TONE"}, {"idle", "", "● IDLE - Monitoring"},
            {"recording", "TOR", "● STOPPED"},         {"", "", "● STOPPED"},
        };
        for (const auto& c : cases) {
            window.set_recording_state(c.state, c.code);
            QCoreApplication::processEvents();
            QCOMPARE(window.alert_bar->text(), QString::fromUtf8(c.text));
        }
        // Once stopped, a late report (the idle of a recording the stop
        // closed) leaves the bar stopped.
        window.set_recording_state("eas", "TOR");
        window._stop_monitoring();
        window.set_recording_state("idle");
        QCoreApplication::processEvents();
        QCOMPARE(window.alert_bar->text(), QString::fromUtf8("● STOPPED"));
        QCOMPARE(window.status_text(), QString("Stopped"));
    }

    void audio_health_in_the_status_line() {
        NWRRecorderGUI window;
        window._start_monitoring();  // no start callback: shows running only
        const struct {
            monitor::AudioHealth audio;
            const char* text;
            const char* dot;
        } cases[] = {
            {monitor::AudioHealth::no_input, "No audio from the input - trying to reopen it",
             "#ff8800"},
            {monitor::AudioHealth::silent, "Monitoring... (the input is silent)", "#ff8800"},
            {monitor::AudioHealth::ok, "Monitoring...", "#00cc00"},
        };
        for (const auto& c : cases) {
            window.link()->post([&window, audio = c.audio] {
                window.link()->update_health(monitor::Health{audio, {}});
            });
            QCoreApplication::processEvents();
            QCOMPARE(window.status_text(), QString(c.text));
            QCOMPARE(window.status_dot_colour_name(), QString(c.dot));
        }
        // A late report after the stop leaves the stopped state alone.
        window._stop_monitoring();
        window.update_health(monitor::Health{monitor::AudioHealth::no_input, {}});
        QCOMPARE(window.status_text(), QString("Stopped"));
    }

    // The meter shows its latest reading at most ten times a second: waits
    // until it has.
    static void shown(NWRRecorderGUI& window) {
        QTRY_VERIFY_WITH_TIMEOUT(!window.vu_section->pending(), 5000);
    }

    void level_meter_arithmetic() {
        {
            NWRRecorderGUI window;
            window.resize(550, 800);
            window.show();
            for (int i = 0; i < 400; ++i) {
                window.update_vu_meter(1.0);
            }
            shown(window);
            QCOMPARE(window.vu_level_label->text(), QString("4.4 dB"));
            QCOMPARE(window.vu_peak_label->text(), QString("4.4 dB"));
            const double w = window.vu_canvas->width();
            QVERIFY(w > 1);
            QVERIFY(qAbs(window.vu_canvas->bar_end() - 111.09 / 150.0 * w) < 0.01 * w);
            QCOMPARE(window.vu_canvas->bar_colour().name(), QString("#cc0000"));
        }
        {
            NWRRecorderGUI window;
            QCOMPARE(window.vu_level_label->text(), QString("0.0 dB"));
            for (int i = 0; i < 3; ++i) {
                window.update_vu_meter(0.0);
                shown(window);
                QCOMPARE(window.vu_level_label->text(), QString("-100.0 dB"));
                QCOMPARE(window.vu_peak_label->text(), QString("-100.0 dB"));
            }
            QCOMPARE(window.vu_canvas->percent(), 0.0);
            // One block from 0 to 0.6.
            window.update_vu_meter(0.6);
            shown(window);
            QCOMPARE(window.vu_level_label->text(), QString("-21.4 dB"));
            QCOMPARE(window.vu_canvas->bar_colour().name(), QString("#00cc00"));
            // Silence afterwards falls to the floor and stays there.
            for (int i = 0; i < 3000; ++i) {
                window.update_vu_meter(0.0);
            }
            shown(window);
            QCOMPARE(window.vu_level_label->text(), QString("-100.0 dB"));
            QCOMPARE(window.vu_peak_label->text(), QString("-21.4 dB"));
            QVERIFY(window.vu_canvas->percent() < 0.5);
        }
    }

    void level_meter_redraws_only_on_half_a_point() {
        NWRRecorderGUI window;
        for (int i = 0; i < 200; ++i) {
            window.update_vu_meter(0.3);
        }
        shown(window);
        const int draws = window.vu_canvas->draw_count();
        const int peak_draws = window.vu_peak_canvas->draw_count();
        const QString before = window.vu_level_label->text();
        // A small change moves the percent by far less than 0.5: labels only.
        window.update_vu_meter(0.301);
        shown(window);
        QCOMPARE(window.vu_canvas->draw_count(), draws);
        QCOMPARE(window.vu_peak_canvas->draw_count(), peak_draws);
        QCOMPARE(window.vu_level_label->text(), before);
        // One silent block lowers the reading by 0.77 dB, about 1.9 points:
        // both bars are drawn again.
        window.update_vu_meter(0.0);
        shown(window);
        QCOMPARE(window.vu_canvas->draw_count(), draws + 1);
        QCOMPARE(window.vu_peak_canvas->draw_count(), peak_draws + 1);
        QVERIFY(window.vu_level_label->text() != before);
    }

    // While monitoring, the levels the monitor feeds are taken ten times a
    // second; after STOP none reaches the meter.
    void the_monitor_feeds_levels_while_monitoring() {
        NWRRecorderGUI window;
        QVERIFY(window.link()->offers_level_feed());
        window._start_monitoring();  // no start callback: only the running state
        for (int i = 0; i < 400; ++i) {
            window.link()->feed_level(1.0);
        }
        QTRY_COMPARE(window.vu_level_label->text(), QString("4.4 dB"));
        QVERIFY(window.link()->take_levels().empty());  // all taken
        window._stop_monitoring();
        for (int i = 0; i < 3; ++i) {
            window.link()->feed_level(0.0);
        }
        QCoreApplication::processEvents();
        QCOMPARE(window.link()->take_levels().size(), std::size_t(3));
        QCOMPARE(window.vu_level_label->text(), QString("4.4 dB"));
        // The feed keeps the newest levels when the window falls behind.
        for (std::size_t i = 0; i < WindowLink::kMaxPendingLevels + 10; ++i) {
            window.link()->feed_level(static_cast<double>(i));
        }
        const std::vector<double> kept = window.link()->take_levels();
        QCOMPARE(kept.size(), WindowLink::kMaxPendingLevels);
        QCOMPARE(kept.front(), 10.0);
        QCOMPARE(kept.back(), static_cast<double>(WindowLink::kMaxPendingLevels + 9));
    }

    void level_meter_shows_at_most_ten_times_a_second() {
        NWRRecorderGUI window;
        window.show();
        QElapsedTimer clock;
        clock.start();
        // A changing level, faster than any audio input delivers it.
        for (int i = 0; i < 500; ++i) {
            window.update_vu_meter(i % 2 == 0 ? 1.0 : 0.0);
        }
        QCoreApplication::processEvents();
        const qint64 elapsed = clock.elapsed();
        shown(window);
        // The first reading at once, then one per tenth of a second at most.
        QVERIFY2(
            window.vu_section->shows() <= 2 + elapsed / 100,
            qPrintable(QString("%1 shows in %2 ms").arg(window.vu_section->shows()).arg(elapsed)));
        QVERIFY(window.vu_canvas->draw_count() <= window.vu_section->shows());
        // The last reading is the one shown.
        LevelMeter same;
        LevelMeter::Reading last{};
        for (int i = 0; i < 500; ++i) {
            last = same.update(i % 2 == 0 ? 1.0 : 0.0);
        }
        QCOMPARE(window.vu_level_label->text(), QString::fromStdString(format_db(last.level_db)));
    }

    void level_colours_and_conversions() {
        QCOMPARE(level_colour(69.9).name(), QString("#00cc00"));
        QCOMPARE(level_colour(70.0).name(), QString("#cccc00"));
        QCOMPARE(level_colour(85.0).name(), QString("#cc6600"));
        QCOMPARE(level_colour(100.0).name(), QString("#cc0000"));
        QCOMPARE(db_to_percent(-100.0), 0.0);
        QCOMPARE(db_to_percent(0.0), 100.0);
        QCOMPARE(db_to_percent(40.0), 150.0);
        QCOMPARE(level_to_db(0.6), 0.0);
        QCOMPARE(level_to_db(1e-30), -100.0);
        QCOMPARE(level_to_db(-1.0), -100.0);
    }

    void reset_peak() {
        NWRRecorderGUI window;
        for (int i = 0; i < 100; ++i) {
            window.update_vu_meter(0.9);
        }
        for (int i = 0; i < 30; ++i) {
            window.update_vu_meter(0.05);
        }
        shown(window);
        QVERIFY(window.vu_peak_label->text() != window.vu_level_label->text());
        window._reset_vu_peak();
        QCOMPARE(window.level_meter().peak_level(), 0.0);
        window.update_vu_meter(0.05);
        shown(window);
        QCOMPARE(window.vu_peak_label->text(), window.vu_level_label->text());
        QVERIFY(lines(window.log_text).last().endsWith("VU peak level reset"));
    }

    void issues_open_their_section_and_clear() {
        NWRRecorderGUI window;
        QVERIFY(!window.issues_section->expanded());
        QCOMPARE(window.issues_section->toggle_btn()->text(),
                 QString::fromUtf8("▶ Issues && Errors"));
        window.add_issue("Icecast", "connection refused");
        QCOMPARE(lines(window.issues_text).size(), 1);
        QVERIFY(window.issues_section->expanded());
        QCOMPARE(window.issues_section->toggle_btn()->text(),
                 QString::fromUtf8("▼ Issues && Errors"));
        QVERIFY(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] Icecast: connection refused$)")
                    .match(lines(window.issues_text).first())
                    .hasMatch());
        // A second issue leaves it open.
        window.add_issue("Discord", "HTTP 500");
        QCOMPARE(lines(window.issues_text).size(), 2);
        QVERIFY(window.issues_section->expanded());

        window._clear_issues();
        QVERIFY(window.issues_text->toPlainText().isEmpty());
        QVERIFY(window.issues_section->expanded());
        QVERIFY(lines(window.log_text).last().endsWith("] Issues log cleared"));
    }

    // A standing issue is one line, replaced as it changes, kept by "Clear
    // Issues" and gone once its message is empty.
    void standing_issue_is_one_line_updated_in_place() {
        NWRRecorderGUI window;
        QVERIFY(window.issues_section->standing->isHidden());
        window.show_standing_issue("uploads-waiting", "FTP/SFTP", "2 uploads waiting (a)");
        QVERIFY(window.issues_section->expanded());
        QVERIFY(!window.issues_section->standing->isHidden());
        window.show_standing_issue("uploads-waiting", "FTP/SFTP", "3 uploads waiting (b)");
        window.show_standing_issue("other", "Audio", "input stopped");
        QCOMPARE(window.issues_section->standing->text(),
                 QString("Audio: input stopped\nFTP/SFTP: 3 uploads waiting (b)"));
        QVERIFY2(window.issues_text->toPlainText().isEmpty(), "not in the history");
        window._clear_issues();
        QCOMPARE(window.issues_section->standing->text(),
                 QString("Audio: input stopped\nFTP/SFTP: 3 uploads waiting (b)"));
        window.show_standing_issue("uploads-waiting", "FTP/SFTP", "");
        window.show_standing_issue("other", "Audio", "");
        QVERIFY(window.issues_section->standing->isHidden());
    }

    void log_lines_carry_the_time_and_are_bounded() {
        NWRRecorderGUI window;
        window.log("Configuration saved");
        const QStringList first = lines(window.log_text);
        QCOMPARE(first.size(), 1);
        QVERIFY(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] Configuration saved$)")
                    .match(first.first())
                    .hasMatch());
        // An endless stream of lines keeps the newest 10,000.
        for (int i = 0; i < 10050; ++i) {
            window.append_log_line("line " + std::to_string(i));
        }
        QCOMPARE(window.log_text->document()->blockCount(), 10000);
        QVERIFY(window.log_text->document()->lastBlock().text().endsWith("line 10049"));
        QVERIFY(window.log_text->document()->firstBlock().text().endsWith("line 50"));
        for (int i = 0; i < 1005; ++i) {
            window.show_issue("Icecast", "again " + std::to_string(i));
        }
        QCOMPARE(window.issues_text->document()->blockCount(), 1000);
    }

    void icecast_indicator() {
        NWRRecorderGUI window;
        QCOMPARE(window.icecast_status_label->text(), QString("Not connected"));
        QVERIFY(window.icecast_connect_btn->isEnabled());
        QVERIFY(!window.icecast_disconnect_btn->isEnabled());
        window.update_icecast_status(true);
        QCOMPARE(window.icecast_status_label->text(), QString("Connected"));
        QVERIFY(!window.icecast_connect_btn->isEnabled());
        QVERIFY(window.icecast_disconnect_btn->isEnabled());
        window.update_icecast_status(false);
        QCOMPARE(window.icecast_status_label->text(), QString("Not connected"));
        QVERIFY(window.icecast_connect_btn->isEnabled());
        // Connect before any start.
        window._icecast_connect();
        QVERIFY(lines(window.log_text)
                    .last()
                    .endsWith("Icecast not initialized - start monitoring first"));
    }

    void window_frame() {
        NWRRecorderGUI window;
        QCOMPARE(window.windowTitle(), QString("Nimbuswatch"));
        QCOMPARE(window.size(), QSize(550, 800));
        QCOMPARE(window.minimumSize(), QSize(480, 650));
        QCOMPARE(window.status_text(), QString("Ready"));
        QVERIFY(!window.icecast_section->expanded());
        QVERIFY(window.vu_section->expanded());
        QVERIFY(window.log_section->expanded());
        // The icon beside the program serves when the working directory has none.
        QVERIFY(!window.windowIcon().isNull());
        // A broken icon file is skipped without a word.
        QDir().mkpath("assets");
        QFile broken("assets/icon.ico");
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not an icon");
        broken.close();
        NWRRecorderGUI second;
        QCOMPARE(second.windowTitle(), QString("Nimbuswatch"));
        QFile::remove("assets/icon.ico");
    }

    void posts_to_a_closed_window_are_dropped() {
        std::shared_ptr<WindowLink> link;
        {
            NWRRecorderGUI window;
            link = window.link();
            link->log("queued before the window goes");
        }
        QVERIFY(!link->attached());
        link->log("after");
        link->set_recording_state("eas", std::string("TOR"));
        link->add_issue("Icecast", "late");
        link->post([] { QFAIL("a post to a closed window ran"); });
        QCoreApplication::processEvents();
    }

    void wheel_scrolls_a_pane_or_the_section_area() {
        NWRRecorderGUI window;
        window.resize(480, 650);
        window.show();
        window.vu_section->toggle();
        if (!window.issues_section->expanded()) {
            window.issues_section->toggle();
        }
        QCoreApplication::processEvents();
        QScrollBar* bar = window.section_area->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), 0);
        auto wheel = [&](QWidget* target, int delta) {
            const QPointF pos(5, 5);
            QWheelEvent e(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(target, &e);
        };
        wheel(window.log_text->viewport(), -120);  // a notch toward the user: down
        const int one = bar->value();
        QVERIFY(one > 0);
        wheel(window.start_btn, -240);
        QCOMPARE(bar->value(), std::min(bar->maximum(), 3 * one));
        wheel(window.alert_bar, -119);  // below one notch: nothing
        QCOMPARE(bar->value(), std::min(bar->maximum(), 3 * one));
        wheel(window.vu_canvas, 120);
        QCOMPARE(bar->value(), std::min(bar->maximum(), 3 * one) - one);

        // A pane that can scroll takes the wheel first; at its end the
        // section area scrolls again.
        for (int i = 0; i < 200; ++i) {
            window.append_log_line("line " + std::to_string(i));
        }
        QCoreApplication::processEvents();
        QScrollBar* log_bar = window.log_text->verticalScrollBar();
        QCOMPARE(log_bar->value(), log_bar->maximum());  // the newest line in view
        const int section_before = bar->value();
        wheel(window.log_text->viewport(), 120);
        QVERIFY(log_bar->value() < log_bar->maximum());
        QCOMPARE(bar->value(), section_before);
        wheel(window.log_text->viewport(), -120);
        QCOMPARE(log_bar->value(), log_bar->maximum());
        QCOMPARE(bar->value(), section_before);
        wheel(window.log_text->viewport(), -120);  // the log is at its end
        QCOMPARE(bar->value(), std::min(bar->maximum(), section_before + one));
    }
};

QTEST_MAIN(StatusWidgetsTest)
#include "status_widgets_test.moc"
