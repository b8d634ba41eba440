// Commands run for alerts: real children started through the project's
// process layer, fed and watched by CommandRun / CommandOutput.

#include "monitor/command_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/command_output.h"
#include "monitor_fakes.h"
#include "recording/audio_recorder.h"
#include "support/temp_dir.h"

namespace nimbuswatch::monitor {
namespace {

using namespace std::chrono_literals;

// What a run reports, collected from its thread.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> issues;
    routing::RoutingLog log() {
        return [this](routing::LogLevel, const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::function<void(const std::string&)> issue() {
        return [this](const std::string& message) {
            std::lock_guard lock(mutex);
            issues.push_back(message);
        };
    }
    std::vector<std::string> all_lines() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::vector<std::string> all_issues() {
        std::lock_guard lock(mutex);
        return issues;
    }
};

class CommandRunTest : public ::testing::Test {
  protected:
    CommandRun::Options options(const std::string& script, bool with_audio = true) {
        CommandRun::Options o;
        o.argv = {"/bin/sh", "-c", script};
        o.environment = {"PATH=/usr/bin:/bin", "OUT=" + (dir / "out").string()};
        o.with_audio = with_audio;
        o.name = "sh";
        o.subject = "alert EAS_TOR_1";
        o.clock = &clock;
        o.log = reports.log();
        o.issue = reports.issue();
        return o;
    }
    test::TempDir dir;
    util::ManualClock clock;
    Reports reports;
};

TEST_F(CommandRunTest, StandardInputCarriesTheFedAudioThenEndOfFile) {
    CommandRun run(options("cat > \"$OUT\"; echo got it"));
    std::vector<std::int16_t> expected;
    for (int b = 0; b < 40; ++b) {
        std::vector<float> block(1024);
        for (std::size_t i = 0; i < block.size(); ++i) {
            // Out-of-range values too: clipped as the recording clips them.
            block[i] =
                static_cast<float>(std::sin(0.01 * static_cast<double>(b * 1024 + i))) * 1.2f;
            expected.push_back(recording::AudioRecorder::to_pcm16(block[i]));
        }
        run.feed(block);
    }
    run.end_input();
    ASSERT_TRUE(run.wait_finished(30s));
    const std::string bytes = test::read_file(dir / "out");
    ASSERT_EQ(bytes.size(), expected.size() * 2);
    EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), bytes.size()), 0);
    EXPECT_EQ(run.dropped_samples(), 0u);
    const auto lines = reports.all_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[sh] got it"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Command sh for alert EAS_TOR_1 ended (exit status 0)"),
              lines.end());
    EXPECT_TRUE(reports.all_issues().empty());
}

TEST_F(CommandRunTest, HowACommandEndsIsReported) {
    const struct {
        const char* script;
        std::string issue;  // empty: none
        std::string line;   // a line the log holds
    } cases[] = {
        {"echo out; echo err >&2; exit 0", "", "[sh] err"},
        {"exit 3", "Command sh for alert EAS_TOR_1 exited with status 3", ""},
        {"kill -9 $$", "Command sh for alert EAS_TOR_1 was ended by signal 9 (Killed)", ""},
        // Closing its input early is the child's choice, not a failure.
        {"exec 0<&-; sleep 0.2; echo done", "", "[sh] done"},
        {"printf 'no newline at the end'", "", "[sh] no newline at the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Reports r;
        CommandRun::Options o = options(c.script);
        o.log = r.log();
        o.issue = r.issue();
        CommandRun run(std::move(o));
        run.feed(std::vector<float>(4096, 0.1f));
        run.end_input();
        ASSERT_TRUE(run.wait_finished(30s));
        const auto issues = r.all_issues();
        if (c.issue.empty()) {
            EXPECT_TRUE(issues.empty()) << issues.front();
        } else {
            EXPECT_EQ(issues, std::vector<std::string>{c.issue});
        }
        if (!c.line.empty()) {
            const auto lines = r.all_lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
        }
    }
}

// A child that reads nothing fills its pipe and then the queue: the feed
// goes on at once and counts what it drops.
TEST_F(CommandRunTest, AChildThatDoesNotReadLosesAudioNotTheFeeder) {
    CommandRun::Options o = options("sleep 30");
    o.queue_samples = 10 * 1024;
    CommandRun run(std::move(o));
    const std::vector<float> block(1024, 0.5f);
    for (int i = 0; i < 200; ++i) {  // 400 kB, more than pipe and queue hold
        run.feed(block);
    }
    ASSERT_TRUE(testing::eventually([&] { return run.dropped_samples() > 0; }));
    run.stop(0ms);
    ASSERT_TRUE(run.wait_finished(30s));
    const auto lines = reports.all_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("did not read its input in time") != std::string::npos;
    }));
}

TEST_F(CommandRunTest, AChildStillRunningLongAfterItsInputEndedIsTerminated) {
    CommandRun run(
        options("exec 0<&-; trap 'echo bye; exit 0' TERM; while :; do sleep 0.05; done"));
    run.end_input();
    ASSERT_TRUE(testing::eventually([&] { return run.input_closed(); }));
    // Nine minutes later it may still run.
    clock.advance(9min);
    EXPECT_FALSE(run.wait_finished(200ms));
    clock.advance(1min);
    ASSERT_TRUE(run.wait_finished(30s));
    EXPECT_EQ(reports.all_issues(),
              std::vector<std::string>{"Command sh for alert EAS_TOR_1 was still running 10 min "
                                       "after its input ended: terminated"});
}

TEST_F(CommandRunTest, StopEndsAChildThatIgnoresTermByKillingIt) {
    CommandRun::Options o = options("trap '' TERM; while :; do sleep 0.05; done");
    o.kill_after = 100ms;
    CommandRun run(std::move(o));
    run.stop(0ms);
    ASSERT_TRUE(run.wait_finished(30s));
    EXPECT_EQ(reports.all_issues(),
              std::vector<std::string>{"Command sh for alert EAS_TOR_1 was still running when "
                                       "monitoring stopped: terminated"});
}

TEST_F(CommandRunTest, CommandsThatCannotBeFoundOrStartedAreIssues) {
    const std::filesystem::path not_executable = dir / "script.sh";
    test::write_file(not_executable, "#!/bin/sh\n");
    const struct {
        std::string line;
        std::string issue;
    } cases[] = {
        {"/nonexistent/alert.sh",
         "Command [commands] on_alert is not used: '/nonexistent/alert.sh' "
         "is not a program that can be started"},
        {not_executable.string() + " --x", "Command [commands] on_alert is not used: '" +
                                               not_executable.string() +
                                               "' is not a program that can be started"},
        {"/bin/echo 'open", "Command [commands] on_alert is not used: it has an unterminated '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Reports r;
        CommandOutput::Options o;
        o.on_alert = c.line;
        o.log = r.log();
        o.issue = r.issue();
        CommandOutput output(std::move(o));
        EXPECT_FALSE(output.has_commands());
        EXPECT_EQ(r.all_issues(), std::vector<std::string>{c.issue});
    }
}

// The next alert's command starts while an earlier one still hangs; stop
// ends them all within its bound.
TEST_F(CommandRunTest, AHungCommandDoesNotHoldUpTheNextAlert) {
    CommandOutput::Options o;
    o.on_alert = "/bin/sh -c 'echo \"$SAMEDEC_EVT\" >> \"$OUT\"; exec 0<&-; sleep 600'";
    o.clock = &clock;
    o.log = reports.log();
    o.issue = reports.issue();
    o.inherited_environment = std::vector<std::string>{"OUT=" + (dir / "out").string()};
    CommandOutput output(std::move(o));
    for (const char* code : {"TOR", "SVR", "FFW"}) {
        routing::Alert a;
        a.name = std::string("EAS_") + code;
        a.sample_rate_hz = 22050;
        a.header.event_code = code;
        output.on_alert_started(a);
        output.on_alert_audio(std::vector<float>(1024, 0.1f));
        output.on_alert_ended(a, routing::AlertEnd::end_of_message);
    }
    // Three children running at once: in any order.
    ASSERT_TRUE(testing::eventually([&] {
        auto lines = testing::lines_of(test::read_file(dir / "out"));
        std::sort(lines.begin(), lines.end());
        return lines == std::vector<std::string>{"FFW", "SVR", "TOR"};
    }));
    EXPECT_EQ(output.running(), 3u);
    output.stop();
    EXPECT_EQ(output.running(), 0u);
    EXPECT_EQ(reports.all_issues().size(), 3u);  // each terminated at the stop
}

}  // namespace
}  // namespace nimbuswatch::monitor
