// Alert filters: SAME area overlap, event patterns, test messages,
// originators, tone-only alerts and national-level pass-through.

#include "routing/alert_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/eas_decoder.h"

namespace nimbuswatch::routing {
namespace {

Alert same_alert(const std::string& line) {
    const auto header = detection::parse_eas_header(line, util::TimePoint{});
    EXPECT_TRUE(header.has_value()) << line;
    Alert a;
    a.name = "EAS_X";
    a.header = header.value_or(detection::EASHeader{});
    return a;
}

TEST(AlertFilterTest, LocationsOverlapAsSameAreasDo) {
    const struct {
        const char* wanted;
        const char* heard;
        bool overlap;
    } cases[] = {
        // A whole county takes itself, a part of it, its whole state, the country.
        {"020103", "020103", true},
        {"020103", "120103", true},
        {"020103", "920103", true},
        {"020103", "020000", true},
        {"020103", "000000", true},
        {"020103", "020105", false},
        {"020103", "021103", false},  // another state, same county number
        {"020103", "000103", false},
        // A part of a county takes the same part, the whole county, the state.
        {"120103", "120103", true},
        {"120103", "020103", true},
        {"120103", "020000", true},
        {"120103", "000000", true},
        {"120103", "220103", false},
        {"120103", "120105", false},
        // A whole state takes every county and part in it, and the country.
        {"020000", "020103", true},
        {"020000", "720999", true},
        {"020000", "000000", true},
        {"020000", "030000", false},
        // The whole country takes everything.
        {"000000", "048201", true},
        {"000000", "000000", true},
        // Not location codes at all.
        {"02010", "020103", false},
        {"020103", "02010A", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wanted) + " / " + c.heard);
        EXPECT_EQ(locations_overlap(c.wanted, c.heard), c.overlap);
        // Overlap is mutual.
        EXPECT_EQ(locations_overlap(c.heard, c.wanted), c.overlap);
    }
}

TEST(AlertFilterTest, EventPatternsAndTheTestAndNationalLists) {
    const struct {
        const char* pattern;
        const char* code;
        bool matches;
    } patterns[] = {
        {"TOR", "TOR", true}, {"TOR", "TOA", false}, {"??W", "FFW", true}, {"??W", "FFA", false},
        {"??A", "TOA", true}, {"T??", "TSW", true},  {"???", "EAN", true}, {"??W", "", false},
        {"??", "TO", true},   {"TO", "TOR", false},
    };
    for (const auto& p : patterns) {
        SCOPED_TRACE(std::string(p.pattern) + " / " + p.code);
        EXPECT_EQ(event_matches(p.pattern, p.code), p.matches);
    }
    for (const char* code : {"RWT", "RMT", "DMO", "NPT"}) {
        EXPECT_TRUE(is_test_event(code)) << code;
    }
    for (const char* code : {"TOR", "EAN", "ADR", ""}) {
        EXPECT_FALSE(is_test_event(code)) << code;
    }

    const struct {
        const char* header;
        bool national;
    } national[] = {
        {"ZCZC-PEP-EAN-000000+0400-1051700-WHITEHSE-", true},
        {"ZCZC-PEP-EAN-020103+0400-1051700-WHITEHSE-", true},
        {"ZCZC-PEP-EAT-000000+0400-1051700-WHITEHSE-", true},
        {"ZCZC-PEP-NPT-000000+0100-1051700-WHITEHSE-", true},
        {"ZCZC-PEP-NIC-000000+0100-1051700-WHITEHSE-", true},
        {"ZCZC-WXR-RMT-020103-000000+0100-1051700-KXXX/NWS-", true},
        {"ZCZC-WXR-RMT-020103+0100-1051700-KXXX/NWS-", false},
        {"ZCZC-WXR-NPT-020000+0100-1051700-KXXX/NWS-", false},
        {"ZCZC-WXR-RWT-000000+0100-1051700-KXXX/NWS-", false},
        {"ZCZC-WXR-TOR-000000+0100-1051700-KXXX/NWS-", false},
    };
    for (const auto& n : national) {
        SCOPED_TRACE(n.header);
        EXPECT_EQ(is_national_level(same_alert(n.header).header), n.national);
    }
}

TEST(AlertFilterTest, DecisionsAndTheirReasons) {
    const std::string tor_harris = "ZCZC-WXR-TOR-048201+0030-1051700-KHGX/NWS-";
    const std::string svr_two = "ZCZC-WXR-SVR-048201-048157+0100-1051700-KHGX/NWS-";
    const std::string rwt_harris = "ZCZC-WXR-RWT-048201+0030-1051700-KHGX/NWS-";
    const std::string civ_lae = "ZCZC-CIV-LAE-048201+0100-1051700-HARRISCO-";
    const std::string ean = "ZCZC-PEP-EAN-000000+0400-1051700-WHITEHSE-";
    const std::string npt_state = "ZCZC-PEP-NPT-048000+0100-1051700-WHITEHSE-";
    const struct {
        const char* name;
        FilterRules rules;
        std::string header;  // empty: an attention tone without one
        bool pass;
        std::string reason;
    } cases[] = {
        {"empty filter takes all", {}, tor_harris, true, ""},
        {"empty filter takes a tone", {}, "", true, ""},
        {"tone left out",
         {.tone_only = false},
         "",
         false,
         "attention tones without a SAME header are left out"},
        {"wanted code", {.events = {"TOR"}}, tor_harris, true, ""},
        {"pattern for warnings",
         {.events = {"??W", "TOR"}},
         svr_two,
         false,
         "event SVR not in the filter"},
        {"pattern takes", {.events = {"SV?"}}, svr_two, true, ""},
        {"left out by pattern",
         {.exclude_events = {"??A", "S??"}},
         svr_two,
         false,
         "event SVR left out by the filter (S?"
         "?)"},
        {"exclude wins over take",
         {.events = {"SVR"}, .exclude_events = {"SVR"}},
         svr_two,
         false,
         "event SVR left out by the filter (SVR)"},
        {"tests off", {.tests = false}, rwt_harris, false, "test message RWT (tests are left out)"},
        {"tests on", {.tests = true}, rwt_harris, true, ""},
        {"originator",
         {.originators = {"WXR"}},
         civ_lae,
         false,
         "originator CIV not in the filter"},
        {"originator taken", {.originators = {"WXR", "CIV"}}, civ_lae, true, ""},
        {"my county", {.locations = {"048201"}}, tor_harris, true, ""},
        {"another county",
         {.locations = {"048157"}},
         tor_harris,
         false,
         "location 048201 not in the filter"},
        {"one of two locations", {.locations = {"148157"}}, svr_two, true, ""},
        {"none of two",
         {.locations = {"048339"}},
         svr_two,
         false,
         "locations 048201, 048157 not in the filter"},
        {"my state", {.locations = {"048000"}}, svr_two, true, ""},
        {"national EAN passes everything",
         {.events = {"TOR"},
          .exclude_events = {"EAN"},
          .locations = {"020103"},
          .originators = {"WXR"},
          .tests = false},
         ean,
         true,
         ""},
        {"a state NPT is a test",
         {.tests = false},
         npt_state,
         false,
         "test message NPT (tests are left out)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Alert alert;
        if (c.header.empty()) {
            alert.kind = AlertKind::tone;
        } else {
            alert = same_alert(c.header);
        }
        const FilterDecision d = AlertFilter(c.rules).decide(alert);
        EXPECT_EQ(d.pass, c.pass);
        EXPECT_EQ(d.reason, c.reason);
    }
}

}  // namespace
}  // namespace nimbuswatch::routing
