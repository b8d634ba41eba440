// Reading settings files: value parsing, device keys, the INI dialect and the
// errors for files that break it.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "config/config.h"
#include "config_test_support.h"
#include "support/temp_dir.h"

namespace nimbuswatch::config::test {
namespace {

struct LoadCase {
    const char* name;
    const char* text;
    // Turns a default record into the one the text must give.
    std::function<void(Config&)> expect;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadsRecord : public SettingsFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadsRecord, GivesExpectedFields) {
    Config expected;
    GetParam().expect(expected);
    EXPECT_EQ(load_text(GetParam().text), expected);
}

const LoadCase kLoadCases[] = {
    {"BoolWordsAnyCase",
     "[general]\nauto_start = yes\n[eas]\nenabled = OFF\n[tone]\nenabled = 0\n"
     "[logging]\nto_file = No\n[discord]\nenabled = ON\n[icecast]\nenabled = TRUE\n"
     "[alerts]\nnotification_sound = 1\naudio_enabled = On\n",
     [](Config& c) {
         c.auto_start = true;
         c.eas_enabled = false;
         c.tone_enabled = false;
         c.log_to_file = false;
         c.webhook_enabled = true;
         c.icecast_enabled = true;
         c.play_notification_sound = true;
         c.alert_audio_enabled = true;
     }},
    {"IntsAndFloats",
     "[audio]\nsample_rate = 48000\nchannels = +2\n[tone]\nthreshold = .25\nmin_duration = 3\n"
     "record_duration = 1.2e+02\ntolerance_hz = +12.5\nsnr_threshold = 2E+1\n"
     "smooth_frames = +3\n[recording]\npre_buffer = 2.\nmax_duration = 1800.0\n[upload]\n"
     "port = 2222\n",
     [](Config& c) {
         c.sample_rate = 48000;
         c.channels = 2;
         c.tone_threshold = 0.25;
         c.tone_min_duration = 3.0;
         c.tone_record_duration = 120.0;
         c.tone_tolerance_hz = 12.5;
         c.tone_snr_threshold = 20.0;
         c.tone_smooth_frames = 3;
         c.pre_buffer_seconds = 2.0;
         c.upload_port = 2222;
     }},
    {"AudioDeviceDefault", "[audio]\ndevice = Default\n", [](Config&) {}},
    {"AudioDeviceNone", "[audio]\ndevice = NONE\n", [](Config&) {}},
    {"AudioDeviceEmpty", "[audio]\ndevice =\n", [](Config&) {}},
    {"AudioDeviceUsb", "[audio]\ndevice = usb\n", [](Config&) {}},
    {"AudioDeviceNegative", "[audio]\ndevice = -1\n", [](Config&) {}},
    {"AudioDeviceTooLarge", "[audio]\ndevice = 99999999999\n", [](Config&) {}},
    {"AudioDeviceIndex", "[audio]\ndevice = 3\n", [](Config& c) { c.audio_device = 3; }},
    {"AudioDeviceZero", "[audio]\ndevice = 0\n", [](Config& c) { c.audio_device = 0; }},
    {"AlertDeviceNone", "[alerts]\naudio_device = none\n", [](Config&) {}},
    {"AlertDeviceEmpty", "[alerts]\naudio_device = \n", [](Config&) {}},
    {"AlertDeviceIndex", "[alerts]\naudio_device = 7\n",
     [](Config& c) { c.alert_audio_device = 7; }},
    {"TextUnchanged",
     "[output]\ndirectory = /srv/My Recordings\n[discord]\nwebhook_url = "
     "https://h.example/x?a=b;c#frag\nstation_name = KEC83: 162.550 MHz\n",
     [](Config& c) {
         c.output_dir = "/srv/My Recordings";
         c.webhook_url = "https://h.example/x?a=b;c#frag";
         c.station_name = "KEC83: 162.550 MHz";
     }},
    {"ColonAndCaseInsensitiveKeys",
     "[audio]\nSample_Rate: 16000\nCHANNELS :2\n[upload]\nHost=ftp.example\n",
     [](Config& c) {
         c.sample_rate = 16000;
         c.channels = 2;
         c.upload_host = "ftp.example";
     }},
    {"FirstDelimiterSplits", "[upload]\npassword = a=b:c\nusername: x=y\n",
     [](Config& c) {
         c.upload_password = "a=b:c";
         c.upload_username = "x=y";
     }},
    {"CommentsAndBlankLines",
     "# comment\n; another\n\n[general]\n   # indented comment\n\t; tab comment\nauto_start = "
     "true\n\n",
     [](Config& c) { c.auto_start = true; }},
    {"SectionNamesCaseSensitive", "[General]\nauto_start = yes\n[AUDIO]\nsample_rate = 8000\n",
     [](Config&) {}},
    {"UnknownSectionsAndKeysIgnored",
     "[general]\nauto_start = yes\ncolour = blue\n[extra]\nx = 1\n",
     [](Config& c) { c.auto_start = true; }},
    {"DefaultSectionAppliesToPresentSections",
     "[DEFAULT]\nenabled = no\nhost = shared.example\n[eas]\n[tone]\nenabled = yes\n"
     "[upload]\n[icecast]\n",
     [](Config& c) {
         c.eas_enabled = false;
         c.tone_enabled = true;
         c.upload_host = "shared.example";
         c.icecast_enabled = false;
         c.icecast_host = "shared.example";
     }},
    {"DefaultSectionCreatesNoSection", "[DEFAULT]\nsample_rate = 8000\n[general]\n",
     [](Config&) {}},
    {"LowerCaseDefaultIsOrdinary", "[default]\nenabled = no\n[eas]\n", [](Config&) {}},
    {"Interpolation",
     "[DEFAULT]\nbase = /data\n[output]\ndirectory = %(base)s/rec\n[upload]\nhost = "
     "example.org\npath = /srv/%(HOST)s/%(base)s\nusername = %(who)s\nwho = %(host)s-user\n",
     [](Config& c) {
         c.output_dir = "/data/rec";
         c.upload_host = "example.org";
         c.upload_path = "/srv/example.org//data";
         c.upload_username = "example.org-user";
     }},
    {"SectionOverridesDefaultInReference",
     "[DEFAULT]\nname = outer\nstation_name = %(name)s\n[discord]\nname = inner\n",
     [](Config& c) { c.station_name = "inner"; }},
    {"InterpolatedIntAndBool",
     "[DEFAULT]\nrate = 44100\nflag = yes\n[audio]\nsample_rate = %(rate)s\n[general]\n"
     "auto_start = %(flag)s\n",
     [](Config& c) {
         c.sample_rate = 44100;
         c.auto_start = true;
     }},
    {"DoublePercent", "[upload]\npassword = 100%%\npath = %%(host)s\n",
     [](Config& c) {
         c.upload_password = "100%";
         c.upload_path = "%(host)s";
     }},
    {"LonePercentIsLiteral",
     "[upload]\npassword = 50%off%\nusername = %(unclosed\nhost = %(x)d %()s %\n"
     "path = /a%20b\n",
     [](Config& c) {
         c.upload_password = "50%off%";
         c.upload_username = "%(unclosed";
         c.upload_host = "%(x)d %()s %";
         c.upload_path = "/a%20b";
     }},
    {"ContinuationLines",
     "[discord]\nstation_name = First\n  Second\n\n\t# comment inside\n\tThird\nstation_url = u\n",
     [](Config& c) {
         c.station_name = "First\nSecond\nThird";
         c.station_url = "u";
     }},
    {"ContinuationOfEmptyValue", "[discord]\nstation_name =\n    Only\n",
     [](Config& c) { c.station_name = "\nOnly"; }},
    {"EquallyIndentedOptionsAreSeparate", "[upload]\n  host = a.example\n    more\n  port = 21\n",
     [](Config& c) {
         c.upload_host = "a.example\nmore";
         c.upload_port = 21;
     }},
    {"CrLfAndCrLineEnds", "[general]\r\nauto_start = yes\r\n[audio]\rsample_rate = 8000\r",
     [](Config& c) {
         c.auto_start = true;
         c.sample_rate = 8000;
     }},
    {"BlanksAroundValues", "[audio]\n  sample_rate   =   8000   \n[upload]\npassword =   p w  \n",
     [](Config& c) {
         c.sample_rate = 8000;
         c.upload_password = "p w";
     }},
    {"EmptyFile", "", [](Config&) {}},
};

INSTANTIATE_TEST_SUITE_P(Settings, LoadsRecord, ::testing::ValuesIn(kLoadCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct FailCase {
    const char* name;
    const char* text;
    // Each must appear in the message.
    std::vector<std::string> named;
    // None of these may appear in the message (secrets).
    std::vector<std::string> hidden = {};
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class RejectsFile : public SettingsFileTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RejectsFile, ErrorNamesLineAndLeavesFileAlone) {
    const std::string error = load_error(GetParam().text);
    ASSERT_FALSE(error.empty()) << "loading did not fail";
    EXPECT_NE(error.find(path()), std::string::npos) << error;
    for (const auto& part : GetParam().named) {
        EXPECT_NE(error.find(part), std::string::npos) << "'" << part << "' missing in: " << error;
    }
    for (const auto& secret : GetParam().hidden) {
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
    EXPECT_EQ(nimbuswatch::test::read_file(path()), GetParam().text);
}

const FailCase kFailCases[] = {
    {"BoolY", "[general]\nauto_start = y\n", {"line 2", "auto_start", "'y'", "boolean"}},
    {"BoolEmpty", "[eas]\nenabled =\n", {"line 2", "enabled", "''"}},
    {"IntWithFraction", "[audio]\nsample_rate = 22050.0\n", {"line 2", "sample_rate", "'22050.0'"}},
    {"IntEmpty", "[upload]\nport =\n", {"line 2", "port", "integer"}},
    {"IntHex", "[icecast]\nbitrate = 0x40\n", {"line 2", "bitrate", "'0x40'"}},
    {"IntOutOfRange", "[icecast]\nport = 99999999999\n", {"line 2", "'99999999999'"}},
    {"IntTwoSigns", "[audio]\nchannels = +-1\n", {"line 2", "'+-1'"}},
    {"FloatWord", "[tone]\nthreshold = high\n", {"line 2", "threshold", "'high'"}},
    {"FloatNan", "[tone]\nthreshold = nan\n", {"line 2", "'nan'"}},
    {"FloatInf", "[recording]\npre_buffer = inf\n", {"line 2", "'inf'"}},
    {"FloatOverflow", "[recording]\nmax_duration = 1e999\n", {"line 2", "'1e999'"}},
    {"FloatTwoSigns", "[tone]\nthreshold = +-0.5\n", {"line 2", "'+-0.5'"}},
    {"FloatExponentWithoutDigits", "[tone]\nthreshold = 1e\n", {"line 2", "'1e'"}},
    {"FloatTrailingText", "[tone]\nmin_duration = 4.0s\n", {"line 2", "'4.0s'"}},
    {"DebugBool", "[debug]\nenabled = sometimes\n", {"line 2", "[debug] enabled", "'sometimes'"}},
    {"BadValueInheritedFromDefault",
     "[DEFAULT]\nenabled = maybe\n[eas]\n",
     {"line 2", "[eas] enabled", "'maybe'"}},
    {"DuplicateKey",
     "[upload]\npassword = hunter2\nPassword = hunter3\n",
     {"line 3", "'password'", "twice", "[upload]"},
     {"hunter"}},
    {"DuplicateSection",
     "[audio]\nchannels = 1\n[general]\n[audio]\n",
     {"line 4", "[audio]", "twice"}},
    {"DuplicateDefaultSection", "[DEFAULT]\n[general]\n[DEFAULT]\n", {"line 3", "[DEFAULT]"}},
    {"OptionBeforeSection",
     "password = hunter2\n[general]\n",
     {"line 1", "'password'", "before any section"},
     {"hunter"}},
    {"StrayLine",
     "[general]\nauto_start = yes\njust some words\n",
     {"line 3", "'just some words'"}},
    {"StrayLineBeforeSection", "hello\n", {"line 1", "'hello'"}},
    {"UnclosedHeader", "[general\nauto_start = yes\n", {"line 1", "'[general'"}},
    {"EmptyHeader", "[]\n", {"line 1", "'[]'"}},
    {"HeaderWithTrailingText", "[general] x\n", {"line 1", "'[general] x'"}},
    {"OptionWithoutKey", "[general]\n= yes\n", {"line 2", "'= yes'"}},
    {"ControlBytesEscaped", "[general]\nbad\x01line\n", {"line 2", "'bad\\x01line'"}},
    {"MissingReference",
     "[upload]\nhost = a\npassword = s3cret-%(nothere)s\n",
     {"line 3", "%(nothere)s", "'password'", "[upload]"},
     {"s3cret"}},
    {"MissingReferenceInOtherSection",
     "[DEFAULT]\n[general]\nx = 1\n[audio]\ndevice = %(x)s\n",
     {"line 5", "%(x)s"}},
    {"CircularReference", "[upload]\nhost = %(path)s\npath = %(host)s\n", {"upload", "circular"}},
};

// A few hundred bytes whose references multiply: each line repeats the one
// before ten times, the last one reaching `levels` references deep.
std::string multiplying(const std::string& seed, int levels, const std::string& last_key) {
    std::string text = "[upload]\nk0 = " + seed + "\n";
    for (int i = 1; i <= levels; ++i) {
        text += (i == levels ? last_key : "k" + std::to_string(i)) + " = ";
        for (int r = 0; r < 10; ++r) {
            text += "%(k" + std::to_string(i - 1) + ")s";
        }
        text += "\n";
    }
    return text;
}

TEST_F(SettingsFileTest, ExpansionIsBoundedAndNamesTheLine) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> named;
    };
    // 100 bytes times 10^5 is 10 MB; empty times 10^9 references takes no
    // memory but forever without a bound on the work.
    const Case cases[] = {
        {"one value too large",
         multiplying(std::string(100, 'x'), 5, "host"),
         {"line 7", "'host'", "[upload]", "expands to more than 1048576 bytes"}},
        {"references to nothing", multiplying("", 9, "host"), {"line 11", "'host'", "too many"}},
        {"whole record too large",
         multiplying("0123456789", 4, "k") + "k5 = %(k)s%(k)s%(k)s%(k)s%(k)s\n" +
             "host = %(k5)s\nusername = %(k5)s\npath = %(k5)s\n",
         {"line 10", "[upload] path", "more than 1048576 bytes in all"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = load_error(c.text);
        ASSERT_FALSE(error.empty()) << "loading did not fail";
        EXPECT_NE(error.find(path()), std::string::npos) << error;
        for (const auto& part : c.named) {
            EXPECT_NE(error.find(part), std::string::npos) << "'" << part << "' missing: " << error;
        }
        EXPECT_EQ(nimbuswatch::test::read_file(path()), c.text);
    }
}

TEST_F(SettingsFileTest, ManyUnmatchedReferenceOpeningsStayLiteral) {
    // Each "%(" without a closing ")s" is plain text; half a megabyte of them
    // reads back as it is.
    std::string value;
    for (int i = 0; i < 100000; ++i) {
        value += "%(";
    }
    const Config loaded = load_text("[discord]\nstation_name = " + value + "\n");
    EXPECT_EQ(loaded.station_name, value);
}

INSTANTIATE_TEST_SUITE_P(Settings, RejectsFile, ::testing::ValuesIn(kFailCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct DebugCase {
    const char* name;
    std::optional<std::string> env;
    const char* text;
    bool mode, ffmpeg, eas;
};

void PrintTo(const DebugCase& c, std::ostream* os) {
    *os << c.name;
}

class DebugFields : public SettingsFileTest, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(DebugFields, EnvironmentThenSection) {
    const auto& param = GetParam();
    const ScopedDebugEnv env(param.env);
    const Config config = load_text(param.text);
    EXPECT_EQ(config.debug_mode, param.mode);
    EXPECT_EQ(config.debug_ffmpeg, param.ffmpeg);
    EXPECT_EQ(config.debug_eas, param.eas);
}

const DebugCase kDebugCases[] = {
    {"Unset", std::nullopt, "[general]\n", false, false, false},
    {"EnvOne", "1", "[general]\n", true, true, true},
    {"EnvOtherText", "true", "[general]\n", false, false, false},
    {"EnvOneWithSpace", " 1", "[general]\n", false, false, false},
    {"SectionWinsOverEnv", "1", "[debug]\nenabled = False\n", false, true, true},
    {"SectionWithoutEnv", std::nullopt, "[debug]\neas = yes\nffmpeg = no\n", false, false, true},
    {"DefaultAppliesToDebug", "1", "[DEFAULT]\nffmpeg = off\n[debug]\n", true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Settings, DebugFields, ::testing::ValuesIn(kDebugCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(SettingsFileTest, DebugLogFileIsRead) {
    EXPECT_EQ(load_text("[debug]\nlog_file = /tmp/d%%.log\n").debug_log_file, "/tmp/d%.log");
}

}  // namespace
}  // namespace nimbuswatch::config::test
