/*
 * Checks how the lookup data behind Discord alerts is loaded, and what the shipped data files
 * contain. The data directory can be chosen only before the first load, so one process can't try
 * several directories. Tests of missing or broken files therefore start this same executable again
 * as a child, passing a directory and a local server address through environment variables. They
 * then judge the child by its printed output and by the requests the server received. The
 * remaining tests parse the shipped JSON files directly and compare them with the built-in tables.
 */
#include "distribution/discord_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "discord_test_support.h"
#include "distribution/discord_tables.h"
#include "distribution/discord_webhook_sender.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace nimbuswatch::distribution {
namespace {

using ::testing::HasSubstr;

// These two variables are the whole contract between parent and child: run_child sets both, and
// the child test skips itself if either is missing.
constexpr const char* kChildDataDir = "NIMBUSWATCH_TEST_DISCORD_DATA_DIR";
constexpr const char* kChildUrl = "NIMBUSWATCH_TEST_DISCORD_URL";

std::filesystem::path test_data_dir() {
    return std::filesystem::path(__FILE__).parent_path() / "data";
}

// Every test of this executable reads the test data files (or, in a child
// run, the directory the parent names), set before any first use.
const bool data_directory_set = [] {
    const char* child = std::getenv(kChildDataDir);
    return set_discord_data_directory(child != nullptr ? std::filesystem::path(child)
                                                       : test_data_dir());
}();

TEST(DiscordData, DirectoryIsFixedOnceLoaded) {
    EXPECT_TRUE(data_directory_set);
    // Called only for its side effect: it forces the load, after which changing the directory must
    // be refused.
    discord_data();
    EXPECT_FALSE(set_discord_data_directory("/nonexistent"));
}

// The body of the child runs below: first use of the notifier on several
// threads at once, then one alert posted. Skipped unless a parent started it.
TEST(DiscordDataChild, FirstUseFromSeveralThreads) {
    const char* url = std::getenv(kChildUrl);
    if (std::getenv(kChildDataDir) == nullptr || url == nullptr) {
        GTEST_SKIP() << "runs only as a child of the data-file tests";
    }
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes its own element and the vector never reallocates
    // while threads hold references to it.
    std::vector<std::string> places(4);
    for (std::size_t i = 0; i < places.size(); ++i) {
        threads.emplace_back([&, i] { places[i] = fips_to_county("048201"); });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Whichever thread triggers the load, all of them must see the same finished data.
    for (const auto& p : places) {
        EXPECT_EQ(p, places[0]);
    }
    auto h = testing_support::tor_header();
    h.event_code = "RWT";
    const bool sent = DiscordWebhookSender({url}).send_eas_alert(h);
    // The parent looks for this exact line. The send result is printed rather than asserted, so a
    // failed post shows up there as "RESULT False" while the child still exits with 0.
    std::printf("RESULT %s %s\n", sent ? "True" : "False", places[0].c_str());
}

// GoogleTest builds a new fixture for each test, so the directory starts without files from
// another test and the request count covers a single child run.
class DataFileWarnings : public ::testing::Test {
  protected:
    test::HttpsServer server;
    test::TempDir data;

    std::string run_child() {
        // On Linux this link resolves to the running executable, so the child is the same build as
        // the parent. The filter below limits it to the child test, which keeps it from starting
        // children of its own.
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        test::ChildOptions options;
        options.args = {"--gtest_filter=DiscordDataChild.*"};
        options.env = {{kChildDataDir, data.path().string()},
                       {kChildUrl, server.url("/api/webhooks/1/child-token")},
                       {"NIMBUSWATCH_CA_FILE", server.ca_file().string()}};
        const test::RunResult result = test::run_program(self, std::move(options));
        EXPECT_EQ(result.status.exit_code, 0) << result.out << result.err;
        // Only out is returned, so a warning written to err would not satisfy the tests; err
        // appears just in the failure message above.
        return result.out;
    }
};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moving on by one character also counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

TEST_F(DataFileWarnings, MissingFilesWarnOnceAndAlertsStillPost) {
    const std::string out = run_child();
    const std::string dir = data.path().string();
    const std::string lines[] = {
        "Warning: fips_counties.json not found at " + dir +
            "/fips_counties.json. County names will not be displayed.\n",
        "Warning: wfo_station_map.json not found at " + dir +
            "/wfo_station_map.json. WFO map URLs may be limited.\n",
        "Warning: EASData.json not found at " + dir +
            "/EASData.json. Event icons will not be displayed.\n",
    };
    // Holds the position of the previous warning, so each one must start no earlier than the one
    // before it.
    std::size_t last = 0;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(count_of(out, line), 1u) << out;
        const auto at = out.find(line);
        EXPECT_GE(at, last) << "county names, station map, event data, in this order";
        last = at;
    }
    // Without county names the place falls back to the code plus the state, here 048201 with TX.
    EXPECT_THAT(out, HasSubstr("RESULT True 048201 (TX)\n"));
    const auto requests = server.requests();
    // Must stop the test on a mismatch, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].body, HasSubstr(R"("color":16763904)"));
}

TEST_F(DataFileWarnings, BrokenFilesWarnWithTheReason) {
    // Each file fails differently: truncated JSON gives a parse error, valid JSON with an array on
    // top has the wrong shape, and a directory can't be read as a file. The alert must still be
    // posted after all three.
    test::write_file(data / "fips_counties.json", "{\"048201\": ");
    test::write_file(data / "wfo_station_map.json", "[\"PAFC\", \"afc\"]");
    std::filesystem::create_directory(data / "EASData.json");  // present, but not a readable file
    const std::string out = run_child();
    EXPECT_THAT(
        out,
        HasSubstr("Warning: Could not load fips_counties.json: [json.exception.parse_error.101]"));
    EXPECT_THAT(
        out,
        HasSubstr(
            "Warning: Could not load wfo_station_map.json: the top level is not a JSON object\n"));
    EXPECT_THAT(out, HasSubstr("Warning: Could not load EASData.json: "));
    EXPECT_THAT(out, HasSubstr("RESULT True 048201 (TX)\n"));
    EXPECT_EQ(server.requests().size(), 1u);
}

// The shipped data files.
class ShippedDataFiles : public ::testing::Test {
  protected:
    static nlohmann::json load(const char* name) {
        std::ifstream in(test::source_dir() / "data" / name);
        if (!in) {
            // Three parent steps lead from tests/distribution/discord_data_test.cpp to the root
            // that holds data. If this open fails too, parsing the unopened stream throws and the
            // test fails.
            in.open(std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                    "data" / name);
        }
        return nlohmann::json::parse(in);
    }
};

TEST_F(ShippedDataFiles, CountyNamesCoverEveryStateAndTerritory) {
    const auto counties = load("fips_counties.json");
    ASSERT_TRUE(counties.is_object());
    EXPECT_GT(counties.size(), 3200u);
    std::set<std::string> states;
    const std::regex key("0[0-9]{5}");
    // Names must be stored without these endings. "City" is not among them, which lets "Richmond
    // City" (051760) stay distinct from "Richmond" (051159).
    const std::regex suffix(" (County|Parish|Borough|Census Area|Municipality|Municipio)$");
    for (const auto& [code, name] : counties.items()) {
        ASSERT_TRUE(std::regex_match(code, key)) << code;
        ASSERT_TRUE(name.is_string()) << code;
        EXPECT_FALSE(std::regex_search(name.get<std::string>(), suffix)) << code << " " << name;
        // Characters 1 and 2 are the state part, so "048201" yields "48". The key check above
        // guarantees six characters.
        states.insert(code.substr(1, 2));
    }
    for (const auto& [code, abbr] : STATE_FIPS) {
        EXPECT_EQ(states.count(std::string(code)), 1u) << abbr;
    }
    struct Case {
        const char* code;
        const char* name;
    };
    // The "Doña Ana" literal is split because a hex escape takes in every hex digit that follows;
    // unsplit, the "a" would become part of \xB1. The two codes starting with 009 must both be
    // present.
    for (const Case c :
         {Case{"048201", "Harris"}, Case{"022071", "Orleans"}, Case{"002020", "Anchorage"},
          Case{"051760", "Richmond City"}, Case{"051159", "Richmond"},
          Case{"035013",
               "Do\xC3\xB1"
               "a Ana"},
          Case{"072127", "San Juan"}, Case{"009001", "Fairfield"}, Case{"009110", "Capitol"},
          Case{"011001", "District of Columbia"}}) {
        SCOPED_TRACE(c.code);
        // Indexing a const JSON object needs an existing key, so absence has to end the test here.
        ASSERT_TRUE(counties.contains(c.code));
        EXPECT_EQ(counties[c.code], c.name);
    }
}

TEST_F(ShippedDataFiles, StationMapAndEventData) {
    const auto map = load("wfo_station_map.json");
    const std::map<std::string, std::string> expected_map{
        {"PAFC", "afc"}, {"PAFG", "afg"}, {"PAJK", "ajk"}, {"PHFO", "hfo"},
        {"PGUM", "gum"}, {"TJSJ", "sju"}, {"NSTU", "ppg"}};
    // Comparing whole maps makes an extra entry fail as well as a missing or changed one. The
    // outer parentheses keep the comma in the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((map.get<std::map<std::string, std::string>>()), expected_map);

    const auto events = load("EASData.json");
    ASSERT_TRUE(events.is_object());
    for (const auto& [code, entry] : events.items()) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(entry.is_array());
        ASSERT_EQ(entry.size(), 1u) << "no icon addresses are known";
        ASSERT_TRUE(entry[0].is_string());
        // TOE is exempt from this check; every other code in the file must be absent from the
        // built-in table, so the two sources can't disagree on a name.
        if (code != "TOE") {
            EXPECT_FALSE(lookup(EAS_EVENTS, code).has_value())
                << "built-in codes keep their built-in names";
        }
    }
    EXPECT_EQ(events["TOE"][0], "911 Telephone Outage Emergency");
    for (const char* code :
         {"BLU", "DMO", "SQW", "SSA", "SSW", "MEP", "NAT", "NST", "NMN", "FZW"}) {
        EXPECT_TRUE(events.contains(code)) << code;
    }
}

}  // namespace
}  // namespace nimbuswatch::distribution
