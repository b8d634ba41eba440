#include "monitor/alert_files.h"

#include <gtest/gtest.h>

#include "distribution/discord_data.h"
#include "distribution/discord_tables.h"
#include "distribution/discord_test_support.h"
#include "monitor/alert_names.h"
#include "monitor_fakes.h"
#include "support/temp_dir.h"

namespace nimbuswatch::monitor {
namespace {

using testing::lines_of;
using testing::make_header;

const std::string kEq(60, '=');
const std::string kDash(40, '-');

class AlertFilesTest : public ::testing::Test {
  protected:
    AlertFilesTest() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // 2024-03-01 14:05:09 UTC
    const util::TimePoint when = util::TimePoint(std::chrono::seconds(1709301909));
};

TEST_F(AlertFilesTest, EasAlertLogLineByLine) {
    const auto header = make_header("TOR");
    EXPECT_EQ(lines_of(eas_alert_log_text("EAS_TOR_20240301_140509", header, when)),
              (std::vector<std::string>{
                  kEq,
                  "Nimbuswatch - EAS Alert Log",
                  kEq,
                  "",
                  "Timestamp: 2024-03-01 14:05:09",
                  "Audio File: EAS_TOR_20240301_140509.wav",
                  "",
                  kDash,
                  "DECODED EAS HEADER",
                  kDash,
                  "Raw Header: ZCZC-WXR-TOR-029077-029043+0030-1051700-KXXX/NWS-",
                  "Originator: WXR",
                  "  - National Weather Service",
                  "Event Code: TOR",
                  "  - Tornado Warning",
                  "Locations (FIPS): 029077, 029043",
                  "Duration: 30 minutes",
                  "Issuer: KXXX/NWS-",
                  "Timestamp Code: Day 105, 17:00 UTC",
                  "",
                  kEq,
              }));
}

TEST_F(AlertFilesTest, EasAlertLogFallbacks) {
    struct Case {
        std::string name;
        detection::EASHeader header;
        std::vector<std::pair<std::size_t, std::string>> lines;  // index, text
    };
    auto unknown_codes = make_header("QQQ");
    unknown_codes.originator = "XYZ";
    auto empty = detection::EASHeader{};
    auto no_locations = make_header("SVR");
    no_locations.locations.clear();
    const std::vector<Case> cases = {
        {"codes not in the tables",
         unknown_codes,
         {{11, "Originator: XYZ"},
          {12, "  - Unknown Originator"},
          {13, "Event Code: QQQ"},
          {14, "  - Unknown Event"}}},
        {"every field absent",
         empty,
         {{10, "Raw Header: N/A"},
          {11, "Originator: Unknown"},
          {12, "  - Unknown Originator"},
          {13, "Event Code: Unknown"},
          {14, "  - Unknown Event"},
          {15, "Locations (FIPS): "},
          {16, "Duration: Unknown"},
          {17, "Issuer: Unknown"},
          {18, "Timestamp Code: Unknown"}}},
        {"no locations",
         no_locations,
         {{15, "Locations (FIPS): "}, {14, "  - Severe Thunderstorm Warning"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = eas_alert_log_text("EAS_X", c.header, when);
        const auto lines = lines_of(text);
        ASSERT_EQ(lines.size(), 21u);
        for (const auto& [index, expected] : c.lines) {
            EXPECT_EQ(lines[index], expected);
        }
        // The empty locations line keeps its blank after the colon.
        if (c.header.locations.empty()) {
            EXPECT_NE(text.find("Locations (FIPS): \n"), std::string::npos);
        }
    }
}

TEST_F(AlertFilesTest, ToneLogLineByLine) {
    struct Case {
        double duration;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{{180.0, "Recording duration: 180.0 seconds"},
                                           {2.5, "Recording duration: 2.5 seconds"}}) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(lines_of(tone_log_text("TONE_1050Hz_20240301_140509", c.duration, when)),
                  (std::vector<std::string>{
                      kEq,
                      "Nimbuswatch - 1050Hz Attention Tone Log",
                      kEq,
                      "",
                      "Timestamp: 2024-03-01 14:05:09",
                      "Audio File: TONE_1050Hz_20240301_140509.wav",
                      "",
                      kDash,
                      "DETECTION INFO",
                      kDash,
                      "1050Hz attention tone detected",
                      c.line,
                      "",
                      kEq,
                  }));
    }
}

TEST_F(AlertFilesTest, RawSameLog) {
    const std::string h = "ZCZC-WXR-RWT-029077+0030-1051700-KXXX/NWS-";
    struct Case {
        std::vector<std::string> headers;
        int eoms;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{h, h, h}, 1, h + "\n" + h + "\n" + h + "\nNNNN\nNNNN\nNNNN\n"},
        {{h}, 0, h + "\nNNNN\nNNNN\nNNNN\n"},
        {{h}, 5, h + "\nNNNN\nNNNN\nNNNN\nNNNN\nNNNN\n"},
        {{}, 1, "NNNN\nNNNN\nNNNN\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eoms);
        EXPECT_EQ(raw_same_log_text(c.headers, c.eoms), c.text);
    }
    EXPECT_EQ(raw_same_log_path("recordings/EAS_RWT_20240301_140509.wav"),
              std::filesystem::path("recordings/EAS_RWT_20240301_140509.raw.txt"));
    EXPECT_EQ(alert_log_path("recordings", "TONE_1050Hz_20240301_140509"),
              std::filesystem::path("recordings/logs/TONE_1050Hz_20240301_140509.txt"));
}

TEST_F(AlertFilesTest, NameTables) {
    const std::vector<std::pair<std::string, std::string>> events = {
        {"EAN", "Emergency Action Notification"},
        {"NPT", "National Periodic Test"},
        {"TOR", "Tornado Warning"},
        // The data file corrects and adds names.
        {"TOE", "911 Telephone Outage Emergency"},
        {"SQW", "Snow Squall Warning"},
        {"DMO", "Practice/Demo Warning"},
        {"EWW", "Extreme Wind Warning"},
        {"SPW", "Shelter in Place Warning"},
        {"WWY", "Winter Weather Advisory"},
        {"HUW", "Hurricane Warning"},
        {"FSW", "Flash Freeze Warning"},
        {"QQQ", "Unknown Event"},
        {"tor", "Unknown Event"},
        {"", "Unknown Event"},
    };
    for (const auto& [code, name] : events) {
        SCOPED_TRACE(code);
        EXPECT_EQ(event_name(code), name);
    }
    // The alert log and the Discord post never disagree on a name.
    std::vector<std::string> codes;
    for (const auto& [code, name] : distribution::EAS_EVENTS) {
        codes.emplace_back(code);
    }
    for (const auto& [code, entry] : distribution::discord_data().EAS_DATA.items()) {
        codes.push_back(code);
    }
    ASSERT_GT(codes.size(), 56u);
    for (const auto& code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(event_name(code), distribution::DiscordWebhookSenderPeer::event_name(code));
    }
    const std::vector<std::pair<std::string, std::string>> originators = {
        {"PEP", "Primary Entry Point System"},
        {"CIV", "Civil Authorities"},
        {"WXR", "National Weather Service"},
        {"EAS", "Emergency Alert System Participant"},
        {"EAN", "Emergency Action Notification Network"},
        {"NWS", "Unknown Originator"},
        {"", "Unknown Originator"},
    };
    for (const auto& [code, name] : originators) {
        SCOPED_TRACE(code);
        EXPECT_EQ(originator_name(code), name);
    }
}

TEST_F(AlertFilesTest, WriteTextFileReportsTheFailingPath) {
    test::TempDir dir;
    const auto target = dir / "missing_dir" / "x.txt";
    try {
        write_text_file(target, "text\n");
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos);
    }
    const auto good = dir / "y.txt";
    write_text_file(good, "caf\xc3\xa9\n");
    EXPECT_EQ(test::read_file(good), "caf\xc3\xa9\n");
}

}  // namespace
}  // namespace nimbuswatch::monitor
