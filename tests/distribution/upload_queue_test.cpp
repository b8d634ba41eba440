#include "distribution/upload_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace nimbuswatch::distribution {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const util::TimePoint kStart{std::chrono::seconds(1'700'000'000)};

UploadRetryPolicy policy() {
    UploadRetryPolicy p;
    p.retry_delay = 30s;
    p.retry_max_delay = 30min;
    p.max_age = std::chrono::hours(24 * 7);
    return p;
}

TEST(UploadQueue, DelayDoublesFromThirtySecondsToThirtyMinutes) {
    const UploadQueue queue({}, policy());
    const std::vector<std::pair<int, std::chrono::milliseconds>> cases = {
        {1, 30s}, {2, 60s}, {3, 120s}, {6, 960s}, {7, 1800s}, {8, 1800s}, {60, 1800s}};
    for (const auto& [failed, delay] : cases) {
        SCOPED_TRACE(failed);
        EXPECT_EQ(queue.delay_after(failed), delay);
    }
}

TEST(UploadQueue, ServerFailureHoldsEveryFileAndKeepsTheOrder) {
    UploadQueue queue({}, policy());
    queue.push("/out/a.wav", true, kStart);
    queue.push("/out/a.raw.txt", true, kStart);
    auto first = queue.take_due(kStart);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/out/a.wav");
    EXPECT_FALSE(queue.take_due(kStart)) << "one file at a time";
    std::string problem;
    EXPECT_EQ(queue.failed(first->id, "refused", true, kStart, problem),
              UploadQueue::Outcome::retry);
    // The raw log waits behind the dead server too, then the WAV goes first.
    EXPECT_FALSE(queue.take_due(kStart + 29s));
    EXPECT_EQ(queue.next_due(), kStart + 30s);
    auto again = queue.take_due(kStart + 30s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, "/out/a.wav");
    EXPECT_EQ(again->attempts, 1);
    queue.failed(again->id, "refused", true, kStart + 30s, problem);
    EXPECT_EQ(queue.next_due(), kStart + 90s);
    EXPECT_EQ(queue.retrying(), 1u);

    auto third = queue.take_due(kStart + 90s);
    ASSERT_TRUE(third);
    queue.done(third->id);
    auto raw = queue.take_due(kStart + 90s);
    ASSERT_TRUE(raw) << "a success releases the others at once";
    EXPECT_EQ(raw->path, "/out/a.raw.txt");
}

TEST(UploadQueue, FileFailureHoldsOnlyThatFile) {
    UploadQueue queue({}, policy());
    queue.push("/out/a.wav", false, kStart);
    queue.push("/out/b.wav", false, kStart);
    auto a = queue.take_due(kStart);
    std::string problem;
    queue.failed(a->id, "short on the server", false, kStart, problem);
    auto b = queue.take_due(kStart);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->path, "/out/b.wav");
}

TEST(UploadQueue, FileIsGivenUpOnlyWhenAnAttemptFailsPastTheMaximumAge) {
    UploadQueue queue({}, policy());
    queue.push("/out/old.wav", true, kStart);
    std::string problem;
    auto item = queue.take_due(kStart + std::chrono::hours(24 * 7) - 1s);
    EXPECT_EQ(
        queue.failed(item->id, "refused", true, kStart + std::chrono::hours(24 * 7) - 1s, problem),
        UploadQueue::Outcome::retry);
    item = queue.take_due(kStart + std::chrono::hours(24 * 8));
    ASSERT_TRUE(item);
    EXPECT_EQ(queue.failed(item->id, "refused", true, kStart + std::chrono::hours(24 * 8), problem),
              UploadQueue::Outcome::given_up);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(UploadQueue, JournalSurvivesARestartAndIsRemovedWhenEmpty) {
    test::TempDir dir;
    const auto journal = UploadQueue::journal_file(dir.path());
    {
        UploadQueue queue(journal, policy());
        EXPECT_EQ(queue.push((dir / "a.wav").string(), true, kStart), "");
        EXPECT_EQ(queue.push((dir / "./a.wav").string(), true, kStart), "") << "no duplicate";
        queue.push((dir / "b.wav").string(), false, kStart + 1s);
        auto a = queue.take_due(kStart);
        std::string problem;
        queue.failed(a->id, "SFTP upload error: refused \"quoted\"", true, kStart + 2s, problem);
        EXPECT_EQ(problem, "");
    }
    struct stat info {};
    ASSERT_EQ(::stat(journal.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(journal.string() + ".tmp"));
    EXPECT_EQ(UploadQueue::paths_in(journal),
              (std::vector<std::string>{(dir / "a.wav").string(), (dir / "b.wav").string()}));

    UploadQueue again(journal, policy());
    EXPECT_EQ(again.load(), "");
    const auto items = again.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, (dir / "a.wav").string());
    EXPECT_TRUE(items[0].delete_after);
    EXPECT_EQ(items[0].queued_at, kStart);
    EXPECT_EQ(items[0].attempts, 1);
    EXPECT_EQ(items[0].last_error, "SFTP upload error: refused \"quoted\"");
    EXPECT_FALSE(items[1].delete_after);
    EXPECT_TRUE(again.contains(dir.path() / "sub" / ".." / "b.wav"));
    EXPECT_FALSE(again.contains(dir / "c.wav"));
    // After a restart every file is due at once.
    auto first = again.take_due(kStart);
    ASSERT_TRUE(first);
    EXPECT_TRUE(again.contains(dir / "a.wav")) << "in flight still counts as queued";
    again.done(first->id);
    again.done(again.take_due(kStart)->id);
    EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST(UploadQueue, UnreadableJournalIsSetAsideAndNeverOverwritten) {
    test::TempDir dir;
    const auto journal = UploadQueue::journal_file(dir.path());
    const std::vector<std::string> bad = {
        "{\"version\": 1, \"files\": [", "[]", "{\"version\": 2, \"files\": []}",
        "{\"version\": 1, \"files\": [{\"delete_after\": true}]}",
        "{\"version\": 1, \"files\": [{\"path\": \"/a.wav\", \"queued\": \"yesterday\"}]}"};
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(bad[i]);
        test::write_file(journal, bad[i]);
        UploadQueue queue(journal, policy());
        const std::string problem = queue.load();
        EXPECT_THAT(problem, HasSubstr("could not be read"));
        EXPECT_EQ(queue.size(), 0u);
        const std::string aside =
            journal.string() + ".bad" + (i == 0 ? std::string() : std::to_string(i + 1));
        EXPECT_THAT(problem, HasSubstr(std::filesystem::path(aside).filename().string()));
        EXPECT_EQ(test::read_file(aside), bad[i]);
        EXPECT_FALSE(std::filesystem::exists(journal));
    }
}

TEST(UploadQueue, SaveProblemIsReportedAndTheQueueGoesOn) {
    test::TempDir dir;
    UploadQueue queue(dir / "missing-folder" / UploadQueue::kJournalName, policy());
    EXPECT_THAT(queue.push("/out/a.wav", false, kStart), HasSubstr("Cannot save the upload queue"));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.take_due(kStart));
}

}  // namespace
}  // namespace nimbuswatch::distribution
