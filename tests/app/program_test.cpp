// The real nimbuswatch program, run as a child process in a private
// working directory: exit statuses, settings-file errors, overrides, the
// device list.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/child_process.h"
#include "support/nimbuswatch_program.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace nimbuswatch::test {
namespace {

using namespace std::chrono_literals;

// Detectors off, so that these runs need neither samedec nor long input.
constexpr const char* kQuietSettings =
    "[output]\ndirectory = saved\n[eas]\nenabled = False\n[tone]\nenabled = False\n";

class ProgramTest : public ::testing::Test {
  protected:
    RunResult run(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
        return run_program(nimbuswatch_binary(), child_options(std::move(args)), timeout);
    }

    ChildOptions child_options(std::vector<std::string> args) {
        return program_options(dir_.path(), std::move(args));
    }

    TempDir dir_;
};

TEST_F(ProgramTest, ParserOutcomesEndWithTheirStatus) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;  // text the stream holds; "" means it stays empty
        const char* err;
    } cases[] = {
        {{"--help"}, 0, "Examples:", ""},
        {{"-h"}, 0, "Nimbuswatch - NOAA Weather Radio Monitoring Suite", ""},
        {{"--bogus"},
         2,
         "",
         "nimbuswatch: error: The following argument was not expected: --bogus"},
        {{"--nogui", "-d", "two"}, 2, "", "nimbuswatch: error: Could not convert: --device = two"},
        {{"--nogui", "-r", "22050.5"}, 2, "", "nimbuswatch: error: "},
    };
    const auto expect_stream = [](const std::string& stream, const char* text) {
        if (*text == '\0') {
            EXPECT_EQ(stream, "");
        } else {
            EXPECT_NE(stream.find(text), std::string::npos) << stream;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status.exit_code, c.status) << result.err;
        expect_stream(result.out, c.out);
        expect_stream(result.err, c.err);
        if (c.status != 0) {
            EXPECT_NE(result.err.find("Usage: nimbuswatch"), std::string::npos) << result.err;
        }
    }
    // Nothing was loaded or created by a run that ended in the parser.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.ini"));
}

TEST_F(ProgramTest, InvalidSettingsFileIsReportedAndLeftUntouched) {
    const struct {
        const char* text;
        const char* named;  // the message names the value or line
    } cases[] = {
        {"[audio]\nsample_rate = 22050.0\n", "22050.0"},
        {"[eas]\nenabled = y\n", "enabled"},
        {"[audio]\nchannels = 1\nchannels = 2\n", "channels"},
        {"this line is not a setting\n", "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(dir_ / "bad.ini", c.text);
        const auto before = std::filesystem::status(dir_ / "bad.ini").permissions();
        const RunResult result = run({"--nogui", "-c", "bad.ini"});
        EXPECT_EQ(result.status.exit_code, 1);
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        EXPECT_EQ(read_file(dir_ / "bad.ini"), c.text);
        EXPECT_EQ(std::filesystem::status(dir_ / "bad.ini").permissions(), before);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "saved"));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "recordings"));
    }
}

// Every file under `root` with its content, to compare before and after.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        files[entry.path().lexically_relative(root).string()] =
            entry.is_regular_file() ? read_file(entry.path()) : "(directory)";
    }
    return files;
}

// A listing changes nothing on disk: no settings file, no program log, no
// output directory, not even with a settings file that would be refused.
// There is no sound server and no sound card here: the list says so and
// what to check. A copy without samedec beside it lists as well.
TEST_F(ProgramTest, ListDevicesWinsAndLeavesTheWorkingDirectoryAsItWas) {
    const auto work = dir_ / "work";
    std::filesystem::create_directories(work);
    const auto lonely = dir_ / "lonely";
    std::filesystem::create_directories(lonely);
    std::filesystem::copy_file(nimbuswatch_binary(), lonely / "nimbuswatch");
    const struct {
        std::vector<std::string> args;
        const char* settings;  // config.ini in the working directory, or none
        std::filesystem::path program;
    } cases[] = {
        {{"--list-devices", "--nogui"}, nullptr, nimbuswatch_binary()},
        {{"-l", "-c", "fresh.ini", "-o", "elsewhere", "-r", "48000", "-d", "3"},
         nullptr,
         nimbuswatch_binary()},
        {{"-l", "--input", "-"}, "[audio]\nsample_rate = 22050.0\n", nimbuswatch_binary()},
        {{"--list-devices"}, kQuietSettings, lonely / "nimbuswatch"},
    };
    const std::string rule(60, '=');
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        if (c.settings != nullptr) {
            write_file(work / "config.ini", c.settings);
        }
        const auto before = snapshot(work);
        ChildOptions options = child_options(c.args);
        options.cwd = work;
        const RunResult result = run_program(c.program, options, 60s);
        EXPECT_EQ(result.status.exit_code, 0) << result.err;
        EXPECT_EQ(snapshot(work), before);
        EXPECT_TRUE(result.out.starts_with("\n" + rule + "\nAvailable Audio Input Devices\n" +
                                           rule +
                                           "\n  No audio input device was found. Check "
                                           "that the receiver's\n"))
            << result.out;
        EXPECT_NE(result.out.find("(rtl_fm ... | nimbuswatch --input - -r 22050)"),
                  std::string::npos)
            << result.out;
        EXPECT_TRUE(result.out.ends_with(rule + "\n\n")) << result.out;
        EXPECT_EQ(result.out.find("NIMBUSWATCH - Monitoring Active"), std::string::npos);
        EXPECT_EQ(result.err.find("[INFO]"), std::string::npos) << result.err;
    }
}

// With a sound server the list names its inputs and nothing else.
TEST_F(ProgramTest, ListDevicesNamesTheSoundServersInputs) {
    if (!pulse_available()) {
        GTEST_SKIP() << "PulseAudio is not installed";
    }
    PulseServer pulse(dir_ / "pulse");
    const auto work = dir_ / "work";
    std::filesystem::create_directories(work);
    ChildOptions options = child_options({"--list-devices"});
    options.cwd = work;
    for (const auto& entry : pulse.client_env()) {
        options.env.push_back(entry);
    }
    const RunResult result = run_program(nimbuswatch_binary(), options, 60s);
    EXPECT_EQ(result.status.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("(DEFAULT)\n      Channels: "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("No audio input device was found"), std::string::npos) << result.out;
    EXPECT_TRUE(std::filesystem::is_empty(work));
}

// No sound server is reachable from the test's directory: the error names
// the ways out.
TEST_F(ProgramTest, NoDefaultInputDeviceNamesTheNextStep) {
    write_file(dir_ / "config.ini", kQuietSettings);
    const RunResult result = run({"--nogui"});
    EXPECT_EQ(result.status.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("Error: No default audio input device is available. List the "
                              "inputs with --list-devices and choose one with -d/--device or "
                              "the device setting ([audio] device), or read a recording with "
                              "--input"),
              std::string::npos)
        << result.out;
}

TEST_F(ProgramTest, RatesTheMonitorCannotServeAreRefusedBeforeMonitoring) {
    const struct {
        std::vector<std::string> args;
        const char* settings;
    } cases[] = {
        {{"-r", "6000"}, ""},
        {{"-r", "192001"}, ""},
        {{"-r", "2000000000"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + c.settings);
        write_file(dir_ / "config.ini", std::string(kQuietSettings) + c.settings);
        std::vector<std::string> args = {"--nogui", "--input", "missing.wav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = run(args);
        EXPECT_EQ(result.status.exit_code, 1) << result.out << result.err;
        const std::string all = result.out + result.err;
        EXPECT_NE(all.find("use a rate from 8000 to 192000 Hz"), std::string::npos) << all;
        EXPECT_EQ(all.find("bad_alloc"), std::string::npos) << all;
        EXPECT_EQ(all.find("Starting Nimbuswatch"), std::string::npos) << all;
    }
    // The same rate from the settings file is an error of the file: the
    // default rate serves and monitoring starts.
    write_file(dir_ / "config.ini", std::string(kQuietSettings) + "[audio]\nsample_rate = 7999\n");
    const RunResult result = run({"--nogui", "--input", "missing.wav"});
    EXPECT_NE(result.err.find("[ERROR] config.ini, line "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(": [audio] sample_rate = 7999 is outside 8000 to 192000; the default "
                              "22050 is used instead"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Starting Nimbuswatch"), std::string::npos) << result.err;
}

// A samedec that cannot run (here one that refuses its command line at once)
// is reported once, as an error and an issue, and is not restarted per block.
TEST_F(ProgramTest, SamedecThatCannotRunIsReportedOnceAndRetriedRarely) {
    const auto install = dir_ / "install";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(nimbuswatch_binary(), install / "nimbuswatch");
    std::filesystem::copy_file(util::program_dir() / "fake_samedec", install / "samedec");
    for (const char* data :
         {"EASData.json", "fips_counties.json", "wfo_station_map.json", "version.txt"}) {
        std::filesystem::copy_file(util::program_dir() / data, install / data);
    }
    write_file(dir_ / "config.ini", "[output]\ndirectory = saved\n[tone]\nenabled = False\n");
    write_wav(dir_ / "quiet.wav", std::vector<float>(22050 * 3, 0.0f), 22050);
    ChildOptions options = child_options({"--nogui", "--input", "quiet.wav"});
    options.env.emplace_back("FAKE_SAMEDEC_REFUSE", "error: invalid value '96000' for '--rate'");
    options.env.emplace_back("FAKE_SAMEDEC_LOG", (dir_ / "starts.log").string());
    const RunResult result = run_program(install / "nimbuswatch", options, 60s);
    EXPECT_EQ(result.status.exit_code, 0) << result.out << result.err;
    const std::string error =
        "[ERROR] [EAS decoder] samedec ended right after it started (exit status 2): error: "
        "invalid value '96000' for '--rate'. SAME alerts are not decoded";
    std::size_t reported = 0;
    for (std::size_t at = result.err.find(error); at != std::string::npos;
         at = result.err.find(error, at + 1)) {
        ++reported;
    }
    EXPECT_EQ(reported, 1u) << result.err;
    EXPECT_EQ(result.out.find("Pipe error"), std::string::npos) << result.out;
    // Three seconds of audio: the start, after 1 s and after 3 s at most.
    const std::string starts = read_file(dir_ / "starts.log");
    EXPECT_LE(std::count(starts.begin(), starts.end(), '\n'), 3) << starts;
}

TEST_F(ProgramTest, OverridesReachTheCoordinator) {
    write_file(dir_ / "config.ini", kQuietSettings);
    write_wav(dir_ / "short.wav", sine(440, 0.2, 22050, 0.3), 22050);

    // -r 0, -o "" change nothing; with --input the start names the file,
    // not the device -d gives.
    RunResult result = run({"--nogui", "--input", "short.wav", "-r", "0", "-o", "", "-d", "0"});
    EXPECT_EQ(result.status.exit_code, 0) << result.out << result.err;
    std::string log = program_log(dir_ / "saved");
    EXPECT_NE(log.find("Sample rate: 22050 Hz"), std::string::npos) << log;
    EXPECT_NE(log.find("Audio input: file short.wav"), std::string::npos) << log;
    EXPECT_EQ(log.find("Using audio device"), std::string::npos) << log;

    // -o and -r replace the settings (a 22050 Hz file at 44100 Hz is refused).
    result = run({"--nogui", "--input", "short.wav", "-r", "44100", "-o", "other"});
    EXPECT_EQ(result.status.exit_code, 1);
    log = program_log(dir_ / "other");
    EXPECT_NE(log.find("Sample rate: 44100 Hz"), std::string::npos) << log;
    EXPECT_NE(result.out.find("Error: "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("44100 Hz"), std::string::npos) << result.out;
}

TEST_F(ProgramTest, DeviceThatDoesNotExistFailsWithStatus1) {
    write_file(dir_ / "config.ini", kQuietSettings);
    const RunResult result = run({"--nogui", "-d", "4096"});
    EXPECT_EQ(result.status.exit_code, 1);
    EXPECT_NE(result.out.find("Error: "), std::string::npos) << result.out;
    const std::string log = program_log(dir_ / "saved");
    EXPECT_NE(log.find("[ERROR] NWRRecorder: Error in audio stream: "), std::string::npos) << log;
    EXPECT_EQ(result.out.find("NIMBUSWATCH - Monitoring Active"), std::string::npos);
}

TEST_F(ProgramTest, DefaultModeFallsBackToTheConsoleWithoutAWindow) {
    write_file(dir_ / "config.ini", kQuietSettings);
    write_wav(dir_ / "short.wav", sine(440, 0.2, 22050, 0.3), 22050);
    const RunResult result = run({"--input", "short.wav"});
    EXPECT_EQ(result.status.exit_code, 0) << result.err;
    // Without a display (or without the window in this build) it says why
    // and monitors in the console.
    EXPECT_TRUE(result.out.starts_with("GUI not available: ")) << result.out;
    const auto first_line_end = result.out.find('\n');
    ASSERT_NE(first_line_end, std::string::npos);
    EXPECT_GT(first_line_end, std::string("GUI not available: ").size());
    EXPECT_EQ(result.out.substr(first_line_end + 1, 32), "Running in command-line mode...\n")
        << result.out;
    EXPECT_NE(result.out.find("NIMBUSWATCH - Monitoring Active"), std::string::npos);
}

TEST_F(ProgramTest, FailedConsoleOutputIsIgnored) {
    write_file(dir_ / "config.ini", kQuietSettings);
    write_wav(dir_ / "short.wav", sine(440, 0.2, 22050, 0.3), 22050);
    for (const auto mode : {ChildOptions::Output::dev_full, ChildOptions::Output::broken_pipe}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--input", "short.wav"},
              std::vector<std::string>{"--list-devices"}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            std::filesystem::remove_all(dir_ / "saved");
            ChildOptions options = child_options(args);
            options.stdout_mode = mode;
            const RunResult result = run_program(nimbuswatch_binary(), options, 60s);
            EXPECT_EQ(result.status.signal, 0);
            EXPECT_EQ(result.status.exit_code, 0) << result.err;
            if (args[0] == "--input") {
                EXPECT_NE(program_log(dir_ / "saved").find("Nimbuswatch initialized"),
                          std::string::npos);
            }
        }
    }
}

TEST_F(ProgramTest, CoordinatorThatCannotBeBuiltIsReportedWithStatus1) {
    write_file(dir_ / "config.ini", kQuietSettings);
    write_file(dir_ / "occupied", "a file where the output directory should go\n");
    const RunResult result = run({"--nogui", "-o", "occupied/out"});
    EXPECT_EQ(result.status.exit_code, 1);
    EXPECT_NE(result.err.find("occupied/out"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("NIMBUSWATCH - Monitoring Active"), std::string::npos);
}

}  // namespace
}  // namespace nimbuswatch::test
