// The alert router's hand-over: which calls reach which output, and in
// which order, for the sequences the coordinator makes.

#include "routing/alert_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nimbuswatch::routing {
namespace {

// Records every call as one line; throws on every call when told to.
class RecordingOutput : public AlertOutput {
  public:
    RecordingOutput(std::string name, std::vector<std::string>& journal, bool fail = false)
        : name_(std::move(name)), journal_(journal), fail_(fail) {}

    std::string name() const override { return name_; }
    void on_alert_started(const Alert& alert) override { note("start " + alert.name); }
    void on_alert_audio(std::span<const float> block) override {
        note("audio " + std::to_string(block.size()));
    }
    void on_alert_ended(const Alert& alert, AlertEnd how) override {
        note("end " + alert.name + (how == AlertEnd::cancelled ? " cancelled" : ""));
    }
    void on_alert_saved(const Alert& alert) override {
        note("saved " + alert.name + " " + alert.wav_path.string());
    }
    void stop() override { note("stop"); }

  private:
    void note(const std::string& what) {
        journal_.push_back(name_ + ": " + what);
        if (fail_) {
            throw std::runtime_error("broken");
        }
    }
    std::string name_;
    std::vector<std::string>& journal_;
    bool fail_;
};

Alert alert_named(const std::string& name, const std::string& wav = "") {
    Alert a;
    a.name = name;
    a.wav_path = wav;
    return a;
}

TEST(AlertRouterTest, CallsReachEveryOutputInOrderAndAFailingOneHarmsNoOther) {
    std::vector<std::string> journal;
    std::vector<std::string> errors;
    AlertRouterOptions options;
    options.log = [&](LogLevel level, const std::string& line) {
        if (level == LogLevel::error) {
            errors.push_back(line);
        }
    };
    AlertRouter router(std::move(options));
    router.add_output(std::make_unique<RecordingOutput>("A", journal, /*fail=*/true));
    router.add_output(std::make_unique<RecordingOutput>("B", journal));
    const std::vector<float> block(4);

    router.alert_audio(block);  // nothing open yet
    router.alert_started(alert_named("EAS_TOR_1"));
    router.alert_audio(block);
    router.alert_ended(AlertEnd::end_of_message);
    router.alert_audio(block);                     // after the end: dropped
    router.alert_ended(AlertEnd::end_of_message);  // only once
    router.alert_saved(alert_named("EAS_TOR_1", "/r/EAS_TOR_1.wav"));
    router.alert_saved(alert_named("EAS_TOR_1", "/r/EAS_TOR_1.wav"));  // closed already
    router.stop();

    EXPECT_EQ(journal,
              (std::vector<std::string>{
                  "A: start EAS_TOR_1", "B: start EAS_TOR_1", "A: audio 4", "B: audio 4",
                  "A: end EAS_TOR_1", "B: end EAS_TOR_1", "A: saved EAS_TOR_1 /r/EAS_TOR_1.wav",
                  "B: saved EAS_TOR_1 /r/EAS_TOR_1.wav", "A: stop", "B: stop"}));
    EXPECT_EQ(errors, (std::vector<std::string>{"Alert EAS_TOR_1: start failed for A: broken",
                                                "Alert EAS_TOR_1: audio failed for A: broken",
                                                "Alert EAS_TOR_1: end failed for A: broken",
                                                "Alert EAS_TOR_1: saved failed for A: broken",
                                                "Stopping A failed: broken"}));
}

TEST(AlertRouterTest, ACancelledOrReplacedAlertGetsNoSavedCall) {
    struct Case {
        std::string name;
        std::function<void(AlertRouter&)> run;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"cancelled tone",
         [](AlertRouter& r) {
             r.alert_started(alert_named("TONE_1"));
             r.alert_ended(AlertEnd::cancelled);
             r.alert_saved(alert_named("TONE_1", "/t.wav"));
         },
         {"A: start TONE_1", "A: end TONE_1 cancelled"}},
        {"saved record of another alert",
         [](AlertRouter& r) {
             r.alert_started(alert_named("EAS_2"));
             r.alert_ended(AlertEnd::end_of_message);
             r.alert_saved(alert_named("EAS_1", "/1.wav"));
             r.alert_saved(alert_named("EAS_2", "/2.wav"));
         },
         {"A: start EAS_2", "A: end EAS_2"}},
        {"a new alert replaces one never saved",
         [](AlertRouter& r) {
             r.alert_started(alert_named("EAS_1"));
             r.alert_ended(AlertEnd::end_of_message);
             r.alert_started(alert_named("EAS_2"));
             r.alert_ended(AlertEnd::end_of_message);
             r.alert_saved(alert_named("EAS_2", "/2.wav"));
         },
         {"A: start EAS_1", "A: end EAS_1", "A: start EAS_2", "A: end EAS_2",
          "A: saved EAS_2 /2.wav"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> journal;
        AlertRouter router;
        router.add_output(std::make_unique<RecordingOutput>("A", journal));
        c.run(router);
        EXPECT_EQ(journal, c.expected);
    }
}

// The log lines of a router, "INFO ..." / "WARNING ..." / "ERROR ...".
struct LogLines {
    std::vector<std::string> lines;
    RoutingLog sink() {
        return [this](LogLevel level, const std::string& line) {
            const char* name = level == LogLevel::info      ? "INFO "
                               : level == LogLevel::warning ? "WARNING "
                                                            : "ERROR ";
            lines.push_back(name + line);
        };
    }
};

Alert same_alert(const std::string& raw, const std::string& event, std::vector<std::string> places,
                 util::TimePoint at, std::chrono::minutes valid = std::chrono::minutes(30)) {
    Alert a;
    a.name = "EAS_" + event + "_1";
    a.started_at = at;
    a.header.raw = raw;
    a.header.event_code = event;
    a.header.originator = "WXR";
    a.header.locations = std::move(places);
    a.purge_time = std::chrono::time_point_cast<std::chrono::seconds>(at) + valid;
    return a;
}

const util::TimePoint kT0{std::chrono::seconds(1'700'000'000)};

TEST(AlertRouterTest, EveryFilterDecisionIsLogged) {
    std::vector<std::string> journal;
    LogLines log;
    AlertRouterOptions options;
    options.log = log.sink();
    AlertRouter router(std::move(options));
    router.add_output(std::make_unique<RecordingOutput>("Discord", journal),
                      AlertFilter({.locations = {"048157"}}));
    router.add_output(std::make_unique<RecordingOutput>("the alert speaker", journal));
    router.add_output(std::make_unique<RecordingOutput>("the uploader", journal),
                      AlertFilter({.tone_only = false}));

    const struct {
        Alert alert;
        std::vector<std::string> lines;
        std::vector<std::string> started;
    } cases[] = {
        {same_alert("ZCZC-WXR-TOR-048201+0030-1051700-KHGX/NWS-", "TOR", {"048201"}, kT0),
         {"INFO Alert EAS_TOR_1 not sent to Discord: location 048201 not in the filter",
          "INFO Alert EAS_TOR_1 goes to the alert speaker, the uploader"},
         {"the alert speaker: start EAS_TOR_1", "the uploader: start EAS_TOR_1"}},
        {same_alert("ZCZC-PEP-EAN-000000+0400-1051700-WHITEHSE-", "EAN", {"000000"}, kT0),
         {"INFO Alert EAS_EAN_1 is a national-level message (EAN): it passes every filter",
          "INFO Alert EAS_EAN_1 goes to Discord, the alert speaker, the uploader"},
         {"Discord: start EAS_EAN_1", "the alert speaker: start EAS_EAN_1",
          "the uploader: start EAS_EAN_1"}},
        {[] {
             Alert tone;
             tone.kind = AlertKind::tone;
             tone.name = "TONE_1050Hz_1";
             return tone;
         }(),
         {"INFO Alert TONE_1050Hz_1 not sent to the uploader: attention tones without a SAME "
          "header are left out",
          "INFO Alert TONE_1050Hz_1 goes to Discord, the alert speaker"},
         {"Discord: start TONE_1050Hz_1", "the alert speaker: start TONE_1050Hz_1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alert.name);
        log.lines.clear();
        journal.clear();
        router.alert_started(c.alert);
        EXPECT_EQ(log.lines, c.lines);
        EXPECT_EQ(journal, c.started);
        router.alert_ended(AlertEnd::end_of_message);
    }
}

// Which second hearing of a header is a repeat, with the store read again
// from its file in between (a restart).
TEST(AlertRouterTest, RepeatsAreRecognisedAcrossARestartUntilThePurgeTime) {
    const std::string tor = "ZCZC-WXR-TOR-048201+0030-3181400-KHGX/NWS-";
    using std::chrono::minutes;
    const struct {
        const char* name;
        Alert second;
        bool repeat;
    } cases[] = {
        {"same header within its valid time", same_alert(tor, "TOR", {"048201"}, kT0 + minutes(10)),
         true},
        {"same header just before the purge time",
         same_alert(tor, "TOR", {"048201"}, kT0 + minutes(30) - std::chrono::seconds(1)), true},
        {"same header at its purge time", same_alert(tor, "TOR", {"048201"}, kT0 + minutes(30)),
         false},
        {"new location",
         same_alert("ZCZC-WXR-TOR-048201-048157+0030-3181400-KHGX/NWS-", "TOR",
                    {"048201", "048157"}, kT0 + minutes(5)),
         false},
        {"new valid time",
         same_alert("ZCZC-WXR-TOR-048201+0045-3181400-KHGX/NWS-", "TOR", {"048201"},
                    kT0 + minutes(5)),
         false},
        {"new issue time",
         same_alert("ZCZC-WXR-TOR-048201+0030-3181405-KHGX/NWS-", "TOR", {"048201"},
                    kT0 + minutes(5)),
         false},
        {"another sender",
         same_alert("ZCZC-WXR-TOR-048201+0030-3181400-KEWX/NWS-", "TOR", {"048201"},
                    kT0 + minutes(5)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "notified_alerts.json";
        std::vector<std::string> journal;
        {
            AlertRouterOptions options;
            options.repeats = std::make_unique<RepeatStore>(file, nullptr);
            AlertRouter first_run(std::move(options));
            first_run.add_output(std::make_unique<RecordingOutput>("Discord", journal));
            EXPECT_FALSE(
                first_run.alert_started(same_alert(tor, "TOR", {"048201"}, kT0)).repeat_of);
        }
        LogLines log;
        AlertRouterOptions options;
        options.log = log.sink();
        options.repeats = std::make_unique<RepeatStore>(file, options.log);
        options.time_text = [](util::TimePoint t) {
            return t == kT0 ? std::string("T0") : std::string("another time");
        };
        AlertRouter second_run(std::move(options));
        second_run.add_output(std::make_unique<RecordingOutput>("Discord", journal));
        journal.clear();
        const Alert routed = second_run.alert_started(c.second);
        EXPECT_EQ(routed.repeat_of.has_value(), c.repeat);
        if (c.repeat) {
            EXPECT_EQ(*routed.repeat_of, kT0);
            EXPECT_TRUE(journal.empty());
            EXPECT_EQ(log.lines,
                      (std::vector<std::string>{"INFO Alert EAS_TOR_1 is a repeat of the alert "
                                                "received at T0: no output acts on it"}));
            // Its saved files go nowhere either.
            second_run.alert_ended(AlertEnd::end_of_message);
            second_run.alert_saved(c.second);
            EXPECT_TRUE(journal.empty());
        } else {
            EXPECT_EQ(journal, std::vector<std::string>{"Discord: start EAS_TOR_1"});
        }
    }
}

TEST(AlertRouterTest, RepeatStoreKeepsOnlyWhatIsNotPurgedAndSurvivesADamagedFile) {
    test::TempDir dir;
    const auto file = dir / "notified_alerts.json";
    test::write_file(file, "{\"alerts\": [ {\"header\": 5");
    LogLines log;
    {
        RepeatStore store(file, log.sink());
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(
            log.lines[0].rfind("WARNING Cannot read the alerts acted on from " + file.string(), 0),
            0u)
            << log.lines[0];
        EXPECT_EQ(store.size(), 0u);
        store.remember("A", kT0, kT0 + std::chrono::minutes(30));
        store.remember("B", kT0 + std::chrono::minutes(1), kT0 + std::chrono::hours(2));
        // Remembering again moves the time on; A has passed its purge time
        // by then and is dropped.
        store.remember("B", kT0 + std::chrono::minutes(40), kT0 + std::chrono::hours(2));
        EXPECT_EQ(store.size(), 1u);
    }
    RepeatStore reread(file, log.sink());
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(reread.size(), 1u);
    EXPECT_FALSE(reread.find("A", kT0 + std::chrono::minutes(41)));
    EXPECT_EQ(reread.find("B", kT0 + std::chrono::minutes(41)), kT0 + std::chrono::minutes(40));
    EXPECT_FALSE(reread.find("B", kT0 + std::chrono::hours(2)));
    // No temporary file is left beside it.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST(AlertRouterTest, AHeaderWithoutAUsablePurgeTimeCountsForAnHour) {
    test::TempDir dir;
    AlertRouterOptions options;
    options.repeats = std::make_unique<RepeatStore>(dir / "r.json", nullptr);
    AlertRouter router(std::move(options));
    std::vector<std::string> journal;
    router.add_output(std::make_unique<RecordingOutput>("Discord", journal));
    const std::string raw = "ZCZC-WXR-ADR-048201+0000-3181400-KHGX/NWS-";
    router.alert_started(same_alert(raw, "ADR", {"048201"}, kT0, std::chrono::minutes(0)));
    EXPECT_TRUE(
        router
            .alert_started(same_alert(raw, "ADR", {"048201"}, kT0 + std::chrono::minutes(59),
                                      std::chrono::minutes(0)))
            .repeat_of);
    EXPECT_FALSE(
        router
            .alert_started(same_alert(raw, "ADR", {"048201"}, kT0 + std::chrono::minutes(60),
                                      std::chrono::minutes(0)))
            .repeat_of);
    EXPECT_EQ(journal.size(), 2u);
}

// The window's list sees every alert heard: filtered ones and repeats too,
// without being named in the decisions.
TEST(AlertRouterTest, AnObserverSeesEveryAlertRepeatsToo) {
    test::TempDir dir;
    LogLines log;
    AlertRouterOptions options;
    options.log = log.sink();
    options.repeats = std::make_unique<RepeatStore>(dir / "r.json", nullptr);
    AlertRouter router(std::move(options));
    std::vector<std::string> journal;
    router.add_output(std::make_unique<RecordingOutput>("Discord", journal),
                      AlertFilter({.events = {"SVR"}}));
    router.add_observer(std::make_unique<RecordingOutput>("the window", journal));
    const std::string raw = "ZCZC-WXR-TOR-048201+0030-3181400-KHGX/NWS-";
    router.alert_started(same_alert(raw, "TOR", {"048201"}, kT0));
    router.alert_ended(AlertEnd::end_of_message);
    router.alert_saved(same_alert(raw, "TOR", {"048201"}, kT0));
    router.alert_started(same_alert(raw, "TOR", {"048201"}, kT0 + std::chrono::minutes(1)));
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "the window: start EAS_TOR_1", "the window: end EAS_TOR_1",
                           "the window: saved EAS_TOR_1 ", "the window: start EAS_TOR_1"}));
    EXPECT_EQ(log.lines.front(),
              "INFO Alert EAS_TOR_1 not sent to Discord: event TOR not in the filter");
    for (const std::string& line : log.lines) {
        EXPECT_EQ(line.find("the window"), std::string::npos) << line;
    }
}

TEST(AlertRouterTest, WithActOnRepeatsARepeatStillGoesOut) {
    test::TempDir dir;
    AlertRouterOptions options;
    options.repeats = std::make_unique<RepeatStore>(dir / "r.json", nullptr);
    options.act_on_repeats = true;
    AlertRouter router(std::move(options));
    std::vector<std::string> journal;
    router.add_output(std::make_unique<RecordingOutput>("Discord", journal));
    const std::string raw = "ZCZC-WXR-TOR-048201+0030-3181400-KHGX/NWS-";
    router.alert_started(same_alert(raw, "TOR", {"048201"}, kT0));
    const Alert second =
        router.alert_started(same_alert(raw, "TOR", {"048201"}, kT0 + std::chrono::minutes(1)));
    EXPECT_EQ(second.repeat_of, kT0);
    EXPECT_EQ(journal,
              (std::vector<std::string>{"Discord: start EAS_TOR_1", "Discord: start EAS_TOR_1"}));
}

}  // namespace
}  // namespace nimbuswatch::routing
