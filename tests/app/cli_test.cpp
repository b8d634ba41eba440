#include "app/cli.h"

#include <gtest/gtest.h>

#include "update/version.h"

namespace nimbuswatch::app {
namespace {

TEST(CommandLineTest, HelpHasTheDescriptionEveryOptionAndTheExamplesBlock) {
    const ParseOutcome outcome = parse_command_line({"--help"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_FALSE(outcome.command_line);
    const std::string& help = outcome.out;
    for (const char* text : {
             "Nimbuswatch - NOAA Weather Radio Monitoring Suite",
             "Usage: nimbuswatch",
             "--nogui",
             "Run in command-line mode without GUI",
             "-l,--list-devices",
             "List available audio input devices",
             "-d,--device",
             "Audio input device ID (use --list-devices to see available)",
             "-o,--output",
             "Output directory for recordings and logs",
             "-c,--config",
             "Configuration file path",
             "config.ini",
             "-r,--sample-rate",
             "Audio sample rate in Hz (default: 22050)",
             "--input PATH",
             "Read audio from a WAV file, or raw 16-bit mono PCM from standard input with - (at "
             "the rate -r gives: the sender's rate), instead of a sound card",
         }) {
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    }
    const std::string examples =
        "\n\nExamples:\n"
        "    nimbuswatch                    Start GUI mode\n"
        "    nimbuswatch --nogui            Start command-line mode\n"
        "    nimbuswatch --list-devices     List available audio devices\n"
        "    nimbuswatch --device 2         Use audio device #2\n"
        "    nimbuswatch --output ./alerts  Save recordings to ./alerts\n";
    ASSERT_GE(help.size(), examples.size());
    EXPECT_EQ(help.find("\n\n\n"), std::string::npos) << help;
    EXPECT_EQ(help.find("Usage: nimbuswatch [OPTIONS]\n"), help.find("Usage:")) << help;
    EXPECT_EQ(help.substr(help.size() - examples.size()), examples) << help;
    EXPECT_EQ(parse_command_line({"-h"}).out, help);
    EXPECT_NE(help.find(settings_file_text() + examples), std::string::npos) << help;
    // The filter rules come before the examples, with their own examples.
    const std::size_t filters = help.find("\nAlert filters (config.ini):\n");
    ASSERT_NE(filters, std::string::npos) << help;
    EXPECT_LT(filters, help.find("\nExamples:\n"));
    for (const char* text : {"My county only", "[filter] locations = 048201", "tests = False",
                             "[filter_discord] own = True", "act_on_repeats = True"}) {
        EXPECT_NE(help.find(text, filters), std::string::npos) << text;
    }
}

TEST(CommandLineTest, HelpWithoutTheWindowHasNoGuiExample) {
    const std::string help = parse_command_line({"--help"}, false).out;
    EXPECT_EQ(help.find("GUI mode"), std::string::npos) << help;
    EXPECT_TRUE(help.ends_with(settings_file_text() +
                               "\n\nExamples:\n"
                               "    nimbuswatch --nogui            Start command-line mode\n"
                               "    nimbuswatch --list-devices     List available audio devices\n"
                               "    nimbuswatch --device 2         Use audio device #2\n"
                               "    nimbuswatch --output ./alerts  Save recordings to ./alerts\n"))
        << help;
}

TEST(CommandLineTest, VersionPrintsTheBuildsVersion) {
    const ParseOutcome outcome = parse_command_line({"--version", "--nogui"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_FALSE(outcome.command_line);
    // The version the build was made with is the one in version.txt beside
    // the program, which the update check compares.
    EXPECT_EQ(outcome.out, "nimbuswatch " + update::get_version() + "\n");
}

TEST(CommandLineTest, RejectedCommandLinesGiveUsageAndErrorWithStatus2) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},       {"-d", "abc"},    {"--device", "1.5"}, {"-r", "22050.0"},
        {"--sample-rate"}, {"-r", "fast"},   {"stray"},           {"-r", "-8000"},
        {"-d", "0x1"},     {"-r", "0x5622"}, {"-d", "1e1"},       {"-d", ""},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ParseOutcome outcome = parse_command_line(args);
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_FALSE(outcome.command_line);
        EXPECT_TRUE(outcome.err.starts_with("Usage: nimbuswatch")) << outcome.err;
        EXPECT_NE(outcome.err.find("nimbuswatch: error: "), std::string::npos) << outcome.err;
        EXPECT_TRUE(outcome.out.empty());
    }
}

TEST(CommandLineTest, ParsesEveryOption) {
    const ParseOutcome outcome = parse_command_line({"--nogui", "-l", "-d", "3", "-o", "out", "-c",
                                                     "other.ini", "-r", "48000", "--input", "-"});
    ASSERT_TRUE(outcome.command_line);
    const CommandLine& cl = *outcome.command_line;
    EXPECT_TRUE(cl.nogui);
    EXPECT_TRUE(cl.list_devices);
    EXPECT_EQ(cl.device, 3);
    EXPECT_EQ(cl.output, "out");
    EXPECT_EQ(cl.config, "other.ini");
    EXPECT_EQ(cl.sample_rate, 48000);
    EXPECT_EQ(cl.input, "-");

    const ParseOutcome defaults = parse_command_line({});
    ASSERT_TRUE(defaults.command_line);
    EXPECT_FALSE(defaults.command_line->nogui);
    EXPECT_FALSE(defaults.command_line->list_devices);
    EXPECT_FALSE(defaults.command_line->device);
    EXPECT_FALSE(defaults.command_line->output);
    EXPECT_EQ(defaults.command_line->config, "config.ini");
    EXPECT_FALSE(defaults.command_line->sample_rate);
    EXPECT_FALSE(defaults.command_line->input);
}

// Decimal, as in the settings file: leading zeros change nothing.
TEST(CommandLineTest, DeviceAndRateAreDecimal) {
    const struct {
        std::vector<std::string> args;
        std::optional<int> device;
        std::optional<int> rate;
    } cases[] = {
        {{"-d", "010"}, 10, std::nullopt},
        {{"-d", "08"}, 8, std::nullopt},
        {{"-d", "000"}, 0, std::nullopt},
        {{"-d", "+2"}, 2, std::nullopt},
        {{"-r", "022050"}, std::nullopt, 22050},
        {{"--sample-rate", "048000", "--device", "007"}, 7, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParseOutcome outcome = parse_command_line(c.args);
        ASSERT_TRUE(outcome.command_line) << outcome.err;
        EXPECT_EQ(outcome.command_line->device, c.device);
        EXPECT_EQ(outcome.command_line->sample_rate, c.rate);
    }
}

TEST(CommandLineTest, OverridesReplaceOnlyWhatIsGivenAndMeaningful) {
    struct Case {
        std::vector<std::string> args;
        std::string output_dir;
        int sample_rate;
        std::optional<int> device;
    };
    // The settings file says: output "saved", 44100 Hz, device 5.
    const Case cases[] = {
        {{}, "saved", 44100, 5},
        {{"-r", "0"}, "saved", 44100, 5},
        {{"-r", "48000"}, "saved", 48000, 5},
        {{"-o", ""}, "saved", 44100, 5},
        {{"--output", "alerts"}, "alerts", 44100, 5},
        {{"-d", "0"}, "saved", 44100, 0},
        {{"--device", "2"}, "saved", 44100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParseOutcome outcome = parse_command_line(c.args);
        ASSERT_TRUE(outcome.command_line);
        config::Config config;
        config.output_dir = "saved";
        config.sample_rate = 44100;
        config.audio_device = 5;
        apply_overrides(*outcome.command_line, config);
        EXPECT_EQ(config.output_dir, c.output_dir);
        EXPECT_EQ(config.sample_rate, c.sample_rate);
        EXPECT_EQ(config.audio_device, c.device);
    }
}

}  // namespace
}  // namespace nimbuswatch::app
