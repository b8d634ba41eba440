#include "monitor/program_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "monitor_fakes.h"
#include "support/temp_dir.h"

namespace nimbuswatch::monitor {
namespace {

using testing::lines_of;

class ProgramLogTest : public ::testing::Test {
  protected:
    ProgramLogTest() {
        setenv("TZ", "UTC", 1);
        tzset();
        console = std::tmpfile();
    }
    ~ProgramLogTest() override {
        ProgramLog::instance().replace_outputs(util::SystemClock::instance(), {});
        std::fclose(console);
    }
    std::string console_text() { return testing::read_stream(console); }

    test::TempDir dir;
    // 2024-03-01 14:05:09.412 UTC
    util::ManualClock clock{util::TimePoint(std::chrono::milliseconds(1709301909412))};
    std::FILE* console = nullptr;
};

TEST_F(ProgramLogTest, LineLayouts) {
    struct Case {
        std::string station;
        LogLevel level;
        std::string console_line;
        std::string file_line;
    };
    const std::vector<Case> cases = {
        {"", LogLevel::Info, "14:05:09 [INFO] Sample rate: 22050 Hz\n",
         "2024-03-01 14:05:09,412 [INFO] NWRRecorder: Sample rate: 22050 Hz\n"},
        {"KXYZ", LogLevel::Info, "14:05:09 [INFO] [KXYZ] Sample rate: 22050 Hz\n",
         "2024-03-01 14:05:09,412 [INFO] [KXYZ] NWRRecorder: Sample rate: 22050 Hz\n"},
        {"KXYZ", LogLevel::Warning, "14:05:09 [WARNING] [KXYZ] Sample rate: 22050 Hz\n",
         "2024-03-01 14:05:09,412 [WARNING] [KXYZ] NWRRecorder: Sample rate: 22050 Hz\n"},
        {"", LogLevel::Error, "14:05:09 [ERROR] Sample rate: 22050 Hz\n",
         "2024-03-01 14:05:09,412 [ERROR] NWRRecorder: Sample rate: 22050 Hz\n"},
        {"", LogLevel::Debug, "14:05:09 [DEBUG] Sample rate: 22050 Hz\n",
         "2024-03-01 14:05:09,412 [DEBUG] NWRRecorder: Sample rate: 22050 Hz\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.station + " " + level_name(c.level));
        const std::string prefix = station_prefix(c.station);
        EXPECT_EQ(ConsoleLogOutput::format(clock.now(), c.level, prefix, "Sample rate: 22050 Hz"),
                  c.console_line);
        EXPECT_EQ(FileLogOutput::format(clock.now(), c.level, prefix, "Sample rate: 22050 Hz"),
                  c.file_line);
    }
}

TEST_F(ProgramLogTest, ConsoleTakesInfoAndAboveFileTakesEverything) {
    setup_program_log(dir.path(), "KXYZ", clock, console);
    auto& log = ProgramLog::instance();
    log.debug("quiet detail");
    log.info("Nimbuswatch initialized");
    log.warning("careful");
    log.error("[Discord] Webhook error: boom");

    EXPECT_EQ(console_text(),
              "14:05:09 [INFO] [KXYZ] Nimbuswatch initialized\n"
              "14:05:09 [WARNING] [KXYZ] careful\n"
              "14:05:09 [ERROR] [KXYZ] [Discord] Webhook error: boom\n");
    const auto path = dir.path() / "logs" / "nimbuswatch_20240301.log";
    EXPECT_EQ(program_log_path(dir.path(), clock.now()), path);
    EXPECT_EQ(lines_of(test::read_file(path)),
              (std::vector<std::string>{
                  "2024-03-01 14:05:09,412 [DEBUG] [KXYZ] NWRRecorder: quiet detail",
                  "2024-03-01 14:05:09,412 [INFO] [KXYZ] NWRRecorder: Nimbuswatch initialized",
                  "2024-03-01 14:05:09,412 [WARNING] [KXYZ] NWRRecorder: careful",
                  "2024-03-01 14:05:09,412 [ERROR] [KXYZ] NWRRecorder: [Discord] Webhook error: "
                  "boom",
              }));
}

TEST_F(ProgramLogTest, FileIsAppendedAndKeepsItsDateAcrossMidnight) {
    const auto path = dir.path() / "logs" / "nimbuswatch_20240301.log";
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, "earlier line\n");
    setup_program_log(dir.path(), "", clock, console);
    clock.advance(std::chrono::hours(12));  // the next day
    ProgramLog::instance().info("after midnight");
    const auto lines = lines_of(test::read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(lines[1], "2024-03-02 02:05:09,412 [INFO] NWRRecorder: after midnight");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs" / "nimbuswatch_20240302.log"));
}

TEST_F(ProgramLogTest, NewSetupReplacesThePreviousOutputs) {
    test::TempDir second;
    std::FILE* second_console = std::tmpfile();
    setup_program_log(dir.path(), "", clock, console);
    ProgramLog::instance().info("first run");
    setup_program_log(second.path(), "", clock, second_console);
    ProgramLog::instance().info("second run");

    const auto first_file = test::read_file(program_log_path(dir.path(), clock.now()));
    const auto second_file = test::read_file(program_log_path(second.path(), clock.now()));
    EXPECT_NE(first_file.find("first run"), std::string::npos);
    EXPECT_EQ(first_file.find("second run"), std::string::npos);
    EXPECT_EQ(second_file.find("first run"), std::string::npos);
    EXPECT_NE(second_file.find("second run"), std::string::npos);
    EXPECT_EQ(console_text(), "14:05:09 [INFO] first run\n");
    EXPECT_EQ(testing::read_stream(second_console), "14:05:09 [INFO] second run\n");
    ProgramLog::instance().replace_outputs(clock, {});
    std::fclose(second_console);
}

TEST_F(ProgramLogTest, UncreatableDirectoryFailsAndKeepsTheOldOutputs) {
    setup_program_log(dir.path(), "", clock, console);
    const auto blocker = dir.path() / "not_a_dir";
    test::write_file(blocker, "a file");
    try {
        setup_program_log(blocker / "out", "", clock, console);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find((blocker / "out" / "logs").string()),
                  std::string::npos)
            << e.what();
    }
    ProgramLog::instance().info("still logging");
    EXPECT_NE(test::read_file(program_log_path(dir.path(), clock.now())).find("still logging"),
              std::string::npos);
}

TEST_F(ProgramLogTest, ConcurrentWritersNeverInterleave) {
    setup_program_log(dir.path(), "KXYZ", clock, console);
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    ProgramLog::instance().info(
                        fmt::format("writer {} line {} {}", t, i, std::string(100, 'x')));
                }
            });
        }
    }
    const std::regex line_pattern(
        R"(2024-03-01 14:05:09,412 \[INFO\] \[KXYZ\] NWRRecorder: writer \d line \d+ x{100})");
    const auto lines = lines_of(test::read_file(program_log_path(dir.path(), clock.now())));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, line_pattern)) << line;
    }
}

}  // namespace
}  // namespace nimbuswatch::monitor
