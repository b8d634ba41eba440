// Window mode of the real program: a real X server (Xvfb) gets the window,
// which auto-starts from "config.ini"; without a display the program says
// why and monitors in the console instead.

#include <QtTest>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "gui/window_mode.h"
#include "gui_test_support.h"
#include "support/child_process.h"
#include "support/nimbuswatch_program.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

using namespace nimbuswatch;
using namespace nimbuswatch::test;
using namespace std::chrono_literals;

namespace {

// Sets (or with nullptr removes) an environment variable until destroyed.
class EnvOverride {
  public:
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvOverride() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

bool wait_for_log(const std::filesystem::path& output_dir, const std::string& text,
                  std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (program_log(output_dir).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

class WindowModeTest : public QObject {
    Q_OBJECT

  private slots:
    void display_problem_names_the_reason() {
        EnvOverride platform("QT_QPA_PLATFORM", nullptr);
        EnvOverride wayland("WAYLAND_DISPLAY", nullptr);
        {
            EnvOverride display("DISPLAY", nullptr);
            const auto problem = gui::display_problem();
            QVERIFY(problem);
            QVERIFY(problem->find("no display") != std::string::npos);
        }
        {
            EnvOverride display("DISPLAY", ":4093");
            const auto problem = gui::display_problem();
            QVERIFY(problem);
            QCOMPARE(QString::fromStdString(*problem), QString("cannot open display :4093"));
        }
        {
            EnvOverride display("DISPLAY", nullptr);
            EnvOverride offscreen("QT_QPA_PLATFORM", "offscreen");
            QVERIFY(!gui::display_problem());
        }
    }

    void a_display_that_does_not_answer_falls_back_to_the_console() {
        TempDir dir;
        config::save_config(gui::testing::quiet_config(dir.path()), (dir.path() / "config.ini"));
        write_wav(dir.path() / "short.wav", sine(440, 0.2, 22050, 0.3), 22050);
        ChildOptions options = program_options(dir.path(), {"--input", "short.wav"});
        options.env.emplace_back("DISPLAY", ":4093");
        const RunResult result = run_program(nimbuswatch_binary(), options, 60s);
        QCOMPARE(result.status.signal, 0);
        QCOMPARE(result.status.exit_code, 0);
        QVERIFY2(result.out.starts_with("GUI not available: cannot open display :4093\n"
                                        "Running in command-line mode...\n"),
                 result.out.c_str());
    }

    // --input and --device reach the window's runs as they reach console
    // mode; a settings file with a value out of range is reported in the
    // run's program log and the monitor still starts.
    void the_command_line_input_serves_the_window() {
        const struct {
            std::vector<std::string> args;
            const char* logged;
        } cases[] = {
            {{"--input", "short.wav"}, "Audio input: file short.wav"},
            {{"--device", "5"}, "Using audio device: 5"},
        };
        for (const auto& c : cases) {
            TempDir dir;
            config::Config settings = gui::testing::quiet_config(dir.path());
            settings.auto_start = true;
            config::save_config(settings, dir.path() / "config.ini");
            std::string text = read_file(dir.path() / "config.ini");
            text.replace(text.find("pre_buffer = 10.0"), 17, "pre_buffer = -5");
            write_file(dir.path() / "config.ini", text);
            write_wav(dir.path() / "short.wav", sine(440, 0.3, 22050, 0.3), 22050);
            ChildOptions options = program_options(dir.path(), c.args);
            options.env.emplace_back("QT_QPA_PLATFORM", "offscreen");
            ChildProcess program(nimbuswatch_binary(), options);
            QVERIFY2(wait_for_log(dir.path() / "saved", c.logged, 30000ms), program.err().c_str());
            // The run ends by itself (the end of the file, or a device that
            // cannot be opened here) and the window stays.
            QVERIFY2(wait_for_log(dir.path() / "saved", "Nimbuswatch stopped", 30000ms),
                     program.err().c_str());
            const std::string log = program_log(dir.path() / "saved");
            QVERIFY2(log.find("[ERROR] NWRRecorder: config.ini, line ") != std::string::npos &&
                         log.find("[recording] pre_buffer = -5 is outside 0 to 600; the default "
                                  "10.0 is used instead") != std::string::npos,
                     log.c_str());
            QVERIFY(!program.wait(200ms));
            program.send_signal(SIGTERM);
            const auto status = program.wait(30000ms);
            QVERIFY(status);
            QVERIFY2(status->exit_code == 0, program.err().c_str());
        }
    }

    void the_window_opens_on_a_real_x_server_and_auto_starts() {
        const std::filesystem::path xvfb = find_program("Xvfb");
        if (xvfb.empty()) {
            QFAIL("Xvfb is not installed (scripts/install-deps.sh installs it)");
        }
        TempDir dir;
        ChildOptions x_options;
        x_options.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x900x24"};
        ChildProcess server(xvfb, x_options);
        QVERIFY(server.wait_for_output(ChildProcess::Stream::out, "\n", 20000ms));
        const std::string display = ":" + server.out().substr(0, server.out().find('\n'));

        // The window reads "config.ini" whatever --config says; auto-start
        // shows that it did (its output directory gets the program log).
        config::Config c = gui::testing::quiet_config(dir.path());
        c.auto_start = true;
        config::save_config(c, dir.path() / "config.ini");
        ChildOptions options = program_options(dir.path(), {"--config", "other.ini"});
        options.env.emplace_back("DISPLAY", display);
        if (const char* source = std::getenv("NIMBUSWATCH_TEST_SOURCE_DIR")) {
            options.env.emplace_back(
                "LSAN_OPTIONS", std::string("suppressions=") + source + "/tests/gui/lsan.supp");
        }
        const auto started = std::chrono::steady_clock::now();
        ChildProcess program(nimbuswatch_binary(), options);
        QVERIFY2(wait_for_log(dir.path() / "saved", "Nimbuswatch initialized", 30000ms),
                 program.err().c_str());
        const auto up = std::chrono::steady_clock::now() - started;
        qInfo("window up and monitor built after %lld ms",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(up).count()));
        QVERIFY(std::filesystem::exists(dir.path() / "other.ini"));
        QVERIFY(!program.wait(200ms));  // the window is still open
        program.send_signal(SIGTERM);
        const auto status = program.wait(30000ms);
        QVERIFY(status);
        QCOMPARE(status->signal, 0);
        QVERIFY2(status->exit_code == 0, program.err().c_str());
        // The monitor could not open the sound card here (no sound server):
        // the window reported it and went back to stopped.
        QVERIFY(program_log(dir.path() / "saved").find("Error in audio stream") !=
                std::string::npos);
        QVERIFY2(program.out().find("GUI not available") == std::string::npos,
                 program.out().c_str());
    }
};

QTEST_GUILESS_MAIN(WindowModeTest)
#include "window_mode_test.moc"
