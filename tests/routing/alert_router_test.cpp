// The alert router's hand-over: which calls reach which output, and in
// which order, for the sequences the coordinator makes.

#include "routing/alert_router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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
    AlertRouter router([&](const std::string& line) { errors.push_back(line); });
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
    EXPECT_EQ(errors,
              (std::vector<std::string>{
                  "Alert EAS_TOR_1: start failed: broken", "Alert EAS_TOR_1: audio failed: broken",
                  "Alert EAS_TOR_1: end failed: broken", "Alert EAS_TOR_1: saved failed: broken",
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

}  // namespace
}  // namespace nimbuswatch::routing
