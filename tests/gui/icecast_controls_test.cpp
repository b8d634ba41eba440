// The Icecast section's Connect and Disconnect, with real coordinators on an
// idle audio input, Debian's ffmpeg and a real Icecast server on loopback.

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <chrono>
#include <memory>
#include <string>

#include "gui/nwr_recorder_gui.h"
#include "gui/status_dot.h"
#include "gui/window_mode.h"
#include "gui_test_support.h"
#include "support/icecast_server.h"

using namespace nimbuswatch;
using namespace nimbuswatch::gui;
using namespace std::chrono_literals;

class IcecastControlsTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<testing::PrivateDir> dir_;
    std::shared_ptr<testing::InputCounter> inputs_;
    std::shared_ptr<RecorderHolder> holder_;

    StartCallback starter() {
        auto holder = holder_;
        auto inputs = inputs_;
        return [holder, inputs](MonitorRun& run) {
            on_start(*holder, run, [&](MonitorRun& r) {
                return std::make_shared<monitor::NWRRecorder>(r.settings(), &r.window(),
                                                              testing::idle_options(inputs));
            });
        };
    }

    static void stream_to(config::Config& c, const test::IcecastServer& server,
                          const std::string& password) {
        c.icecast_enabled = true;
        c.icecast_host = "127.0.0.1";
        c.icecast_port = server.port();
        c.icecast_mount = "gui";
        c.icecast_password = password;
    }

    static QStringList log_lines(NWRRecorderGUI& w) {
        QCoreApplication::processEvents();
        QStringList lines;
        for (const QString& line : w.log_text->toPlainText().split('\n', Qt::SkipEmptyParts)) {
            lines << line.mid(line.indexOf("] ") + 2);  // without the time stamp
        }
        return lines;
    }
    // The lines logged after the first `skip`.
    static QStringList lines_after(NWRRecorderGUI& w, qsizetype skip) {
        return log_lines(w).mid(skip);
    }

    void start_monitoring(NWRRecorderGUI& w) {
        w._start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(w.recorder_instance() && w.recorder_instance()->running, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(inputs_->open.load(), 1, 10000);
    }
    static void stop_monitoring(NWRRecorderGUI& w) {
        w._stop_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_stopping() && !w.icecast_busy(), 20000);
    }
    static void wait_idle(NWRRecorderGUI& w) {
        QTRY_VERIFY_WITH_TIMEOUT(!w.icecast_busy(), 20000);
        QCoreApplication::processEvents();
    }
    // While an action runs both buttons are disabled and the window goes on
    // handling events.
    static void expect_busy(NWRRecorderGUI& w) {
        QVERIFY(w.icecast_busy());
        QVERIFY(!w.icecast_connect_btn->isEnabled());
        QVERIFY(!w.icecast_disconnect_btn->isEnabled());
    }
    static void expect_indicator(NWRRecorderGUI& w, bool connected) {
        QCOMPARE(w.icecast_status_dot->colour(), QColor(connected ? "green" : "gray"));
        QCOMPARE(w.icecast_status_label->text(),
                 QString(connected ? "Connected" : "Not connected"));
        QCOMPARE(w.icecast_connect_btn->isEnabled(), !connected);
        QCOMPARE(w.icecast_disconnect_btn->isEnabled(), connected);
    }

  private slots:
    void init() {
        dir_ = std::make_unique<testing::PrivateDir>();
        config::save_config(testing::quiet_config(dir_->path()), "config.ini");
        inputs_ = std::make_shared<testing::InputCounter>();
        holder_ = std::make_shared<RecorderHolder>();
    }
    void cleanup() {
        holder_.reset();
        dir_.reset();
    }

    void without_a_monitor_connect_only_logs_and_disconnect_says_nothing() {
        NWRRecorderGUI w(starter());
        w.icecast_connect_btn->click();
        QVERIFY(!w.icecast_busy());
        QCOMPARE(log_lines(w), QStringList{"Icecast not initialized - start monitoring first"});
        expect_indicator(w, false);
        w._icecast_disconnect();
        QCOMPARE(log_lines(w).size(), 1);
    }

    void with_streaming_off_connect_reports_it_and_keeps_the_indicator() {
        NWRRecorderGUI w(starter());
        start_monitoring(w);
        const qsizetype before = log_lines(w).size();
        w.icecast_connect_btn->click();
        expect_busy(w);
        wait_idle(w);
        QCOMPARE(lines_after(w, before),
                 (QStringList{"Icecast not available - attempting to reinitialize...",
                              "Icecast not available - check settings"}));
        expect_indicator(w, false);
        QVERIFY(!w.recorder_instance()->icecast_streamer.load());
        // No streamer: Disconnect does nothing.
        w._icecast_disconnect();
        QVERIFY(!w.icecast_busy());
        QCOMPARE(log_lines(w).size(), before + 2);
        stop_monitoring(w);
    }

    void connect_and_disconnect_a_real_stream() {
        const std::string password = "s3cret:/pw";
        test::IcecastServer server(password);
        NWRRecorderGUI w(starter());
        start_monitoring(w);
        // Streaming switched on in the settings dialog while monitoring runs
        // (its reload answered No): Connect builds the streamer from these.
        stream_to(w.config(), server, password);

        qsizetype before = log_lines(w).size();
        w.icecast_connect_btn->click();
        expect_busy(w);
        wait_idle(w);
        QCOMPARE(lines_after(w, before),
                 (QStringList{"Icecast not available - attempting to reinitialize...",
                              "Attempting to connect to Icecast...",
                              QString::fromUtf8("✓ Connected to Icecast")}));
        expect_indicator(w, true);
        QVERIFY2(server.wait_source("/gui", true, 10s), server.log().c_str());
        const auto streamer = w.recorder_instance()->icecast_streamer.load();
        QVERIFY(streamer);

        before = log_lines(w).size();
        w.icecast_disconnect_btn->click();
        expect_busy(w);
        wait_idle(w);
        QCOMPARE(lines_after(w, before),
                 (QStringList{"Disconnecting from Icecast...", "Disconnected from Icecast"}));
        expect_indicator(w, false);
        QVERIFY(!streamer->has_process());
        QVERIFY2(server.wait_source("/gui", false, 10s), server.log().c_str());

        // The same streamer starts again on the next Connect.
        before = log_lines(w).size();
        w.icecast_connect_btn->click();
        wait_idle(w);
        QCOMPARE(lines_after(w, before),
                 (QStringList{"Attempting to connect to Icecast...",
                              QString::fromUtf8("✓ Connected to Icecast")}));
        expect_indicator(w, true);
        QCOMPARE(w.recorder_instance()->icecast_streamer.load(), streamer);
        QVERIFY2(server.wait_source("/gui", true, 10s), server.log().c_str());

        // STOP ends the stream, and the indicator follows the monitor's report.
        stop_monitoring(w);
        QTRY_VERIFY_WITH_TIMEOUT(w.icecast_status_label->text() == "Not connected", 5000);
        expect_indicator(w, false);
        QVERIFY(server.wait_source("/gui", false, 10s));
        QVERIFY(!w.log_text->toPlainText().contains(QString::fromStdString(password)));
    }

    void a_refused_stream_keeps_the_indicator_and_is_an_issue() {
        test::IcecastServer server("right");
        config::Config c = testing::quiet_config(dir_->path());
        stream_to(c, server, "wrong");
        config::save_config(c, "config.ini");
        NWRRecorderGUI w(starter());
        start_monitoring(w);  // its own start of the stream fails too
        QVERIFY(w.recorder_instance()->icecast_streamer.load());
        expect_indicator(w, false);

        const qsizetype before = log_lines(w).size();
        w.icecast_connect_btn->click();
        expect_busy(w);
        wait_idle(w);
        QCOMPARE(lines_after(w, before),
                 (QStringList{"Attempting to connect to Icecast...",
                              QString::fromUtf8("✗ Failed to connect - check logs for details")}));
        expect_indicator(w, false);
        QTRY_VERIFY_WITH_TIMEOUT(
            w.issues_text->toPlainText().contains(QString::fromStdString(
                "Icecast: CRITICAL: Cannot stream to 127.0.0.1:" + std::to_string(server.port()) +
                "/gui: authentication refused by the server")),
            5000);
        QVERIFY(!server.has_source("/gui"));
        stop_monitoring(w);
    }

    void stop_while_connecting_leaves_no_stream_behind() {
        test::IcecastServer server;
        NWRRecorderGUI w(starter());
        start_monitoring(w);
        stream_to(w.config(), server, server.source_password());
        const auto recorder = w.recorder_instance();
        w.icecast_connect_btn->click();
        expect_busy(w);
        stop_monitoring(w);
        expect_indicator(w, false);
        // Whatever the order of the two, the stream is not running once both
        // are done.
        if (const auto streamer = recorder->icecast_streamer.load()) {
            QVERIFY(!streamer->running());
            QVERIFY(!streamer->has_process());
        }
        // (The server drops a source that sends nothing only after 10 s.)
        QVERIFY(server.wait_source("/gui", false, 5s));
    }
};

QTEST_MAIN(IcecastControlsTest)
#include "icecast_controls_test.moc"
