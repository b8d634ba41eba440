#include "recording/recording_retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace nimbuswatch::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

constexpr util::Seconds kDay{86400.0};

// The log lines, with a wait for one to arrive from the retention's thread.
struct LogLines {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;

    RecordingRetention::Log sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
            cv.notify_all();
        };
    }
    bool wait_for(const std::string& text) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 60s, [&] {
            for (const std::string& line : lines) {
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    std::size_t count(const std::string& text) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const std::string& line : lines) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

class RetentionTest : public ::testing::Test {
  protected:
    // A file of `bytes` bytes last written `age` before the clock's now.
    fs::path make(const std::string& name, util::Seconds age, std::size_t bytes = 100) {
        const fs::path path = dir.path() / name;
        fs::create_directories(path.parent_path());
        test::write_file(path, std::string(bytes, 'x'));
        const auto when = std::chrono::time_point_cast<util::TimePoint::duration>(
            clock.now() - std::chrono::duration_cast<util::TimePoint::duration>(age));
        fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
        return path;
    }
    std::set<std::string> remaining() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.is_regular_file()) {
                names.insert(fs::relative(entry.path(), dir.path()).string());
            }
        }
        return names;
    }
    std::set<std::string> names(const std::vector<fs::path>& paths) const {
        std::set<std::string> out;
        for (const fs::path& p : paths) {
            out.insert(p.filename().string());
        }
        return out;
    }

    TempDir dir;
    util::ManualClock clock;
    LogLines log;
};

TEST_F(RetentionTest, AgeLimitDeletesOnlyOldRecordingsAndLogsEach) {
    make("EAS_TOR_20261001_120000.wav", 40 * kDay);
    make("EAS_TOR_20261001_120000.raw.txt", 40 * kDay);
    make("TONE_1050Hz_20261030_080000.wav", 31 * kDay);
    make("EAS_RWT_20261201_120000.wav", 20 * kDay);
    make("logs/EAS_TOR_20261001_120000.txt", 40 * kDay);      // alert logs stay
    make("logs/nimbuswatch_20261001.log", 40 * kDay);         // so does the program log
    make("notes.wav", 40 * kDay);                             // not one of ours
    make("archive/EAS_SVR_20250101_000000.wav", 400 * kDay);  // not in the directory itself

    RecordingRetention retention(dir.path(), {30.0, 0.0}, clock, log.sink());
    EXPECT_EQ(names(retention.sweep()), (std::set<std::string>{"EAS_TOR_20261001_120000.wav",
                                                               "EAS_TOR_20261001_120000.raw.txt",
                                                               "TONE_1050Hz_20261030_080000.wav"}));
    EXPECT_EQ(remaining(), (std::set<std::string>{"EAS_RWT_20261201_120000.wav",
                                                  "logs/EAS_TOR_20261001_120000.txt",
                                                  "logs/nimbuswatch_20261001.log", "notes.wav",
                                                  "archive/EAS_SVR_20250101_000000.wav"}));
    EXPECT_EQ(log.count("[Retention] Deleted "), 3u);
    EXPECT_EQ(log.count("40.0 days old, the limit is 30 days"), 2u);
    EXPECT_TRUE(retention.sweep().empty());
}

// The size counts every file under the output directory; deletions take the
// oldest recordings first and stop as soon as the total is within the limit.
TEST_F(RetentionTest, SizeLimitDeletesOldestFirstUntilUnder) {
    const struct {
        double limit_bytes;
        std::set<std::string> deleted;
    } cases[] = {
        {10'000, {}},
        {4'500, {}},
        {4'499, {"EAS_A.wav"}},
        {2'500, {"EAS_A.wav", "EAS_B.wav"}},
        {600, {"EAS_A.wav", "EAS_B.wav", "TONE_C.wav", "EAS_D.raw.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit_bytes);
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            fs::remove_all(entry.path());
        }
        make("TONE_C.wav", 3 * kDay, 1000);
        make("EAS_A.wav", 5 * kDay, 1000);
        make("EAS_D.raw.txt", 2 * kDay, 1000);
        make("EAS_B.wav", 4 * kDay, 1000);
        make("logs/nimbuswatch_20261220.log", 9 * kDay, 500);
        RecordingRetention retention(dir.path(), {0.0, c.limit_bytes / 1e9}, clock, log.sink());
        EXPECT_EQ(names(retention.sweep()), c.deleted);
    }
}

TEST_F(RetentionTest, NeverDeletesAFileTheKeepQueryHoldsOrOneJustWritten) {
    const fs::path waiting = make("EAS_A.wav", 50 * kDay, 1000);
    make("EAS_B.wav", 40 * kDay, 1000);
    make("EAS_C.wav", std::chrono::duration_cast<util::Seconds>(5min), 1000);  // just closed
    std::vector<fs::path> asked;
    RecordingRetention retention(dir.path(), {30.0, 1500 / 1e9}, clock, log.sink(),
                                 [&](const fs::path& path) {
                                     asked.push_back(path);
                                     return path == waiting;
                                 });
    EXPECT_EQ(names(retention.sweep()), (std::set<std::string>{"EAS_B.wav"}));
    EXPECT_EQ(remaining(), (std::set<std::string>{"EAS_A.wav", "EAS_C.wav"}));
    EXPECT_EQ(asked.size(), 2u);  // A and B; C is within the grace period
    EXPECT_TRUE(log.wait_for("more than the limit of 1.5e-06 GB; 2 recording file(s) are kept"));

    // Once the upload is done the query lets it go.
    RecordingRetention after_upload(dir.path(), {30.0, 0.0}, clock, log.sink(),
                                    [](const fs::path&) { return false; });
    EXPECT_EQ(names(after_upload.sweep()), (std::set<std::string>{"EAS_A.wav"}));
}

TEST_F(RetentionTest, OffByDefaultDeletesNothingAndStartsNoThread) {
    make("EAS_A.wav", 3650 * kDay, 1'000'000);
    RecordingRetention retention(dir.path(), RetentionLimits{}, clock, log.sink());
    retention.start();
    EXPECT_EQ(clock.waiters(), 0);
    EXPECT_TRUE(retention.sweep().empty());
    EXPECT_EQ(remaining(), (std::set<std::string>{"EAS_A.wav"}));
}

TEST_F(RetentionTest, RunsAtStartAndThenOnceAnHourOnItsOwnThread) {
    make("EAS_A.wav", 40 * kDay);
    RecordingRetention retention(dir.path(), {30.0, 0.0}, clock, log.sink());
    retention.start();
    ASSERT_TRUE(log.wait_for("Deleted " + (dir.path() / "EAS_A.wav").string()));
    while (clock.waiters() != 1) {
        std::this_thread::yield();  // the thread goes back to its hour's wait
    }

    // Old enough at once, but the next sweep comes only an hour after the last.
    make("EAS_B.wav", 40 * kDay);
    clock.advance(std::chrono::duration_cast<util::Seconds>(59min));
    EXPECT_TRUE(fs::exists(dir.path() / "EAS_B.wav"));
    clock.advance(std::chrono::duration_cast<util::Seconds>(1min));
    ASSERT_TRUE(log.wait_for("Deleted " + (dir.path() / "EAS_B.wav").string()));
    retention.stop();
    EXPECT_EQ(clock.waiters(), 0);
}

}  // namespace
}  // namespace nimbuswatch::recording
