// The history of an output directory read back from its alert logs: order,
// fields, repeats, missing recordings, the limit.

#include <gtest/gtest.h>

#include "distribution/discord_webhook_sender.h"
#include "monitor/alert_history.h"
#include "monitor_fakes.h"
#include "support/alert_record_files.h"

namespace nimbuswatch::monitor {
namespace {

using test::local_time_point;
using test::write_alert_files;

TEST(AlertHistory, ReadsTheLogsNewestFirstWithTheirFieldsAndRepeats) {
    test::TempDir dir;
    const auto tor = testing::make_header("TOR");
    const auto svr = testing::make_header("SVR");
    const std::string first =
        write_alert_files(dir.path(), local_time_point(2024, 5, 1, 9, 0, 0), tor, 45.0);
    const std::string tone =
        write_alert_files(dir.path(), local_time_point(2024, 5, 1, 9, 30, 0), std::nullopt, 2.5);
    const std::string severe = write_alert_files(dir.path(), local_time_point(2024, 5, 2, 14, 5, 9),
                                                 svr, std::nullopt);  // uploaded away
    const std::string again = write_alert_files(
        dir.path(), local_time_point(2024, 5, 3, 23, 59, 59), tor, 61.0);  // the same header
    // Not alert logs: skipped.
    test::write_file(dir.path() / "logs" / "nimbuswatch_20240503.log", "not an alert\n");
    test::write_file(dir.path() / "logs" / "EAS_XXX_20240504_000000.txt", "garbage\n");

    const std::vector<AlertHistoryEntry> h = read_alert_history(dir.path());
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].name, again);
    EXPECT_EQ(h[1].name, severe);
    EXPECT_EQ(h[2].name, tone);
    EXPECT_EQ(h[3].name, first);

    EXPECT_EQ(h[0].local_time, "2024-05-03 23:59:59");
    EXPECT_EQ(h[0].event_name, "Tornado Warning");
    EXPECT_EQ(h[0].places, (std::vector<std::string>{distribution::fips_to_county("029077"),
                                                     distribution::fips_to_county("029043")}));
    EXPECT_NE(h[0].places[0], "029077");  // a county name, not the code
    EXPECT_EQ(h[0].wav_path, dir.path() / (again + ".wav"));
    ASSERT_TRUE(h[0].duration_seconds);
    EXPECT_NEAR(*h[0].duration_seconds, 61.0, 0.01);
    EXPECT_TRUE(h[0].repeat);
    EXPECT_FALSE(h[3].repeat);  // the first of the two

    EXPECT_EQ(h[1].event_name, "Severe Thunderstorm Warning");
    EXPECT_FALSE(h[1].wav_path);
    EXPECT_FALSE(h[1].duration_seconds);
    EXPECT_FALSE(h[1].repeat);

    EXPECT_TRUE(h[2].tone);
    EXPECT_EQ(h[2].event_name, "1050 Hz attention tone");
    EXPECT_TRUE(h[2].places.empty());
    ASSERT_TRUE(h[2].duration_seconds);
    EXPECT_NEAR(*h[2].duration_seconds, 2.5, 0.01);

    // The limit keeps the newest.
    const std::vector<AlertHistoryEntry> two = read_alert_history(dir.path(), 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].name, severe);
    EXPECT_TRUE(two[0].repeat);  // still measured against the older ones
}

TEST(AlertHistory, AnEmptyOrMissingDirectoryListsNothing) {
    test::TempDir dir;
    EXPECT_TRUE(read_alert_history(dir.path()).empty());
    EXPECT_TRUE(read_alert_history(dir.path() / "nowhere").empty());
}

TEST(AlertHistory, ALogWhoseRecordingWasNotSavedNamesNoFile) {
    test::TempDir dir;
    const auto text = eas_alert_log_text("EAS_TOR_20240501_090000", testing::make_header("TOR"),
                                         local_time_point(2024, 5, 1, 9, 0, 0), "disk full");
    const auto entry = parse_alert_log("EAS_TOR_20240501_090000", text, dir.path());
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->wav_path);
    EXPECT_EQ(entry->event_code, "TOR");
}

}  // namespace
}  // namespace nimbuswatch::monitor
