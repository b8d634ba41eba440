// The table of settings: its entries agree with Config and with each other,
// and the file is checked against every rule at load (the value used
// instead, the message naming file, line, key and rule).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/setting_fields.h"
#include "config_test_support.h"

namespace nimbuswatch::config::test {
namespace {

bool member_fits_kind(const SettingField& f) {
    switch (f.kind) {
        case Kind::Bool:
            return std::holds_alternative<bool Config::*>(f.member);
        case Kind::Int:
            return std::holds_alternative<int Config::*>(f.member);
        case Kind::Float:
            return std::holds_alternative<double Config::*>(f.member);
        case Kind::InputDevice:
        case Kind::OutputDevice:
            return std::holds_alternative<std::optional<int> Config::*>(f.member);
        default:
            return std::holds_alternative<std::string Config::*>(f.member);
    }
}

TEST(SettingFields, EntriesAgreeWithConfigAndTheDialog) {
    std::set<std::string> keys;
    const std::set<std::string> tabs(std::begin(kSettingsTabs), std::end(kSettingsTabs));
    for (const SettingField& f : setting_fields()) {
        const std::string where = std::string(f.section) + "/" + f.key;
        SCOPED_TRACE(where);
        EXPECT_TRUE(keys.insert(where).second) << "twice in the table";
        EXPECT_TRUE(member_fits_kind(f));
        EXPECT_TRUE(check_value(f, default_text(f))) << "the default breaks the rule";
        if (f.kind == Kind::Int || f.kind == Kind::Float) {
            EXPECT_LT(f.min, f.max);
            EXPECT_GT(f.step, 0);
        }
        if (f.kind == Kind::Choice) {
            EXPECT_FALSE(f.choices.empty());
        }
        if (f.tab != nullptr) {
            EXPECT_TRUE(tabs.count(f.tab)) << f.tab;
            EXPECT_NE(f.label, nullptr);
            EXPECT_EQ(f.layout == Layout::Page, f.group == nullptr);
        }
    }
    for (const char* tab : kSettingsTabs) {
        EXPECT_FALSE(tab_fields(tab).empty()) << tab;
    }
}

// Each number and choice setting of the file, out of its range (below and
// above) or off its list: the load goes on with the default and one message.
struct RuleCase {
    const SettingField* field;
    std::string text;
};

std::vector<RuleCase> rule_breaking_values() {
    std::vector<RuleCase> cases;
    for (const SettingField& f : setting_fields()) {
        if (f.kind == Kind::Int) {
            cases.push_back({&f, std::to_string(static_cast<long long>(f.min) - 1)});
            cases.push_back({&f, std::to_string(static_cast<long long>(f.max) + 1)});
        } else if (f.kind == Kind::Float) {
            cases.push_back({&f, fmt::format("{}", f.min - 0.001)});
            cases.push_back({&f, fmt::format("{}", f.max * 1.5 + 1)});
        } else if (f.kind == Kind::Choice) {
            cases.push_back({&f, "nonsense"});
        }
    }
    return cases;
}

TEST_F(SettingsFileTest, EveryRuleIsCheckedAtLoadAndTheDefaultUsed) {
    const std::vector<RuleCase> cases = rule_breaking_values();
    ASSERT_GE(cases.size(), 30u);
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(std::string(c.field->section) + "/" + c.field->key + " = " + c.text);
        nimbuswatch::test::write_file(
            path(), fmt::format("[{}]\n{} = {}\n", c.field->section, c.field->key, c.text));
        std::vector<std::string> problems;
        const Config loaded = load_config(path(), &problems);
        EXPECT_EQ(value_text(*c.field, loaded), default_text(*c.field));
        ASSERT_EQ(problems.size(), 1u);
        const std::string& message = problems.front();
        for (const std::string& part :
             {path() + ", line 2", fmt::format("[{}] {}", c.field->section, c.field->key),
              rule_text(*c.field), "the default " + default_text(*c.field) + " is used"}) {
            EXPECT_NE(message.find(part), std::string::npos) << part << " missing in: " << message;
        }
        EXPECT_EQ(nimbuswatch::test::read_file(path()),
                  fmt::format("[{}]\n{} = {}\n", c.field->section, c.field->key, c.text));
    }
}

TEST_F(SettingsFileTest, ValuesAtTheBoundsAndChoicesInAnyCaseAreTaken) {
    std::vector<std::string> problems;
    const Config c = load_text_with(
        "[tone]\nthreshold = 0\nsmooth_frames = 20\nmin_duration = 0.1\n[recording]\n"
        "pre_buffer = 0\n[audio]\nsample_rate = 8000\n[upload]\nmode = Remote\nprotocol = FTP\n"
        "port = 65535\n",
        problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(c.tone_threshold, 0.0);
    EXPECT_EQ(c.tone_smooth_frames, 20);
    EXPECT_EQ(c.tone_min_duration, 0.1);
    EXPECT_EQ(c.pre_buffer_seconds, 0.0);
    EXPECT_EQ(c.sample_rate, 8000);
    EXPECT_EQ(c.upload_mode, "remote");
    EXPECT_EQ(c.upload_protocol, "ftp");
    EXPECT_EQ(c.upload_port, 65535);
}

TEST_F(SettingsFileTest, ManyProblemsAreAllReportedInFileOrder) {
    std::vector<std::string> problems;
    const Config c = load_text_with(
        "[tone]\nsmooth_frames = 0\n[recording]\npre_buffer = -5\n[upload]\nmode = remtoe\n",
        problems);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].find("line 2: [tone] smooth_frames = 0 is outside 1 to 20; the default "
                               "9 is used instead"),
              std::string::npos)
        << problems[0];
    EXPECT_NE(problems[1].find("line 4: [recording] pre_buffer = -5 is outside 0 to 600"),
              std::string::npos)
        << problems[1];
    EXPECT_NE(problems[2].find("[upload] mode = 'remtoe' is not one of local, remote or both"),
              std::string::npos)
        << problems[2];
    EXPECT_EQ(c.tone_smooth_frames, 9);
    EXPECT_EQ(c.pre_buffer_seconds, 10.0);
    EXPECT_EQ(c.upload_mode, "local");
    // A value of the wrong kind still fails the whole load.
    EXPECT_NE(load_error("[tone]\nsmooth_frames = many\n").find("not an integer"),
              std::string::npos);
}

TEST_F(SettingsFileTest, WebhookAddressesMustBeHttps) {
    const struct {
        const char* value;
        const char* used;
        std::vector<std::string> named;
    } cases[] = {
        {"http://discord.com/api/webhooks/1/TOKEN",
         "",
         {"http://discord.com/…", "not an https://"}},
        {"HTTPS://discord.com/api/webhooks/1/TOKEN",
         "HTTPS://discord.com/api/webhooks/1/TOKEN",
         {}},
        {"https://a.example/h/TOKEN, http://user:TOKEN@b.example:8080/h?TOKEN",
         "https://a.example/h/TOKEN",
         {"http://b.example:8080/…", "that address is not used"}},
        {"discord.com/api/webhooks/1/TOKEN, ftp://c.example/TOKEN",
         "",
         {"discord.com/…, ftp://c.example/…", "those addresses are not used"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::string> problems;
        const Config loaded = load_text_with(
            std::string("[discord]\nenabled = True\nwebhook_url = ") + c.value + "\n", problems);
        EXPECT_EQ(loaded.webhook_url, c.used);
        EXPECT_TRUE(loaded.webhook_enabled);
        ASSERT_EQ(problems.size(), c.named.empty() ? 0u : 1u);
        for (const std::string& message : problems) {
            EXPECT_EQ(message.find("TOKEN"), std::string::npos) << message;
            EXPECT_NE(message.find("line 3: [discord] webhook_url"), std::string::npos) << message;
            for (const std::string& part : c.named) {
                EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
            }
        }
    }
}

// The filter lists and the commands: what is taken, and what is refused at
// load with the list left empty (every code passes) or no command run.
TEST_F(SettingsFileTest, FilterListsAndCommandsAreChecked) {
    const struct {
        const char* section;
        const char* key;
        std::string value;
        std::string used;   // what the record holds after the load
        std::string named;  // in the one problem, or empty for none
    } cases[] = {
        {"filter", "events", "TOR, SVR ??W,,", "TOR, SVR ??W,,", ""},
        {"filter", "events", "tor ??a", "tor ??a", ""},
        {"filter", "events", "TOR, TORN", "", "'TORN' is not an event code or pattern"},
        {"filter", "events", "T*R", "", "'T*R' is not an event code or pattern"},
        {"filter_discord", "exclude_events", "RW", "", "[filter_discord] exclude_events = 'RW'"},
        {"filter", "locations", "048201 020000,000000", "048201 020000,000000", ""},
        {"filter", "locations", "48201", "", "'48201' is not a location code PSSCCC (six digits)"},
        {"filter_command", "locations", "04820A", "", "'04820A' is not a location code"},
        {"filter", "originators", "WXR, civ", "WXR, civ", ""},
        {"filter", "originators", "NWS1", "", "'NWS1' is not an originator code"},
        {"commands", "on_alert", "", "", ""},
        {"commands", "on_alert", "/bin/echo 'two words' \"$HOME\"",
         "/bin/echo 'two words' \"$HOME\"", ""},
        {"commands", "on_saved", "sh -c 'exit 0'", "sh -c 'exit 0'", ""},
        {"commands", "on_alert", "/nonexistent/alert-script --x", "",
         "'/nonexistent/alert-script' is not a program that can be started"},
        {"commands", "on_saved", "no-such-program-anywhere", "",
         "'no-such-program-anywhere' is not a program"},
        {"commands", "on_alert", "/bin/echo 'open", "", "has an unterminated '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key + " = " + c.value);
        const SettingField* field = find_setting(c.section, c.key);
        ASSERT_NE(field, nullptr);
        std::vector<std::string> problems;
        const Config loaded =
            load_text_with(fmt::format("[{}]\n{} = {}\n", c.section, c.key, c.value), problems);
        EXPECT_EQ(value_text(*field, loaded), c.used);
        ASSERT_EQ(problems.size(), c.named.empty() ? 0u : 1u);
        for (const std::string& message : problems) {
            EXPECT_NE(message.find(c.named), std::string::npos) << message;
            EXPECT_NE(message.find("line 2"), std::string::npos) << message;
            EXPECT_NE(message.find(field->kind == Kind::Command ? "no command is run"
                                                                : "the list is left empty"),
                      std::string::npos)
                << message;
        }
    }
}

}  // namespace
}  // namespace nimbuswatch::config::test
