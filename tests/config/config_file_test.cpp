// Writing settings files: the exact layout, round trips, permissions and
// safe replacement.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "config/config.h"
#include "config/settings_file.h"
#include "config_test_support.h"
#include "support/temp_dir.h"

namespace nimbuswatch::config::test {
namespace {

namespace fs = std::filesystem;
using nimbuswatch::test::read_file;
using nimbuswatch::test::write_file;

// The file as programs before the alert filters wrote it.
const std::string kOldDefaultText =
    "; Nimbuswatch Configuration File\n"
    "; Generated automatically - edit as needed\n"
    "\n"
    "[general]\n"
    "auto_start = False\n"
    "\n"
    "[audio]\n"
    "sample_rate = 22050\n"
    "channels = 1\n"
    "device = \n"
    "\n"
    "[output]\n"
    "directory = recordings\n"
    "retention_days = 0.0\n"
    "retention_max_gb = 0.0\n"
    "\n"
    "[eas]\n"
    "enabled = True\n"
    "\n"
    "[tone]\n"
    "enabled = True\n"
    "threshold = 0.3\n"
    "min_duration = 4.0\n"
    "record_duration = 180.0\n"
    "tolerance_hz = 30.0\n"
    "snr_threshold = 10.0\n"
    "prominence_threshold = 5.0\n"
    "smooth_frames = 9\n"
    "\n"
    "[recording]\n"
    "pre_buffer = 10.0\n"
    "max_duration = 1800.0\n"
    "\n"
    "[logging]\n"
    "level = INFO\n"
    "to_file = True\n"
    "\n"
    "[discord]\n"
    "enabled = False\n"
    "webhook_url = \n"
    "station_name = \n"
    "station_url = \n"
    "station_icon = \n"
    "\n"
    "[alerts]\n"
    "notification_sound = False\n"
    "notification_sound_path = \n"
    "audio_enabled = False\n"
    "audio_device = \n"
    "audio_clip_path = \n"
    "\n"
    "[upload]\n"
    "mode = local\n"
    "protocol = sftp\n"
    "host = \n"
    "port = 22\n"
    "username = \n"
    "password = \n"
    "path = /recordings\n"
    "key_file = \n"
    "key_passphrase = \n"
    "ca_file = \n"
    "connect_timeout = 15.0\n"
    "stall_timeout = 60.0\n"
    "max_age_days = 7.0\n"
    "\n"
    "[icecast]\n"
    "enabled = False\n"
    "host = \n"
    "port = 8000\n"
    "mount = /mountpoint\n"
    "username = source\n"
    "password = \n"
    "bitrate = 64\n"
    "name = Nimbuswatch\n"
    "description = NOAA Weather Radio Stream\n"
    "genre = Weather\n"
    "url = \n"
    "\n";

// The sections appended since, with their defaults: the default filter,
// each output's own filter, the commands.
std::string appended_text() {
    const std::string filter_keys =
        "events = \n"
        "exclude_events = \n"
        "locations = \n"
        "originators = \n"
        "tests = True\n"
        "tone_only = True\n";
    std::string text = "[filter]\n" + filter_keys + "act_on_repeats = False\n\n";
    for (const char* output : {"discord", "speaker", "upload", "command"}) {
        text += std::string("[filter_") + output + "]\nown = False\n" + filter_keys + "\n";
    }
    return text + "[commands]\non_alert = \non_saved = \n\n";
}
const std::string kAppendedText = appended_text();

const std::string kDefaultText = kOldDefaultText + kAppendedText;

unsigned file_mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Every field away from its default (within its range), with texts that need
// escaping and numbers that need all their digits.
Config unusual_config() {
    Config c;
    c.auto_start = true;
    c.sample_rate = 48000;
    c.channels = 2;
    c.audio_device = 0;
    c.output_dir = "/var/lib/nw/rec; #1";
    c.eas_enabled = false;
    c.tone_enabled = false;
    c.tone_threshold = 1e-05;
    c.tone_min_duration = 0.1 + 0.2;
    c.tone_record_duration = 1234.5678901234567;
    c.tone_tolerance_hz = 99.99999999999999;
    c.tone_snr_threshold = 29.999999999999996;
    c.tone_prominence_threshold = 4.02;
    c.tone_smooth_frames = 11;
    c.pre_buffer_seconds = 0.0;
    c.max_recording_duration = 3600.5;
    c.log_level = "DEBUG";
    c.log_to_file = false;
    c.webhook_enabled = true;
    c.webhook_url = "https://discord.example/api/webhooks/1/a%2Fb?x=1:2";
    c.station_name = "KEC83 [Main] = 162.550";
    c.station_url = "%(station_name)s";
    c.station_icon = "%%";
    c.play_notification_sound = true;
    c.notification_sound_path = "C:\\sounds\\ding.wav";
    c.alert_audio_enabled = true;
    c.alert_audio_device = 7;
    c.alert_audio_clip_path = "clip %s.wav";
    c.upload_mode = "both";
    c.upload_host = "::1";
    c.upload_port = 2121;
    c.upload_username = "user:name";
    c.upload_password = "p%ss%(x)s%%w0rd%";
    c.upload_path = "/srv/up loads";
    c.upload_protocol = "ftps";
    c.upload_key_file = "/home/u/.ssh/id_ed25519";
    c.upload_key_passphrase = "k%ey (pass)";
    c.upload_ca_file = "/etc/ca.pem";
    c.upload_connect_timeout = 2.5;
    c.upload_stall_timeout = 120.0;
    c.upload_max_age_days = 0.5;
    c.icecast_enabled = true;
    c.icecast_host = "127.0.0.1";
    c.icecast_port = 8443;
    c.icecast_mount = "/nwr";
    c.icecast_username = "admin";
    c.icecast_password = "%(icecast_password)s";
    c.icecast_bitrate = 128;
    c.icecast_name = "Name\nsecond line";
    c.icecast_description = "100% weather";
    c.icecast_genre = "";
    c.icecast_url = "http://x.example/%";
    c.filter_events = "TOR, ??W";
    c.filter_exclude_events = "??S";
    c.filter_locations = "048201 120103";
    c.filter_originators = "WXR";
    c.filter_tests = false;
    c.filter_tone_only = false;
    c.act_on_repeats = true;
    c.discord_filter_own = true;
    c.discord_filter_events = "??w";
    c.speaker_filter_own = true;
    c.speaker_filter_tests = false;
    c.upload_filter_tone_only = false;
    c.command_filter_locations = "000000";
    c.command_on_alert = "/bin/echo 'a b' \"%(x)s\"";
    c.command_on_saved = "/bin/true";
    return c;
}

TEST_F(SettingsFileTest, MissingFileIsCreatedWithDefaultsEvenWithDebugEnv) {
    const ScopedDebugEnv env(std::string("1"));
    const Config config = load_config(path());
    EXPECT_EQ(config, Config{});
    EXPECT_EQ(read_file(path()), kDefaultText);
    EXPECT_EQ(file_mode(path()), 0600u);
}

TEST_F(SettingsFileTest, SaveWritesExactDefaultLayout) {
    save_config(Config{}, path());
    EXPECT_EQ(read_file(path()), kDefaultText);
    EXPECT_EQ(load_config(path()), Config{});
}

// A file written before the filters existed keeps every byte; the new
// sections come after it with their defaults.
TEST_F(SettingsFileTest, AnOldFileSavesUnchangedWithTheNewSectionsAppended) {
    std::string old_text = kOldDefaultText;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"mode = local", "mode = both"},
             {"station_name = \n", "station_name = KEC83\n"},
             {"audio_enabled = False", "audio_enabled = True"}}) {
        old_text.replace(old_text.find(from), from.size(), to);
    }
    write_file(path(), old_text);
    save_config(load_config(path()), path());
    EXPECT_EQ(read_file(path()), old_text + kAppendedText);
}

TEST_F(SettingsFileTest, SaveLoadRoundTrip) {
    const Config original = unusual_config();
    save_config(original, path());
    const std::string text = read_file(path());
    EXPECT_NE(text.find("password = p%%ss%%(x)s%%%%w0rd%%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("name = Name\n    second line\n"), std::string::npos) << text;
    EXPECT_EQ(load_config(path()), original);
    // Writing what was read gives the same bytes again.
    save_config(load_config(path()), path());
    EXPECT_EQ(read_file(path()), text);
}

TEST_F(SettingsFileTest, RoundTripDropsDebugFields) {
    Config original;
    original.station_name = "KEC83";
    original.debug_mode = true;
    original.debug_eas = true;
    original.debug_log_file = "debug.log";
    save_config(original, path());
    Config expected;
    expected.station_name = "KEC83";
    EXPECT_EQ(load_config(path()), expected);
}

TEST_F(SettingsFileTest, ValuesTheReaderWouldChangeAreRefusedNamingTheKey) {
    save_config(unusual_config(), path());
    const std::string before = read_file(path());
    struct Case {
        const char* name;
        void (*change)(Config&);
        const char* key;
        const char* why;
    };
    const Case cases[] = {
        {"trailing blank", [](Config& c) { c.station_name = "= "; }, "station_name", "blank"},
        {"padded", [](Config& c) { c.upload_host = "  host  "; }, "host", "blank"},
        {"blank inside a line break", [](Config& c) { c.icecast_name = "a \nb"; }, "name", "blank"},
        {"comment line", [](Config& c) { c.icecast_description = "a\n;b"; }, "description", "';'"},
        {"hash line", [](Config& c) { c.icecast_genre = "a\n#b"; }, "genre", "';' or '#'"},
        {"empty last line", [](Config& c) { c.station_url = "a\n"; }, "station_url", "empty line"},
        {"empty middle line", [](Config& c) { c.upload_path = "a\n\nb"; }, "path", "empty line"},
        {"carriage return", [](Config& c) { c.webhook_url = "a\rb"; }, "webhook_url", "carriage"},
        {"negative device", [](Config& c) { c.audio_device = -1; }, "device", "read back as ''"},
        {"larger than a settings file",
         [](Config& c) { c.station_icon = std::string(kMaxSettingsFileBytes, 'x'); },
         "station_icon", "more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = unusual_config();
        c.change(config);
        try {
            save_config(config, path());
            ADD_FAILURE() << "saved";
        } catch (const ConfigError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(path()), std::string::npos) << message;
            EXPECT_NE(message.find(std::string("] ") + c.key + ":"), std::string::npos) << message;
            EXPECT_NE(message.find(c.why), std::string::npos) << message;
        }
        EXPECT_EQ(read_file(path()), before);
    }
}

TEST_F(SettingsFileTest, UnusualButKeepableValuesRoundTrip) {
    Config original;
    original.station_name = "\nstarts on the next line";
    original.icecast_description = "a;b\nx = y\n[not a section]\n%(x)s %";
    original.upload_password = std::string("nul\0byte", 8);
    save_config(original, path());
    EXPECT_EQ(load_config(path()), original);
}

// Interpolated values that the file cannot hold again: loading gives them,
// saving them refuses instead of writing something else.
TEST_F(SettingsFileTest, LoadedValuesThatCannotBeKeptAreRefusedOnSave) {
    const char* const texts[] = {
        "[discord]\nx = =\ny =\nstation_name = %(x)s %(y)s\n",
        "[discord]\ny = ;b\nstation_name = a\n  %(y)s\n",
        "[discord]\ne =\nstation_name = a\n  %(e)s\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Config loaded = load_text(text);
        EXPECT_THROW(save_config(loaded, path()), ConfigError);
        EXPECT_EQ(read_file(path()), text);
    }
}

TEST_F(SettingsFileTest, SavingDropsDebugSectionAndHandWrittenComments) {
    write_file(path(),
               "# my notes\n[debug]\nenabled = yes\n[discord]\nstation_name = KEC83 ; # keep\n");
    const Config loaded = load_config(path());
    EXPECT_EQ(loaded.station_name, "KEC83 ; # keep");
    save_config(loaded, path());

    Config expected;
    expected.station_name = "KEC83 ; # keep";
    const fs::path reference = dir_ / "reference.ini";
    save_config(expected, reference.string());
    const std::string text = read_file(path());
    EXPECT_EQ(text, read_file(reference));
    EXPECT_EQ(text.find("[debug]"), std::string::npos);
    EXPECT_EQ(text.find("my notes"), std::string::npos);
}

TEST_F(SettingsFileTest, FileIsOwnerOnlyOnCreateAndRewrite) {
    const mode_t old_umask = ::umask(0);
    save_config(Config{}, path());
    EXPECT_EQ(file_mode(path()), 0600u);

    ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
    save_config(unusual_config(), path());
    EXPECT_EQ(file_mode(path()), 0600u);
    ::umask(old_umask);

    const std::string hand_written = (dir_ / "hand.ini").string();
    write_file(hand_written, "[general]\n");
    ASSERT_EQ(::chmod(hand_written.c_str(), 0644), 0);
    save_config(load_config(hand_written), hand_written);
    EXPECT_EQ(file_mode(hand_written), 0600u);
}

TEST_F(SettingsFileTest, MissingDirectoryFailsLoadAndCreatesNothing) {
    const std::string missing = (dir_ / "no-such-dir" / "config.ini").string();
    try {
        load_config(missing);
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
}

TEST_F(SettingsFileTest, FailedSaveKeepsOldFileAndLeavesNoTemporaryFile) {
    save_config(unusual_config(), path());
    const std::string before = read_file(path());

    Config broken;
    broken.tone_threshold = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(save_config(broken, path()), ConfigError);
    broken.tone_threshold = 0.3;
    broken.pre_buffer_seconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(save_config(broken, path()), ConfigError);
    EXPECT_EQ(read_file(path()), before);

    // The rename cannot replace a non-empty directory.
    const fs::path blocked = dir_ / "blocked.ini";
    fs::create_directories(blocked / "inside");
    EXPECT_THROW(save_config(Config{}, blocked.string()), ConfigError);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));

    int entries = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        ++entries;
        EXPECT_TRUE(entry.path() == fs::path(path()) || entry.path() == blocked) << entry.path();
    }
    EXPECT_EQ(entries, 2);
}

TEST_F(SettingsFileTest, SaveThroughSymlinkReplacesTheTarget) {
    // An existing target, one not there yet (a dangling link, relative, through
    // a second link), each written where the links lead; the links stay.
    fs::create_directories(dir_ / "etc");
    const struct {
        const char* name;
        bool exists;
        std::vector<std::pair<fs::path, fs::path>> links;  // link -> what it names
        fs::path real;
    } cases[] = {
        {"existing target", true, {{path(), dir_ / "real.ini"}}, dir_ / "real.ini"},
        {"dangling link", false, {{path(), "etc/new.ini"}}, dir_ / "etc" / "new.ini"},
        {"link to a dangling link",
         false,
         {{path(), "hop.ini"}, {dir_ / "hop.ini", dir_ / "etc" / "later.ini"}},
         dir_ / "etc" / "later.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [link, target] : c.links) {
            fs::remove(link);
            fs::create_symlink(target, link);
        }
        if (c.exists) {
            write_file(c.real, "[general]\n");
        }
        save_config(unusual_config(), path());
        for (const auto& [link, target] : c.links) {
            EXPECT_TRUE(fs::is_symlink(link)) << link;
        }
        EXPECT_EQ(load_config(c.real.string()), unusual_config());
        EXPECT_EQ(load_config(path()), unusual_config());
        EXPECT_EQ(file_mode(c.real.string()), 0600u);
    }
}

TEST_F(SettingsFileTest, UnreadablePathsAreClearErrors) {
    const fs::path fifo = dir_ / "fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir_ / "big.ini";
    write_file(big, "[general]\n" + std::string(kMaxSettingsFileBytes, '#') + "\n");
    const std::pair<fs::path, const char*> cases[] = {
        {dir_.path(), "not a regular file"},
        {fifo, "not a regular file"},
        {big, "larger than"},
    };
    for (const auto& [bad, reason] : cases) {
        SCOPED_TRACE(bad.string());
        try {
            load_config(bad.string());
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace nimbuswatch::config::test
