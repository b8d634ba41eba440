// START / STOP / reload / save / close of the main window with real
// coordinators on an idle audio input, run by the window-mode start routine.

#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "gui/alert_bar.h"
#include "gui/nwr_recorder_gui.h"
#include "gui/window_mode.h"
#include "gui_test_support.h"
#include "support/temp_dir.h"

using namespace nimbuswatch;
using namespace nimbuswatch::gui;
using namespace std::chrono_literals;

namespace {

// A gate a build function waits at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;
    void wait() {
        std::unique_lock lock(m);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    bool wait_reached(std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [this] { return reached; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

class MonitoringControlTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<testing::PrivateDir> dir_;
    std::shared_ptr<testing::InputCounter> inputs_;
    std::shared_ptr<RecorderHolder> holder_;

    StartCallback starter(std::function<void()> before_build = {}) {
        auto holder = holder_;
        auto inputs = inputs_;
        return [holder, inputs, before_build](MonitorRun& run) {
            on_start(*holder, run, [&](MonitorRun& r) {
                if (before_build) {
                    before_build();
                }
                return std::make_shared<monitor::NWRRecorder>(r.settings(), &r.window(),
                                                              testing::idle_options(inputs));
            });
        };
    }

    static QStringList log_lines(NWRRecorderGUI& w) {
        QCoreApplication::processEvents();
        return w.log_text->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
    static bool logged(NWRRecorderGUI& w, const QString& text) {
        for (const QString& line : log_lines(w)) {
            if (line.endsWith("] " + text)) {
                return true;
            }
        }
        return false;
    }
    static void expect_stopped(NWRRecorderGUI& w, const char* status) {
        QVERIFY(!w.is_running());
        QVERIFY(w.start_btn->isEnabled());
        QVERIFY(!w.stop_btn->isEnabled());
        QCOMPARE(w.status_text(), QString(status));
        QCOMPARE(w.alert_bar->text(), QString::fromUtf8("● STOPPED"));
        QCOMPARE(w.status_dot_colour_name(), QString("#666666"));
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

    void start_and_stop_follow_the_state_table() {
        NWRRecorderGUI w(starter());
        expect_stopped(w, "Ready");
        w.start_btn->click();
        QVERIFY(w.is_running());
        QVERIFY(!w.start_btn->isEnabled());
        QVERIFY(w.stop_btn->isEnabled());
        QCOMPARE(w.status_text(), QString("Monitoring..."));
        QCOMPARE(w.alert_bar->text(), QString::fromUtf8("● IDLE - Monitoring"));
        QCOMPARE(w.status_dot_colour_name(), QString("#00cc00"));
        QTRY_VERIFY_WITH_TIMEOUT(w.recorder_instance() && w.recorder_instance()->running, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(inputs_->open.load(), 1, 10000);

        w._start_monitoring();
        QVERIFY(logged(w, "Monitoring is already running - ignoring duplicate start request"));

        auto recorder = w.recorder_instance();
        w.stop_btn->click();
        QVERIFY(!w.recorder_instance());
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_stopping(), 15000);
        expect_stopped(w, "Stopped");
        QVERIFY(!recorder->running);
        QCOMPARE(inputs_->open.load(), 0);
        QVERIFY(logged(w, "Starting Nimbuswatch..."));
        QVERIFY(logged(w, "Nimbuswatch stopped"));

        // A second start after a normal stop retires nothing.
        w.start_btn->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.recorder_instance() && w.recorder_instance()->running, 10000);
        QVERIFY(w.recorder_instance() != recorder);
        QVERIFY(!logged(w, "Waiting for previous instance to fully stop..."));
        w._stop_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_stopping(), 15000);
        QCOMPARE(inputs_->most.load(), 1);
    }

    void a_failing_start_returns_to_stopped() {
        NWRRecorderGUI w([](MonitorRun&) { throw std::runtime_error("no such device"); });
        w._start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_running(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(logged(w, "Error: no such device"), 5000);
        expect_stopped(w, "Stopped");
    }

    void stop_while_the_monitor_is_built_never_starts_it() {
        auto gate = std::make_shared<Gate>();
        NWRRecorderGUI w(starter([gate] { gate->wait(); }));
        w._start_monitoring();
        QVERIFY(gate->wait_reached(10s));
        w._stop_monitoring();
        QVERIFY(w.is_stopping());
        QVERIFY(!w.start_btn->isEnabled());
        gate->release();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_stopping(), 15000);
        expect_stopped(w, "Stopped");
        QCOMPARE(inputs_->opened.load(), 0);
        const auto last = holder_->current();
        QVERIFY(last && last->recorder());
        QVERIFY(!last->recorder()->running);
    }

    void quick_start_stop_start_keeps_one_monitor() {
        NWRRecorderGUI w(starter());
        for (int i = 0; i < 5; ++i) {
            w._start_monitoring();
            w._stop_monitoring();
            QTRY_VERIFY_WITH_TIMEOUT(!w.is_stopping(), 15000);
        }
        w._start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(w.recorder_instance() && w.recorder_instance()->running, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(inputs_->open.load(), 1, 10000);
        QCOMPARE(inputs_->most.load(), 1);
        w._stop_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_stopping(), 15000);
        QCOMPARE(inputs_->open.load(), 0);
    }

    void a_second_start_retires_a_monitor_still_running() {
        // Two windows on one holder: the second start finds the first
        // monitor running and stops it before building its own.
        NWRRecorderGUI first(starter());
        NWRRecorderGUI second(starter());
        first._start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(first.recorder_instance() && first.recorder_instance()->running,
                                 10000);
        auto old = first.recorder_instance();
        second._start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(second.recorder_instance() && second.recorder_instance()->running,
                                 10000);
        QVERIFY(!old->running);
        QVERIFY(logged(second, "Waiting for previous instance to fully stop..."));
        QCOMPARE(inputs_->most.load(), 1);
        second._stop_monitoring();
        first._stop_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!first.is_stopping() && !second.is_stopping(), 15000);
    }

    void the_run_works_on_its_own_settings() {
        NWRRecorderGUI w(starter());
        w._start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(w.recorder_instance() && w.recorder_instance()->running, 10000);
        auto recorder = w.recorder_instance();
        w.config().sample_rate = 48000;
        QCOMPARE(recorder->config.sample_rate, 22050);
        QVERIFY(&recorder->config != &w.config());
        w._stop_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_stopping(), 15000);
    }

    void closing_stops_the_monitor_first() {
        auto w = std::make_unique<NWRRecorderGUI>(starter());
        w->show();
        w->_start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(w->recorder_instance() && w->recorder_instance()->running, 10000);
        auto recorder = w->recorder_instance();
        QVERIFY(!w->close());  // waits for the monitor
        QVERIFY(w->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 15000);
        QVERIFY(!recorder->running);
        QCOMPARE(inputs_->open.load(), 0);
        w.reset();
    }

    void auto_start_runs_once() {
        config::Config c = testing::quiet_config(dir_->path());
        c.auto_start = true;
        config::save_config(c, "config.ini");
        NWRRecorderGUI w(starter());
        w.schedule_auto_start();
        QVERIFY(!w.is_running());
        QTRY_VERIFY_WITH_TIMEOUT(w.is_running(), 3000);
        w._start_monitoring();
        QVERIFY(logged(w, "Monitoring is already running - ignoring duplicate start request"));
        QTRY_VERIFY_WITH_TIMEOUT(w.recorder_instance() && w.recorder_instance()->running, 10000);
        w._stop_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_stopping(), 15000);
        QCOMPARE(inputs_->opened.load(), 1);
    }

    void reload_and_save() {
        NWRRecorderGUI w(starter());
        QStringList asked;
        QStringList told;
        bool answer = false;
        w.prompts.question = [&](QWidget*, const QString& title, const QString& text) {
            asked << title + "|" + text;
            return answer;
        };
        w.prompts.information = [&](QWidget*, const QString& title, const QString& text) {
            told << title + "|" + text;
        };
        w.prompts.error = [&](QWidget*, const QString& title, const QString& text) {
            told << title + "|" + text;
        };

        // Running, answered No: nothing changes.
        w._start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(w.recorder_instance() && w.recorder_instance()->running, 10000);
        w.config().station_name = "edited";
        w._reload_config();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first(), QString("Reload Config|Stop monitoring first to reload config?\n\n"
                                        "(Monitoring must be stopped to reload)"));
        QVERIFY(w.is_running());
        QCOMPARE(w.config().station_name, std::string("edited"));
        // Yes: stops and reads the file again.
        answer = true;
        w._reload_config();
        QVERIFY(!w.is_running());
        QCOMPARE(w.config().station_name, std::string());
        // The log says so; no box to click away.
        QVERIFY(told.isEmpty());
        QTRY_VERIFY(logged(w, "Configuration reloaded from disk"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_stopping(), 15000);

        // A deleted file comes back with the defaults.
        std::filesystem::remove("config.ini");
        w._reload_config();
        QVERIFY(std::filesystem::exists("config.ini"));
        QCOMPARE(w.config().output_dir, std::string("recordings"));

        // A file that does not parse keeps the record and says so.
        std::ofstream("config.ini") << "no section line\n";
        w._reload_config();
        QVERIFY(told.last().startsWith("Error|Failed to reload config: "));
        QCOMPARE(w.config().output_dir, std::string("recordings"));
        bool error_logged = false;
        for (const QString& line : log_lines(w)) {
            error_logged = error_logged || line.contains("] Error reloading config: ");
        }
        QVERIFY(error_logged);

        // SAVE writes the record; a save that cannot be written is logged.
        w.config().station_name = "KEC61";
        w._save_config();
        QVERIFY(logged(w, "Configuration saved"));
        QCOMPARE(config::load_config("config.ini").station_name, std::string("KEC61"));
        std::filesystem::remove("config.ini");
        std::filesystem::create_directory("config.ini");
        w._save_config();
        bool failed = false;
        for (const QString& line : log_lines(w)) {
            failed = failed || line.contains("] Failed to save config: ");
        }
        QVERIFY(failed);
    }

    // A value out of range in the file: the log and the issues say so at
    // load and at reload, the run's monitor gets it for its program log.
    void refused_settings_are_shown_and_reach_the_run() {
        std::string text = nimbuswatch::test::read_file("config.ini");
        const size_t at = text.find("smooth_frames = 9");
        text.replace(at, 17, "smooth_frames = 0");
        nimbuswatch::test::write_file("config.ini", text);
        const QString where = QString("config.ini, line %1")
                                  .arg(std::count(text.begin(), text.begin() + at, '\n') + 1);
        std::vector<std::string> handed_over;
        NWRRecorderGUI w(
            [&](MonitorRun& run) { handed_over = run.take_options().settings_problems; });
        QCOMPARE(w.config().tone_smooth_frames, 9);
        QCOMPARE(w.settings_problems().size(), std::size_t(1));
        QTRY_VERIFY(w.issues_text->toPlainText().contains(
            "Settings: " + where +
            ": [tone] smooth_frames = 0 is outside 1 to 20; the default 9 is used instead"));
        QVERIFY(w.issues_section->expanded());
        QTRY_VERIFY(w.log_text->toPlainText().contains("] Settings: " + where));
        w._start_monitoring();
        // The run returns at once; its end, posted to the window, shows
        // what it was given.
        QTRY_VERIFY(!w.is_running());
        QCOMPARE(handed_over, w.settings_problems());
        w._reload_config();
        QTRY_COMPARE(w.issues_text->toPlainText().count("smooth_frames = 0"), 2);
    }

    // Settings saved from the dialog while monitoring runs wait for the
    // next START, and the status line says so.
    void settings_saved_while_monitoring_wait_for_the_next_start() {
        NWRRecorderGUI w(starter());
        QStringList asked;
        w.prompts.question = [&](QWidget*, const QString& title, const QString&) {
            asked << title;
            return true;
        };
        w._settings_applied();
        QTRY_VERIFY(logged(w, "Configuration saved"));
        w._start_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(w.recorder_instance() && w.recorder_instance()->running, 10000);
        w._settings_applied();
        QCOMPARE(w.status_text(),
                 QString("Monitoring... - settings saved; they take effect at the next START"));
        QVERIFY(asked.isEmpty());  // no question: monitoring goes on
        QVERIFY(w.is_running());
        QTRY_VERIFY(logged(w, "Settings saved; they take effect at the next START"));
        w._stop_monitoring();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_stopping(), 15000);
        QCOMPARE(w.status_text(), QString("Stopped"));
    }
};

QTEST_MAIN(MonitoringControlTest)
#include "monitoring_control_test.moc"
