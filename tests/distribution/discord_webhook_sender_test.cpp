/*
 * Exercises the Discord sender in two ways: its internal operations are compared with tables of
 * cases, and whole posts go to a local HTTPS server that records the requests. The fixture fixes
 * the clock, the time zone and the certificate authority, so bodies and printed failure lines can
 * be compared as exact text. The rate limit test runs the send on a second thread, because the
 * send blocks on the manual clock until the test advances it. Expectations that involve the
 * build's icon service branch on whether its address is empty.
 */
#include "distribution/discord_webhook_sender.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "discord_test_support.h"
#include "distribution/discord_format.h"
#include "distribution/discord_tables.h"
#include "distribution/embed_limits.h"
#include "net/http_client.h"
#include "support/https_server.h"
#include "util/clock.h"
#include "util/text.h"

namespace nimbuswatch::distribution {
namespace {

using Peer = DiscordWebhookSenderPeer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::issue_time;
using testing_support::ScopedTimeZone;
using testing_support::tor_header;

// "051001", "051003", ...: the test county file's long names.
std::string fmt_code(int i) {
    // Gives odd numbers padded to three digits: 0 becomes "051001", 5 becomes "051011" and 30
    // becomes "051061". Keep i between 0 and 499, since a fourth digit would make the unsigned
    // subtraction below wrap around.
    const std::string number = std::to_string(i * 2 + 1);
    return "051" + std::string(3 - number.size(), '0') + number;
}

constexpr const char* kToken = "TOKENabcdefghijklmnopqrstuvwxyz0123456789";
// The failure test searches the printed lines for the token and for the numeric id, which it
// repeats as a literal, so a change of the id here must be made there too.
const std::string kWebhookPath = std::string("/api/webhooks/112233445566778899/") + kToken;

// 21 January 2025, 23:30:05.123456 UTC.
util::TimePoint build_time() {
    using namespace std::chrono;
    // issue_time() counts whole seconds, so the fraction is added to the duration before the
    // TimePoint is made.
    return util::TimePoint(issue_time().time_since_epoch() + seconds{5} + microseconds{123456});
}

// A local HTTPS server whose CA is the only one trusted, TZ at UTC-6 and a
// manual clock at build_time().
class DiscordPostTest : public ::testing::Test {
  protected:
    // Members are built before this body runs, so the server already has a CA file to name here.
    DiscordPostTest() { setenv(net::kCaFileVariable, server.ca_file().c_str(), 1); }
    ~DiscordPostTest() override { unsetenv(net::kCaFileVariable); }

    test::HttpsServer server;
    ScopedTimeZone tz{"XST6"};
    util::ManualClock clock{build_time()};

    // Leaves the other settings at their defaults and attaches the fixture's clock. A test that
    // constructs its own sender must call set_clock itself, or the times in the body will not be
    // those of build_time().
    DiscordWebhookSender sender(std::vector<std::string> urls) {
        DiscordWebhookSender s(std::move(urls));
        s.set_clock(clock);
        return s;
    }
};

// Binds a loopback port, notes its number and closes the socket without ever listening on it, so
// that a connection to the returned address is refused.
std::string closed_port_url() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and bind picks a free port. The number is only known
    // after getsockname, which has to run before the socket is closed.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + kWebhookPath;
}

// Returns the member with its leading comma, or nothing when the build has no icon service, so it
// can be spliced in between footer and image. The caller passes the code in lower case and the
// colour without its 0x.
std::string expected_thumbnail_member(const std::string& code, const char* hex) {
    if (ICON_SERVICE_BASE_URL.empty()) {
        return "";
    }
    return ",\"thumbnail\":{\"url\":\"" + std::string(ICON_SERVICE_BASE_URL) +
           "/index.php?img=" + code + "&hex=0x" + hex + "\"}";
}

// Compares the body as text, so the order of members and the escapes count as well as the values.
// The issue time of 23:30 UTC reads 5:30 PM at UTC-6, and 45 minutes later is 6:15 PM. The
// description shows the clock's local time, 17:30:05, while the timestamp member stays in UTC.
TEST_F(DiscordPostTest, PostsTheExactBodyForATornadoWarning) {
    DiscordWebhookSender s(
        {server.url(kWebhookPath)}, "Estaci\xC3\xB3n Norte \xE2\x9B\x88 \xF0\x9F\x8C\xA9",
        "https://radio.test.invalid/listen", "https://radio.test.invalid/icon.png");
    s.set_clock(clock);
    ASSERT_TRUE(s.send_eas_alert(tor_header()));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kWebhookPath);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Nimbuswatch/1.0");
    const std::string expected =
        R"({"embeds":[{"title":"**Tornado Warning**","description":"Received Alert at Tue Jan 21 17:30:05 2025",)"
        R"("color":16711680,"timestamp":"2025-01-21T23:30:05.123456","fields":[)"
        R"({"name":"EAS Text Data:","value":"The National Weather Service has issued a Tornado Warning for )"
        R"(Harris, TX; Greene, MO beginning at 5:30 PM, January 21st, 2025 and ending at 6:15 PM, January 21st, )"
        R"(2025. Message from KXXX/NWS-.","inline":false},)"
        R"({"name":"Affected Counties","value":"Harris, TX; Greene, MO","inline":false},)"
        R"({"name":"Alert Details","value":"**Originator:** National Weather Service (WXR)\n**Duration:** )"
        R"(45 minutes\n**Issuer:** KXXX/NWS-","inline":false},)"
        R"({"name":"EAS Protocol Data","value":"`ZCZC-WXR-TOR-048201-029077+0045-0212330-KXXX/NWS-`",)"
        R"("inline":false}],)"
        R"("author":{"name":"Nimbuswatch - Estaci\u00f3n Norte \u26c8 \ud83c\udf29",)"
        R"("url":"https://radio.test.invalid/listen","icon_url":"https://radio.test.invalid/icon.png"},)"
        R"("footer":{"text":"Nimbuswatch Logger - EAS Decoder"})" +
        expected_thumbnail_member("tor", "ff0000") +
        R"(,"image":{"url":"https://www.weather.gov/wwamap/png/xxx.png"}}]})";
    EXPECT_EQ(requests[0].body, expected);
    for (const char c : requests[0].body) {
        // Where char is signed, a byte of 0x80 or more is negative and would pass this check
        // without the cast.
        ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "body must be ASCII only";
    }
}

// An empty header must still give a complete embed. Missing texts fall back to placeholders, while
// the counties field and the map image are left out altogether, which is why three fields remain
// and not four. Start and end are both 5:30 PM, as no duration is known.
TEST_F(DiscordPostTest, HeaderWithoutLocationsOrIssueTime) {
    detection::EASHeader h;  // every field missing
    const auto body = nlohmann::ordered_json::parse(Peer::payload(sender({"x"}), h));
    const auto& embed = body["embeds"][0];
    EXPECT_EQ(embed["title"], "**Unknown Alert (UNK)**");
    EXPECT_EQ(embed["color"], COLORS.warning);
    EXPECT_EQ(embed["timestamp"], "2025-01-21T23:30:05.123456");
    ASSERT_EQ(embed["fields"].size(), 3u);
    for (const auto& field : embed["fields"]) {
        EXPECT_NE(field["name"], "Affected Counties");
    }
    // No issue time: the start is the current local time.
    EXPECT_EQ(embed["fields"][0]["value"],
              "Unknown has issued a Unknown Alert (UNK) for Unknown Location beginning at 5:30 PM, "
              "January 21st, "
              "2025 and ending at 5:30 PM, January 21st, 2025. Message from Unknown.");
    EXPECT_EQ(embed["fields"][1]["value"],
              "**Originator:** Unknown (Unknown)\n**Duration:** Unknown\n**Issuer:** Unknown");
    EXPECT_EQ(embed["fields"][2]["value"], "`N/A`");
    EXPECT_FALSE(embed.contains("image"));
    EXPECT_EQ(embed["author"]["name"], "Nimbuswatch - Nimbuswatch Logger");
    EXPECT_FALSE(embed["author"].contains("url"));
    EXPECT_FALSE(embed["footer"].contains("icon_url"));
}

// The summary sentence opens with a subject that has an article where one fits, while the details
// field shows the plain name beside the code. An unlisted code such as ZZZ stands for itself in
// both places.
TEST_F(DiscordPostTest, EmbedKeysInOrderAndSummaryPerOriginator) {
    struct Case {
        const char* originator;
        const char* subject;
        const char* name;
    };
    for (const Case c :
         {Case{"WXR", "The National Weather Service", "National Weather Service"},
          Case{"EAS", "An EAS Participant", "EAS Participant"},
          Case{"CIV", "A Civil Authority", "Civil Authorities"},
          Case{"PEP", "Primary Entry Point", "Primary Entry Point"}, Case{"ZZZ", "ZZZ", "ZZZ"}}) {
        SCOPED_TRACE(c.originator);
        auto h = tor_header();
        h.originator = c.originator;
        // ordered_json keeps the members in the order of the text. Plain nlohmann::json would sort
        // the keys, and the comparison of order below would mean nothing.
        const auto body = nlohmann::ordered_json::parse(Peer::payload(sender({"x"}), h));
        const auto& embed = body["embeds"][0];
        std::vector<std::string> keys;
        for (const auto& item : embed.items()) {
            keys.push_back(item.key());
        }
        std::vector<std::string> expected{"title",  "description", "color", "timestamp",
                                          "fields", "author",      "footer"};
        if (!ICON_SERVICE_BASE_URL.empty()) {
            expected.push_back("thumbnail");
        }
        expected.push_back("image");
        EXPECT_EQ(keys, expected);
        // With a start position of 0, rfind can only match at the very beginning, so a result of 0
        // means that the value starts with this subject.
        EXPECT_EQ(embed["fields"][0]["value"].get<std::string>().rfind(
                      std::string(c.subject) + " has issued a ", 0),
                  0u);
        EXPECT_THAT(
            embed["fields"][2]["value"].get<std::string>(),
            HasSubstr(std::string("**Originator:** ") + c.name + " (" + c.originator + ")"));
    }
}

// A lone 0xE9 is a letter in Latin-1 but an unfinished sequence in UTF-8. By default
// nlohmann::json throws when it dumps such a text, so the byte has to be replaced for the post to
// go out at all.
TEST_F(DiscordPostTest, NonUtf8SettingsAreReplacedNotFatal) {
    DiscordWebhookSender s({server.url(kWebhookPath)}, "Caf\xE9 Radio");  // Latin-1 byte
    s.set_clock(clock);
    ASSERT_TRUE(s.send_eas_alert(tor_header()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].body, HasSubstr(R"("name":"Nimbuswatch - Caf\ufffd Radio")"));
}

// The three sets list the codes that are not warnings, and any other code in the table must get
// the warning colour. A watch or an advisory added to the table therefore fails here until its
// code is added to the matching set.
TEST(DiscordTables, EveryBuiltInNameClassifiesAsListed) {
    const std::set<std::string> ean{"EAN", "EAT", "NIC"};
    const std::set<std::string> advisory{"NPT", "RMT", "RWT", "ADR", "FFS",
                                         "FLS", "HLS", "SPS", "SVS", "WWY"};
    const std::set<std::string> watch{"AVA", "CFA", "FFA", "FLA", "HUA", "HWA",
                                      "SVA", "TRA", "TSA", "WFA", "WSA"};
    // The codes come from the table; the colour each must get does not.
    for (const auto& entry : EAS_EVENTS) {
        const std::string_view code_view = entry.first;
        const std::string code(code_view);
        if (code == "TOE") {
            continue;  // renamed by the data file (checked below)
        }
        SCOPED_TRACE(code);
        const int expected = ean.count(code)        ? COLORS.ean
                             : advisory.count(code) ? COLORS.advisory
                             : watch.count(code)    ? COLORS.watch
                                                    : COLORS.warning;
        EXPECT_EQ(Peer::color(code), expected);
    }
}

TEST(DiscordTables, NamesAndColoursOfSpecialCodes) {
    struct Case {
        const char* code;
        const char* name;
        int color;
    };
    // The colours are written in decimal: 16711680 is 0xff0000, 16737792 is 0xff6600 and 16763904
    // is 0xffcc00. TOA is a watch by name and yet has the warning colour. An unknown code keeps
    // its own case inside the fallback name, as xyz shows.
    const Case cases[] = {
        {"TOA", "Tornado Watch", 16711680},
        {"TOR", "Tornado Warning", 16711680},
        {"EAN", "Emergency Action Notification", 0},
        {"RWT", "Required Weekly Test", 16763904},
        {"SVA", "Severe Thunderstorm Watch", 16737792},
        {"XYZ", "Unknown Alert (XYZ)", 16711680},
        {"xyz", "Unknown Alert (xyz)", 16711680},
        {"SQW", "Snow Squall Warning", 16711680},             // from the data file
        {"TOE", "911 Telephone Outage Emergency", 16711680},  // the data file wins
        {"ICN", "Icon Test Watch", 16737792},
        {"FFW", "Flash Flood Warning", 16711680},
        {"SVR", "Severe Thunderstorm Warning", 16711680},
        {"CEM", "Civil Emergency Message", 16711680},
        {"EVI", "Evacuation Immediate", 16711680},
        {"NPT", "National Periodic Test", 16763904},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Peer::event_name(c.code), c.name);
        EXPECT_EQ(Peer::color(c.code), c.color);
    }
    EXPECT_EQ(Peer::originator_name("WXR"), "National Weather Service");
    EXPECT_EQ(Peer::originator_name("QQQ"), "QQQ");
}

TEST(DiscordTables, StateCodesGiveTheirAbbreviationAndName) {
    const struct {
        const char* fips;
        std::optional<std::string_view> abbr;
        std::optional<std::string_view> name;
    } cases[] = {
        {"01", "AL", "Alabama"},
        {"11", "DC", "District of Columbia"},
        {"48", "TX", "Texas"},
        {"72", "PR", "Puerto Rico"},
        {"78", "VI", "U.S. Virgin Islands"},
        {"00", std::nullopt, std::nullopt},
        {"03", std::nullopt, std::nullopt},  // a gap in the numbering
        {"99", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fips);
        // Comparing optionals checks presence and value together, so a gap such as 03 must give no
        // entry at all and not an empty text.
        EXPECT_EQ(lookup(STATE_FIPS, c.fips), c.abbr);
        EXPECT_EQ(lookup(STATE_NAMES, c.fips), c.name);
    }
    // A state with an abbreviation always has a name to show with it.
    for (const auto& [code, abbr] : STATE_FIPS) {
        EXPECT_TRUE(lookup(STATE_NAMES, code).has_value()) << code;
    }
}

// The code is put in lower case and the colour is written in hex without padding, so 0 becomes
// 0x0. ICN gets its address from the data file even though the base is empty. For other codes a
// base that is empty, has no scheme or uses ftp gives an empty address.
TEST(DiscordThumbnail, IconServiceAndDataFilePrefix) {
    const std::string base = "https://icons.test.invalid";
    struct Case {
        const char* code;
        int color;
        std::string base;
        std::string url;
    };
    const Case cases[] = {
        {"TOR", COLORS.warning, base, base + "/index.php?img=tor&hex=0xff0000"},
        {"XYZ", COLORS.warning, base, base + "/index.php?img=xyz&hex=0xff0000"},
        {"EAN", COLORS.ean, base, base + "/index.php?img=ean&hex=0x0"},
        {"SVA", COLORS.watch, base, base + "/index.php?img=sva&hex=0xff6600"},
        {"RWT", COLORS.advisory, base, base + "/index.php?img=rwt&hex=0xffcc00"},
        {"MEP", COLORS.unknown, base, base + "/index.php?img=mep&hex=0x797979"},
        {"ICN", COLORS.watch, "",
         "https://icons.test.invalid/icon.php?c=0xff6600"},  // data-file prefix
        {"TOR", COLORS.warning, "", ""},                     // no service: no thumbnail
        {"TOR", COLORS.warning, "icons.test.invalid", ""},   // not absolute
        {"TOR", COLORS.warning, "ftp://icons.test.invalid", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.base);
        EXPECT_EQ(thumbnail_url(c.code, c.color, c.base), c.url);
    }
    // This build's own service: none unless the build was given one.
    if (ICON_SERVICE_BASE_URL.empty()) {
        EXPECT_EQ(Peer::thumbnail("TOR", COLORS.warning), "");
    } else {
        EXPECT_EQ(Peer::thumbnail("TOR", COLORS.warning),
                  std::string(ICON_SERVICE_BASE_URL) + "/index.php?img=tor&hex=0xff0000");
    }
}

// A six-digit code is one digit for the part, two for the state and three for the county: 048201
// is the whole of county 201 in state 48. A part of 1 to 9 adds a direction, as in Northwest for
// 1, and county 000 means the whole state or that part of it. A five-digit code has no part digit,
// so 48201 gives the same place as 048201.
TEST(DiscordPlaces, EveryRowOfThePlaceRule) {
    struct Case {
        const char* code;
        const char* text;
    };
    // An unlisted county keeps its code beside the state, and an unlisted state shows its digits.
    // The state is read from the second and third characters even in odd input: 1234567 gives 23,
    // which is ME. A first character that is no digit adds no direction, and 1234 is too short and
    // comes back as it is. The Mayagüez literal is split because the e would otherwise be read as
    // part of the hex escape.
    const Case cases[] = {
        {"048201", "Harris, TX"},
        {"048203", "048203 (TX)"},
        {"048000", "All of Texas"},
        {"148000", "Northwest Texas"},
        {"948000", "Southeast Texas"},
        {"348201", "Northeast 348201 (TX)"},
        {"529077", "Central Greene County, MO"},
        {"99000", "All of State 99"},
        {"48201", "Harris, TX"},
        {"1234", "1234"},
        {"", ""},
        {"072097",
         "Mayag\xC3\xBC"
         "ez, PR"},
        {"060010", "Eastern District, AS"},
        {"X48201", "X48201 (TX)"},
        {"1234567", "Northwest 1234567 (ME)"},
        {"099123", "099123 (99)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(fips_to_county(c.code), c.text);
    }
}

// Hour 0 is shown as 12 AM and hour 12 as 12 PM, and minutes are padded while hours are not. Days
// 11, 12 and 13 take "th" although 21, 22 and 23 take "st", "nd" and "rd".
TEST(DiscordTimes, TwelveHourClockAndOrdinalDays) {
    struct Case {
        int mday;
        int hour;
        int minute;
        const char* text;
    };
    const Case cases[] = {
        {1, 9, 5, "9:05 AM, January 1st, 2025"},      {2, 0, 5, "12:05 AM, January 2nd, 2025"},
        {3, 12, 30, "12:30 PM, January 3rd, 2025"},   {4, 23, 59, "11:59 PM, January 4th, 2025"},
        {11, 13, 0, "1:00 PM, January 11th, 2025"},   {12, 1, 1, "1:01 AM, January 12th, 2025"},
        {13, 11, 59, "11:59 AM, January 13th, 2025"}, {21, 10, 0, "10:00 AM, January 21st, 2025"},
        {22, 9, 5, "9:05 AM, January 22nd, 2025"},    {23, 14, 7, "2:07 PM, January 23rd, 2025"},
        {30, 6, 0, "6:00 AM, January 30th, 2025"},    {31, 18, 45, "6:45 PM, January 31st, 2025"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::tm t{};
        // tm_year counts from 1900 and tm_mon from 0, so these two lines mean January 2025. The
        // weekday can stay at 0 because the text does not show it.
        t.tm_year = 125;
        t.tm_mon = 0;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        EXPECT_EQ(Peer::timestamp(t), c.text);
    }
}

// One instant is shown in several zones. POSIX signs run the other way, so XST-9 is UTC+9: 23:30
// UTC becomes 8:30 AM on the next day, and 90 minutes later is 10:00 AM. The UTC0 row has its end
// past midnight, so the end date must be worked out separately from the start date.
TEST_F(DiscordPostTest, StartAndEndInLocalTime) {
    struct Case {
        const char* tz;
        int minutes;
        const char* start;
        const char* end;
    };
    const Case cases[] = {
        {"XST6", 45, "5:30 PM, January 21st, 2025", "6:15 PM, January 21st, 2025"},
        {"UTC0", 45, "11:30 PM, January 21st, 2025", "12:15 AM, January 22nd, 2025"},
        {"XST6", 0, "5:30 PM, January 21st, 2025", "5:30 PM, January 21st, 2025"},
        {"XST-9", 90, "8:30 AM, January 22nd, 2025", "10:00 AM, January 22nd, 2025"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.minutes));
        // Nested in the fixture's own override. It puts XST6 back at the end of each pass, so the
        // code after the loop runs at UTC-6 again.
        ScopedTimeZone zone(c.tz);
        auto h = tor_header();
        h.duration_minutes = c.minutes;
        const auto body = nlohmann::json::parse(Peer::payload(sender({"x"}), h));
        EXPECT_THAT(
            body["embeds"][0]["fields"][0]["value"].get<std::string>(),
            HasSubstr(std::string("beginning at ") + c.start + " and ending at " + c.end + "."));
    }
    // The largest int is 2147483647 minutes, or 128849018820 seconds, which no longer fits in 32
    // bits, so the end time has to be computed in a wider type.
    auto h = tor_header();
    h.duration_minutes = std::numeric_limits<int>::max();  // end far past year 9999 still formats
    const auto body = nlohmann::json::parse(Peer::payload(sender({"x"}), h));
    EXPECT_THAT(body["embeds"][0]["fields"][0]["value"].get<std::string>(),
                HasSubstr("and ending at "));
}

TEST_F(DiscordPostTest, TimestampLeavesOutZeroMicroseconds) {
    // build_time() carries 123456 microseconds, so the clock is moved to the exact issue time
    // before the payload reads it. The fraction must then disappear together with its point.
    clock.set(util::TimePoint(issue_time().time_since_epoch()));
    const auto body = nlohmann::json::parse(Peer::payload(sender({"x"}), tor_header()));
    EXPECT_EQ(body["embeds"][0]["timestamp"], "2025-01-21T23:30:00");
    EXPECT_EQ(body["embeds"][0]["description"], "Received Alert at Tue Jan 21 17:30:00 2025");
}

// The part before the slash is used, without outer blanks and trailing dashes and in any case.
// Four characters that start with K or W lose the first one, so KTOP--- gives top. The station map
// can name a quite different office, as nstu gives ppg. The other rows must give an empty address,
// which leaves the image out of the embed.
TEST(DiscordOfficeMap, StationToOfficeRule) {
    struct Case {
        const char* issuer;
        const char* url;
    };
    const Case cases[] = {
        {"KXXX/NWS-", "https://www.weather.gov/wwamap/png/xxx.png"},
        {"KXXX/NWS", "https://www.weather.gov/wwamap/png/xxx.png"},
        {" kabc /NWS", "https://www.weather.gov/wwamap/png/abc.png"},
        {"KTOP---", "https://www.weather.gov/wwamap/png/top.png"},
        {"W123", "https://www.weather.gov/wwamap/png/123.png"},
        {"PAFC/NWS", "https://www.weather.gov/wwamap/png/afc.png"},  // from the station map
        {"nstu/NWS", "https://www.weather.gov/wwamap/png/ppg.png"},
        {"TESTCALL/NWS", ""},
        {"CXXX/NWS", ""},
        {"KXX-/NWS", ""},
        {"K A\"/NWS", ""},  // nothing but letters and digits reaches the address
        {"K..//NWS", ""},
        {"K%2F", ""},
        {"/NWS", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issuer);
        EXPECT_EQ(Peer::wfo_map(c.issuer), c.url);
    }
}

TEST_F(DiscordPostTest, AmberForARequiredWeeklyTest) {
    auto h = tor_header();
    // The raw text still says TOR, so the title and colour checked below can only come from
    // event_code.
    h.event_code = "RWT";
    ASSERT_TRUE(sender({server.url(kWebhookPath)}).send_eas_alert(h));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["embeds"][0]["color"], 16763904);
    EXPECT_EQ(body["embeds"][0]["title"], "**Required Weekly Test**");
}

// Blank entries are dropped when the sender is built. With no address left, the send returns false
// and prints nothing, so a false result does not mean that a post was tried.
TEST_F(DiscordPostTest, EmptyOrBlankAddressListsSendNothing) {
    for (const auto& urls :
         {std::vector<std::string>{}, std::vector<std::string>{"", "  ", "\t\n"}}) {
        SCOPED_TRACE(urls.size());
        auto s = sender(urls);
        EXPECT_TRUE(s.webhook_urls().empty());
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(s.send_eas_alert(tor_header()));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_TRUE(server.requests().empty());
    // Entries are trimmed but not checked at this stage: "b" is kept, and an unusable address only
    // shows as a failure when something is sent.
    EXPECT_EQ(sender({" https://a.test.invalid/x ", "", "b"}).webhook_urls(),
              (std::vector<std::string>{"https://a.test.invalid/x", "b"}));
}

// One failed address makes the whole result false but does not stop the ones after it. The three
// requests arrive in list order, and the successful posts print nothing.
TEST_F(DiscordPostTest, SecondOfThreeFailsTheOthersArePosted) {
    // The queries tell the posts apart, and the /status/404 prefix makes the test server answer
    // with that status.
    auto s = sender({server.url(kWebhookPath + "?n=1"), server.url("/status/404" + kWebhookPath),
                     server.url(kWebhookPath + "?n=3")});
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(s.send_eas_alert(tor_header()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        out, "HTTP Error: 404 - Not Found\nFailed to send to webhook: HTTP Error 404: Not Found\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, kWebhookPath + "?n=1");
    EXPECT_EQ(requests[2].path, kWebhookPath + "?n=3");
    EXPECT_EQ(requests[0].body, requests[2].body);
}

// A failed request prints its cause and then a summary line. The last address has no scheme, so no
// request is tried and only the summary appears.
TEST_F(DiscordPostTest, FailureLinesForEachKindOfFailure) {
    test::HttpsServer untrusted;  // a CA nobody trusts here
    struct Case {
        const char* name;
        std::string url;
        std::string out;
    };
    const Case cases[] = {
        {"404", server.url("/status/404" + kWebhookPath),
         "HTTP Error: 404 - Not Found\nFailed to send to webhook: HTTP Error 404: Not Found\n"},
        {"500", server.url("/status/500" + kWebhookPath),
         "HTTP Error: 500 - Internal Server Error\nFailed to send to webhook: HTTP Error 500: "
         "Internal Server "
         "Error\n"},
        {"400", server.url("/status/400" + kWebhookPath),
         "HTTP Error: 400 - Bad Request\nFailed to send to webhook: HTTP Error 400: Bad Request\n"},
        {"refused", closed_port_url(),
         "URL Error: Couldn't connect to server (Connection refused)\nFailed to send to webhook: "
         "Couldn't "
         "connect to server (Connection refused)\n"},
        {"untrusted", untrusted.url(kWebhookPath),
         "URL Error: certificate verify failed: unable to get local issuer certificate\nFailed to "
         "send to "
         "webhook: certificate verify failed: unable to get local issuer certificate\n"},
        {"malformed", std::string("discord.test.invalid") + kWebhookPath,
         "Failed to send to webhook: malformed or unsupported address\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(sender({c.url}).send_eas_alert(tor_header()));
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.out);
        // Whoever knows a webhook address can post to its channel, so neither the token nor the id
        // may appear in the output.
        EXPECT_THAT(out, Not(HasSubstr(kToken)));
        EXPECT_THAT(out, Not(HasSubstr("112233445566778899")));
    }
    // The certificate check fails before the request is written, so the path with the token in it
    // does not reach this server.
    EXPECT_TRUE(untrusted.requests().empty());
}

// Runs send_eas_alert on a thread and waits until it blocks in the clock.
class RetryRun {
  public:
    // Output is captured before the thread starts, so that no line is lost. GoogleTest allows one
    // stdout capture at a time, so only one RetryRun may be live. The sender and the clock are
    // used by reference and must outlive this object.
    RetryRun(DiscordWebhookSender& sender, util::ManualClock& clock) : clock_(clock) {
        ::testing::internal::CaptureStdout();
        // Started in the body and not in the initialiser list: result_ is declared after thread_,
        // so its initialisation could otherwise overwrite what the thread had stored.
        thread_ = std::thread([&] { result_ = sender.send_eas_alert(tor_header()); });
    }
    // Does its work when a failed ASSERT leaves the test before finish(). Destroying a joinable
    // std::thread ends the program, so the clock is moved an hour, far past the 30-second cap, to
    // wake the send before the join. The capture is then closed for the next test.
    ~RetryRun() {
        if (thread_.joinable()) {
            clock_.advance(util::Seconds(3600));
            thread_.join();
            ::testing::internal::GetCapturedStdout();
        }
    }
    RetryRun(const RetryRun&) = delete;
    RetryRun& operator=(const RetryRun&) = delete;

    bool wait_for_sleep() {
        // Polls 2000 times at 5 ms, about ten seconds, so a send that never waits gives a failed
        // check and not a hang.
        for (int i = 0; i < 2000 && clock_.waiters() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return clock_.waiters() == 1;
    }
    // Call it once, after the clock has been advanced far enough, since join blocks until the send
    // returns. Only after the join is result_ complete and the output whole. The destructor then
    // finds nothing left to join.
    std::pair<bool, std::string> finish() {
        thread_.join();
        return {result_, ::testing::internal::GetCapturedStdout()};
    }

  private:
    util::ManualClock& clock_;
    std::thread thread_;
    bool result_ = false;
};

// A 429 leads to one wait and one more post, and a second 429 counts as an ordinary failure.
TEST_F(DiscordPostTest, RateLimitedPostWaitsRetryAfterAndPostsOnce) {
    struct Case {
        const char* retry_after;
        double wait;
        int second_status;
        bool result;
        std::string tail;
    };
    const Case cases[] = {
        {"2", 2.0, 204, true, ""},
        {"0.2", 0.2, 204, true, ""},
        {"120", 30.0, 204, true, ""},  // capped
        {"soon", 1.0, 204, true, ""},  // unreadable: one second
        {"1", 1.0, 429, false,
         "HTTP Error: 429 - Too Many Requests\nFailed to send to webhook: HTTP Error 429: Too Many "
         "Requests\n"},
    };
    // The server keeps the requests of all the cases, so this is the index where the current case
    // begins: 0, 2, 4 and so on.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after);
        // Both answers are queued before the send starts, and they are given out in this order.
        server.enqueue_response(429, {{"Retry-After", c.retry_after}});
        server.enqueue_response(c.second_status, {{"Retry-After", "1"}});
        auto s = sender({server.url(kWebhookPath)});
        const auto start = clock.now();
        RetryRun run(s, clock);
        ASSERT_TRUE(run.wait_for_sleep());
        EXPECT_EQ(server.requests().size(), seen + 1) << "no second post before the wait";
        // Advances by exactly the expected wait. If the sender had asked for longer, finish()
        // would block, and the printed line below shows that it did not ask for less.
        clock.advance(util::Seconds(c.wait));
        const auto [result, out] = run.finish();
        EXPECT_EQ(result, c.result);
        // Seconds can hold fractions such as 0.2, so the value is converted to the clock's own
        // unit before the comparison.
        EXPECT_EQ(clock.now() - start,
                  std::chrono::duration_cast<util::TimePoint::duration>(util::Seconds(c.wait)));
        EXPECT_EQ(out, "Webhook rate limited (HTTP 429); retrying in " +
                           util::format_float(c.wait) + " s\n" + c.tail);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), seen + 2);
        // The clock has moved between the two posts and the body contains the time, so equal
        // bodies mean that the retry sends the first body again and does not build a new one.
        EXPECT_EQ(requests[seen].body, requests[seen + 1].body);
        seen += 2;
    }
}

// A wrong type in the data file leaves send_eas_alert as an exception and not as a false result.
// It is thrown while the body is being built, before a request goes out.
TEST_F(DiscordPostTest, WrongShapedDataEntryEndsTheCallWithAnError) {
    auto h = tor_header();
    h.event_code = "BAD";  // EASData.json holds a text, not a list
    EXPECT_THROW(sender({server.url(kWebhookPath)}).send_eas_alert(h), std::runtime_error);
    EXPECT_TRUE(server.requests().empty());
}

// The long place names overflow both the summary and the counties field, which are cut to 1024.
// The second case adds a station name above the 256 limit and a footer above 2048. Even then the
// large parts come to 2048 + 256 + 2 * 1024 = 4352, so the limits on single parts already keep the
// total below 6000.
TEST_F(DiscordPostTest, ThirtyOneLocationsStayWithinDiscordLimits) {
    auto h = tor_header();
    h.locations.clear();
    for (int i = 0; i < 31; ++i) {
        h.locations.push_back(fmt_code(i));
    }
    struct Case {
        const char* name;
        std::string station;
        std::string footer;
    };
    const Case cases[] = {
        {"plain", "Nimbuswatch Logger", "Nimbuswatch Logger - EAS Decoder"},
        {"huge texts", std::string(300, 'S'), std::string(2500, 'F')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiscordWebhookSender s({server.url(kWebhookPath)}, c.station, "", "", c.footer);
        s.set_clock(clock);
        const auto body = nlohmann::json::parse(Peer::payload(s, h));
        const auto& embed = body["embeds"][0];
        // Lengths are counted in Discord's units and not in bytes, because size() would count the
        // ellipsis as three.
        const auto length = [](const nlohmann::json& text) {
            return discord_length(text.get<std::string>());
        };
        std::size_t total = length(embed["title"]) + length(embed["description"]) +
                            length(embed["footer"]["text"]) + length(embed["author"]["name"]);
        for (const auto& field : embed["fields"]) {
            EXPECT_LE(length(field["value"]), 1024u) << field["name"];
            total += length(field["name"]) + length(field["value"]);
        }
        EXPECT_LE(total, 6000u);
        EXPECT_LE(length(embed["author"]["name"]), 256u);
        EXPECT_LE(length(embed["footer"]["text"]), 2048u);
        const std::string summary = embed["fields"][0]["value"];
        const std::string places = embed["fields"][1]["value"];
        EXPECT_EQ(
            summary.rfind(
                "The National Weather Service has issued a Tornado Warning for Long Place Name", 0),
            0u);
        // The ellipsis takes three bytes in UTF-8, hence the last three bytes of the value.
        EXPECT_EQ(summary.substr(summary.size() - 3), "\xE2\x80\xA6");
        EXPECT_EQ(places.substr(places.size() - 3), "\xE2\x80\xA6");
        // Texts that fit must come through whole, even when others in the same embed are cut.
        EXPECT_EQ(embed["title"], "**Tornado Warning**");
        EXPECT_EQ(embed["fields"][2]["value"],
                  "**Originator:** National Weather Service (WXR)\n**Duration:** 45 "
                  "minutes\n**Issuer:** KXXX/NWS-");
    }
    // The short case is posted and accepted as a whole.
    ASSERT_TRUE(sender({server.url(kWebhookPath)}).send_eas_alert(h));
    EXPECT_THAT(server.requests().back().body, HasSubstr("\\u2026"));
}

}  // namespace
}  // namespace nimbuswatch::distribution
