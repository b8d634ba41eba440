// The environment of a command: samedec's child-program variables with
// samedec's meanings, and ours.

#include "routing/command_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "detection/eas_decoder.h"

namespace nimbuswatch::routing {
namespace {

std::map<std::string, std::string> as_map(const Environment& env) {
    std::map<std::string, std::string> m;
    for (const auto& [name, value] : env) {
        EXPECT_TRUE(m.emplace(name, value).second) << name << " twice";
    }
    return m;
}

Alert eas_alert(const std::string& line) {
    // 2024-02-18 23:16:09 UTC: the issue time below falls on that day.
    const util::TimePoint now{std::chrono::seconds(1708298169)};
    Alert a;
    a.name = "EAS_X";
    a.sample_rate_hz = 22050;
    a.header = detection::parse_eas_header(line, now).value();
    a.purge_time = purge_time_of(a.header);
    a.originator_name = "National Weather Service";
    a.event_name = "Tornado Warning";
    a.wav_path = "/rec/EAS_X.wav";
    return a;
}

TEST(CommandEnvironmentTest, SameAlertGetsSamedecsVariables) {
    const Alert a = eas_alert("ZCZC-WXR-TOR-048201-148157+0030-0492315-KHGX/NWS-");
    const auto env = as_map(command_environment(a, CommandEvent::alert));
    const std::map<std::string, std::string> expected = {
        {"SAMEDEC_RATE", "22050"},
        {"SAMEDEC_MSG", "ZCZC-WXR-TOR-048201-148157+0030-0492315-KHGX/NWS-"},
        {"SAMEDEC_ORG", "WXR"},
        {"SAMEDEC_ORIGINATOR", "National Weather Service"},
        {"SAMEDEC_EVT", "TOR"},
        {"SAMEDEC_EVENT", "Tornado Warning"},
        {"SAMEDEC_SIGNIFICANCE", "W"},
        {"SAMEDEC_SIG_NUM", "4"},
        {"SAMEDEC_LOCATIONS", "048201 148157"},
        // Day 49 of 2024, 23:15 UTC, and 30 minutes later.
        {"SAMEDEC_ISSUETIME", "1708298100"},
        {"SAMEDEC_PURGETIME", "1708299900"},
        {"SAMEDEC_IS_NATIONAL", ""},
        {"NIMBUSWATCH_EVENT", "alert"},
        {"NIMBUSWATCH_KIND", "eas"},
        {"NIMBUSWATCH_RECORDING", "/rec/EAS_X.wav"},
    };
    EXPECT_EQ(env, expected);
}

TEST(CommandEnvironmentTest, SignificanceNationalToneAndSaved) {
    const struct {
        const char* code;
        const char* significance;
        const char* number;
    } codes[] = {
        {"RWT", "T", "0"}, {"NPT", "T", "0"}, {"SPS", "S", "1"}, {"ADR", "S", "1"},
        {"CAE", "E", "2"}, {"TOA", "A", "3"}, {"FFW", "W", "4"}, {"SVR", "W", "4"},
        {"EVI", "W", "4"}, {"DMO", "W", "4"}, {"EAN", "W", "4"}, {"NIC", "S", "1"},
        {"XYZ", "", "5"},
    };
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        const Significance s = event_significance(c.code);
        EXPECT_EQ(s.code, c.significance);
        EXPECT_EQ(std::to_string(s.number), c.number);
    }

    // A code the tables do not know is named as samedec names it.
    Alert unknown = eas_alert("ZCZC-WXR-XYW-048201+0030-0492315-KHGX/NWS-");
    unknown.event_name = "Unknown Event";
    EXPECT_EQ(as_map(command_environment(unknown, CommandEvent::alert))["SAMEDEC_EVENT"],
              "Unrecognized Warning");
    unknown.header.event_code = "XYZ";
    EXPECT_EQ(as_map(command_environment(unknown, CommandEvent::alert))["SAMEDEC_EVENT"],
              "Unrecognized");

    const Alert npt = eas_alert("ZCZC-PEP-NPT-000000+0030-0492315-WHITEHSE-");
    EXPECT_EQ(as_map(command_environment(npt, CommandEvent::alert))["SAMEDEC_IS_NATIONAL"], "Y");

    // A tone without a header: every SAME variable is there, empty.
    Alert tone;
    tone.kind = AlertKind::tone;
    tone.sample_rate_hz = 48000;
    tone.wav_path = "/rec/TONE.wav";
    const auto tone_env = as_map(command_environment(tone, CommandEvent::alert));
    EXPECT_EQ(tone_env.size(), 15u);
    for (const auto& [name, value] : tone_env) {
        if (name.starts_with("SAMEDEC_") && name != "SAMEDEC_RATE") {
            EXPECT_EQ(value, "") << name;
        }
    }
    EXPECT_EQ(tone_env.at("SAMEDEC_RATE"), "48000");
    EXPECT_EQ(tone_env.at("NIMBUSWATCH_KIND"), "tone");

    Alert saved = eas_alert("ZCZC-WXR-TOR-048201+0030-0492315-KHGX/NWS-");
    saved.alert_log_path = "/rec/logs/EAS_X.txt";
    saved.raw_log_path = "/rec/EAS_X.raw.txt";
    saved.duration_seconds = 61.25;
    const auto saved_env = as_map(command_environment(saved, CommandEvent::saved));
    EXPECT_EQ(saved_env.at("NIMBUSWATCH_EVENT"), "saved");
    EXPECT_EQ(saved_env.at("NIMBUSWATCH_ALERT_LOG"), "/rec/logs/EAS_X.txt");
    EXPECT_EQ(saved_env.at("NIMBUSWATCH_RAW_LOG"), "/rec/EAS_X.raw.txt");
    EXPECT_EQ(saved_env.at("NIMBUSWATCH_DURATION"), "61.250");
}

TEST(CommandEnvironmentTest, OurVariablesReplaceInheritedOnes) {
    const std::vector<std::string> merged =
        merged_environment({"PATH=/bin", "SAMEDEC_EVT=OLD", "HOME=/root", "NOEQUALS"},
                           {{"SAMEDEC_EVT", "TOR"}, {"NIMBUSWATCH_EVENT", "alert"}});
    EXPECT_EQ(merged, (std::vector<std::string>{"PATH=/bin", "HOME=/root", "NOEQUALS",
                                                "SAMEDEC_EVT=TOR", "NIMBUSWATCH_EVENT=alert"}));
}

}  // namespace
}  // namespace nimbuswatch::routing
