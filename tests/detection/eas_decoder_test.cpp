/*
 * Checks the parsing of SAME header lines, the float to 16-bit conversion, and the decoder that
 * feeds audio to a samedec child process and turns the lines it prints into events. In the bridge
 * tests the child is a fake that prints the text encoded in the samples it receives, so a test
 * drives both directions through process(). Printed lines come back asynchronously, so tests keep
 * calling process() with empty blocks until the expected events have arrived. A ManualClock drives
 * expiry and restart delays, while the waiting loops use real time. The last tests use the real
 * samedec and skip themselves when it is absent.
 */
#include "detection/eas_decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "same/same_encoder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/paths.h"
#include "util/subprocess.h"
#include "util/text.h"

// POSIX leaves it to the program to declare environ. The debug test copies it to build the
// environment of its child process.
extern char** environ;

namespace nimbuswatch::detection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::TempDir;

// Day 105 is April 15 in a non-leap year (31 + 28 + 31 = 90, plus 15), which is why tests using
// this header set their clocks to 2027-04-15, around 17:00.
const std::string kExample = "ZCZC-WXR-RWT-020103-020209+0030-1051700-KXXX/NWS-";
// Day 010 at 12:00 is exactly the moment at which BridgeTest's clock starts.
const std::string kTornado = "ZCZC-WXR-TOR-029077+0100-0101200-KEAX/NWS-";

// Builds a UTC time point. The sum has a resolution of whole seconds, the type that issue_datetime
// is compared with.
sys_seconds at(year_month_day day, hours h, minutes m = minutes(0), seconds s = seconds(0)) {
    return sys_days(day) + h + m + s;
}

fs::path fake_samedec() {
    return util::program_dir() / "fake_samedec";
}

// Samples that make the fake samedec print text on its standard output, or
// (diagnostics) on its standard error.
std::vector<std::int16_t> fake_output(const std::string& text, bool diagnostics = false) {
    std::vector<std::int16_t> samples;
    // Going through unsigned char keeps bytes above 0x7F positive. As a signed char, 0xFF would
    // become the sample -1, which is kStopReading.
    for (unsigned char c : text) {
        // Text for standard output takes the values 0 to 255 and diagnostics 256 to 511: 'N' (78)
        // is sent as 78 or as 334.
        samples.push_back(static_cast<std::int16_t>(c + (diagnostics ? 256 : 0)));
    }
    return samples;
}

// Commands to the fake are negative, so no sample made by fake_output() (0 to 511) can be mistaken
// for one. Tests that send arbitrary PCM must stay clear of these values too.
constexpr std::int16_t kStopReading = -1;
constexpr std::int16_t kIgnoreSigterm = -3;

// Sends this process's standard output into a pipe the test reads.
class StdoutTap {
  public:
    StdoutTap() {
        // Text buffered before the tap belongs to the real standard output. Without this flush it
        // would come out later, into the pipe, and show up in text().
        std::fflush(stdout);
        int fds[2];
        // Close-on-exec keeps both pipe ends out of child processes started while the tap is in
        // place. The copy that dup2() makes on standard output does not carry the flag, so
        // children still inherit a working standard output.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        // The write end stays open as standard output, so a read would never see end of file.
        // Non-blocking mode, set next, makes a read of the empty pipe fail at once instead of
        // hanging the test.
        read_end_ = fds[0];
        ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    }
    ~StdoutTap() {
        // Flushes while standard output is still the pipe, so captured text that nobody read does
        // not spill onto the restored output.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(read_end_);
    }
    // A copy would restore standard output and close the same descriptors a second time.
    StdoutTap(const StdoutTap&) = delete;
    StdoutTap& operator=(const StdoutTap&) = delete;

    // Returns everything captured since construction, not just what is new. The reference points
    // at the growing buffer, so a later call changes what an earlier caller sees.
    const std::string& text() {
        std::fflush(stdout);
        char buf[4096];
        ssize_t n;
        // Ends on -1 when the pipe is empty for now, and this also drains the pipe so that later
        // prints have room.
        while ((n = ::read(read_end_, buf, sizeof buf)) > 0) {
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return text_;
    }
    // Waits for text printed by other threads, such as the decoder's readers. Returns false on
    // timeout rather than failing, so the caller has to assert the result.
    bool wait_for(const std::string& needle, seconds timeout = seconds(20)) {
        const auto deadline = steady_clock::now() + timeout;
        while (text().find(needle) == std::string::npos) {
            if (steady_clock::now() > deadline) {
                return false;
            }
            // The wait is kept to 10 ms because text still in the stdio buffer does not make the
            // pipe readable; only the fflush() in the next text() call pushes it through. The
            // result of poll() can be ignored, since text() reads again either way.
            pollfd p{read_end_, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return true;
    }

  private:
    int saved_ = -1;
    int read_end_ = -1;
    std::string text_;
};

using test::ScopedEnv;

// Changes the working directory of the whole process, so the object should live only as long as
// the code that depends on it.
class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() {
        std::error_code ec;
        // The error_code overload is used because an exception must not leave a destructor.
        fs::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    fs::path old_;
};

// One line per event: "RWT 1 first", "RWT 2", "eom".
struct EventLog {
    // Tests compare lines as a whole to check order, count and burst numbers in one step; headers
    // keeps the full records for tests that look at single fields.
    std::vector<std::string> lines;
    std::vector<EASHeader> headers;

    // The callback holds this object's address, so the log must outlive the decoder and must not
    // move. Emptying it with "events_ = {}" is fine, because the object stays where it is.
    EasEventCallback callback() {
        return [this](const std::string& event, const EasEventData& data) {
            if (event == "header") {
                const auto& h = std::get<EASHeader>(data);
                headers.push_back(h);
                lines.push_back(h.event_code + " " + std::to_string(h.burst_num) +
                                (h.is_first ? " first" : ""));
            } else {
                // Whatever is not called "header" must carry an EndOfMessage. std::get throws if
                // the event name and the data type disagree, so a mismatch cannot pass unnoticed.
                EXPECT_EQ(std::get<EndOfMessage>(data).marker, "NNNN");
                lines.push_back(event);
            }
        };
    }
};

// Takes the first word of each line as the process id, so the size of the result is the number of
// starts. A line without a blank is taken whole, as find() then gives npos.
std::vector<std::string> pids_in_log(const fs::path& log) {
    std::vector<std::string> pids;
    for (const auto& line : util::split(test::read_file(log), '\n')) {
        if (!line.empty()) {
            pids.push_back(line.substr(0, line.find(' ')));
        }
    }
    return pids;
}

// Runs the decoder against the fake samedec; FAKE_SAMEDEC_LOG records every
// start of the fake in this test's directory.
class BridgeTest : public ::testing::Test {
  protected:
    // Writing to a dead child's pipe would otherwise end the whole test program with SIGPIPE.
    // Ignored, the write fails with EPIPE, which the restart tests rely on.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    // Fills in the fake only when the test has not chosen a program, but overwrites the clock in
    // any case. Events go to events_, so a test needing another callback builds its decoder
    // directly.
    std::unique_ptr<EASDecoder> make_decoder(EASDecoderOptions options = {}) {
        if (!options.samedec_path) {
            options.samedec_path = fake_samedec();
        }
        options.clock = &clock_;
        return std::make_unique<EASDecoder>(22050, events_.callback(), options);
    }

    // Feeds empty blocks until pred holds (the reader threads queue lines
    // asynchronously).
    template <typename Pred>
    bool pump_until(EASDecoder& decoder, Pred pred) {
        // The limit is in real time because clock_ moves only when a test moves it; measured with
        // clock_, the wait would never end.
        const auto deadline = steady_clock::now() + seconds(20);
        while (!pred()) {
            if (steady_clock::now() > deadline) {
                return false;
            }
            // An empty block carries no audio for the child but still lets the decoder deliver the
            // lines queued so far.
            decoder.process(std::span<const std::int16_t>());
            std::this_thread::sleep_for(milliseconds(1));
        }
        return true;
    }
    bool pump_until_events(EASDecoder& decoder, std::size_t count) {
        // Having more events than asked for also ends the wait, so tests compare the exact list
        // afterwards to catch surplus ones.
        return pump_until(decoder, [&] { return events_.lines.size() >= count; });
    }
    void send(EASDecoder& decoder, const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
            // One block per line. The newline matters: the fake's output becomes a line for the
            // decoder's readers only once it is ended.
            decoder.process(fake_output(line + "\n"));
        }
    }
    // Watches the log without feeding the decoder, so it can only see starts that have already
    // been set off.
    bool wait_for_starts(std::size_t count) {
        const auto deadline = steady_clock::now() + seconds(20);
        while (pids_in_log(log_).size() < count) {
            if (steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
        return true;
    }

    // The order of these members matters: log_ is built from dir_ and log_env_ from log_, and
    // destruction runs the other way round. The variable is thus set before a test creates its
    // decoder, whose child takes its environment at start.
    TempDir dir_;
    fs::path log_ = dir_ / "starts.log";
    ScopedEnv log_env_{"FAKE_SAMEDEC_LOG", log_.string()};
    util::ManualClock clock_{sys_days(2027y / January / 10) + hours(12)};
    EventLog events_;
};

// ---------------------------------------------------------------- parsing

TEST(ParseEasHeader, ExampleHeaderFields) {
    // Ten minutes after issue and inside the 30 minutes of validity, hence is_expired is false
    // below.
    const auto now = at(2027y / April / 15, hours(17), minutes(10));
    const auto h = parse_eas_header(kExample, now);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->raw, kExample);
    EXPECT_EQ(h->originator, "WXR");
    EXPECT_EQ(h->event_code, "RWT");
    EXPECT_EQ(h->locations, (std::vector<std::string>{"020103", "020209"}));
    EXPECT_EQ(h->duration, "30 minutes");
    EXPECT_EQ(h->duration_minutes, 30);
    EXPECT_EQ(h->timestamp, "Day 105, 17:00 UTC");
    EXPECT_EQ(h->issue_datetime, at(2027y / April / 15, hours(17)));
    // The issuer keeps its closing dash; it is not cut off as a separator.
    EXPECT_EQ(h->issuer, "KXXX/NWS-");
    EXPECT_FALSE(h->is_expired);
    EXPECT_TRUE(h->is_first);
    EXPECT_EQ(h->burst_num, 1);
}

TEST(ParseEasHeader, MatchesFromTheStartAndIgnoresTheRest) {
    const auto now = at(2027y / April / 15, hours(17));
    struct Case {
        std::string line;
        std::string issuer;  // empty: no match
        // Most matching cases have this one location, so only cases that differ spell theirs out.
        std::vector<std::string> locations = {"020103"};
    };
    // The accepted rows show where matching stops: the issuer ends before the lowercase "junk" and
    // before the first blank of "TEST    -", and a dash left at the end of the locations yields an
    // empty last entry. The rejected rows each break one rule, such as letter case, field length,
    // a missing location or a missing issuer.
    const std::vector<Case> cases = {
        {"ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-", "KXXX/NWS-"},
        {"ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS", "KXXX/NWS"},
        {"ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-junk after", "KXXX/NWS-"},
        {"ZCZC-WXR-RWT-020103+0030-1051700-TEST    -", "TEST"},
        {"ZCZC-CIV-EVI-020103-+0030-1051700-K1-", "K1-", {"020103", ""}},
        {"ZCZC-EAS-DMO-0-1-2+0030-1051700-X-", "X-", {"0", "1", "2"}},
        {"zczc-wxr-rwt-020103+0030-1051700-kxxx/nws-", ""},
        {"ZCZC-wxr-RWT-020103+0030-1051700-KXXX/NWS-", ""},
        {"ZCZC-WXR-RWT-020103+0030-1051700-kxxx/nws-", ""},
        {" ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-", ""},
        {"ZCZC-WX-RWT-020103+0030-1051700-KXXX/NWS-", ""},
        {"ZCZC-WXRR-RWT-020103+0030-1051700-KXXX/NWS-", ""},
        {"ZCZC-WXR-RWT-+0030-1051700-KXXX/NWS-", ""},
        {"ZCZC-WXR-RWT-020103-0030-1051700-KXXX/NWS-", ""},
        {"ZCZC-WXR-RWT-020103+030-1051700-KXXX/NWS-", ""},
        {"ZCZC-WXR-RWT-020103+0030-105170-KXXX/NWS-", ""},
        {"ZCZC-WXR-RWT-020103+0030-1051700-", ""},
        {"ZCZC-WXR-RWT-020103+0030-1051700", ""},
        {"ZCZC", ""},
        {"NNNN", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto h = parse_eas_header(c.line, now);
        if (c.issuer.empty()) {
            EXPECT_FALSE(h);
            continue;
        }
        ASSERT_TRUE(h);
        EXPECT_EQ(h->issuer, c.issuer);
        EXPECT_EQ(h->locations, c.locations);
        // raw is the whole trimmed line, not just the part that matched, so "junk after" is still
        // in it. A leading blank makes the parser refuse a line, yet
        // BurstCountingAcrossLineSequences accepts one from the child, because there the line is
        // trimmed first.
        EXPECT_EQ(h->raw, util::trim(c.line));
    }
}

TEST(ParseEasHeader, ValidTimeTexts) {
    const auto now = at(2027y / April / 15, hours(17));
    struct Case {
        std::string code;
        std::string text;
        int minutes;
    };
    // The code is two digits of hours and two of minutes: "0130" is 1 * 60 + 30 = 90. Minutes
    // above 59 are not carried over, so "0099" stays "99 minutes", and a single hour gets the
    // singular.
    const std::vector<Case> cases = {
        {"0000", "0 minutes", 0},  {"0015", "15 minutes", 15}, {"0045", "45 minutes", 45},
        {"0100", "1 hour", 60},    {"0200", "2 hours", 120},   {"0130", "1h 30m", 90},
        {"1000", "10 hours", 600}, {"0605", "6h 5m", 365},     {"0099", "99 minutes", 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto h =
            parse_eas_header("ZCZC-WXR-TOR-029077+" + c.code + "-1051700-KEAX/NWS-", now);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->duration, c.text);
        EXPECT_EQ(h->duration_minutes, c.minutes);
    }
}

TEST(ParseEasHeader, IssueTimeAndYearRule) {
    // Mid-January: days far ahead of today belong to the year before.
    const auto now = at(2027y / January / 10, hours(12));
    struct Case {
        std::string code;
        std::string text;
        std::optional<sys_seconds> issued;
    };
    // The header has no year, so the current one is tried first. Day 360 of 2027 is far more than
    // 30 days after January 10 and so becomes December 26, 2026. Day 400 first lands in February
    // 2028; counted from 2026 it is 400 - 365 = day 35 of 2027, February 4. Day 0 is the day
    // before January 1. An hour of 24 or a minute of 60 leaves no issue time, and the text falls
    // back to the raw code.
    const std::vector<Case> cases = {
        {"0051700", "Day 5, 17:00 UTC", at(2027y / January / 5, hours(17))},
        {"0100905", "Day 10, 09:05 UTC", at(2027y / January / 10, hours(9), minutes(5))},
        {"3602359", "Day 360, 23:59 UTC", at(2026y / December / 26, hours(23), minutes(59))},
        {"0351200", "Day 35, 12:00 UTC", at(2027y / February / 4, hours(12))},
        // Exactly 30 days ahead stays; a minute more goes back a year.
        {"0401200", "Day 40, 12:00 UTC", at(2027y / February / 9, hours(12))},
        {"0401201", "Day 40, 12:01 UTC", at(2026y / February / 9, hours(12), minutes(1))},
        {"0000000", "Day 0, 00:00 UTC", at(2026y / December / 31, hours(0))},
        // Past the end of the year: runs on, then the 30-day rule applies.
        {"3660600", "Day 366, 06:00 UTC", at(2027y / January / 1, hours(6))},
        {"4001200", "Day 400, 12:00 UTC", at(2027y / February / 4, hours(12))},
        {"0012400", "0012400", std::nullopt},
        {"0011260", "0011260", std::nullopt},
        {"0019999", "0019999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto h = parse_eas_header("ZCZC-WXR-TOR-029077+0100-" + c.code + "-KEAX/NWS-", now);
        // Even a code with an impossible time gives a header; only its issue time is absent.
        ASSERT_TRUE(h);
        EXPECT_EQ(h->timestamp, c.text);
        EXPECT_EQ(h->issue_datetime, c.issued);
    }
}

TEST(ParseEasHeader, LeapYearDays) {
    // In a leap year day 366 is December 31 itself, whereas the table above has it running on into
    // January 1 of the next year.
    const auto now = at(2028y / December / 31, hours(23));
    const auto h = parse_eas_header("ZCZC-WXR-TOR-029077+0100-3661200-KEAX/NWS-", now);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->issue_datetime, at(2028y / December / 31, hours(12)));
}

TEST(ParseEasHeader, ExpiryIsStrictlyAfterIssuePlusValidTime) {
    const auto issued = at(2027y / April / 15, hours(17));
    struct Case {
        std::string valid;
        std::string time;
        // Finer than the whole seconds of the issue time, so that a case can lie a single step
        // past the limit.
        sys_time<microseconds> now;
        bool expired;
    };
    // The limit itself still counts as valid: issued at 17:00 with "0030", the alert is live at
    // 17:30:00 and expired a microsecond later. A valid time of "0000" and an unusable issue time
    // ("2400", "1760") both mean that it does not expire, even 20 days on.
    const std::vector<Case> cases = {
        {"0030", "1051700", issued, false},
        {"0030", "1051700", issued + minutes(30), false},
        {"0030", "1051700", issued + minutes(30) + microseconds(1), true},
        {"0030", "1051700", issued + minutes(31), true},
        {"0130", "1051700", issued + minutes(89), false},
        {"0130", "1051700", issued + minutes(91), true},
        {"0000", "1051700", issued + days(20), false},
        {"0030", "1052400", issued + days(20), false},
        {"0030", "1051760", issued + days(20), false},
        // Issued "in the future" by a clock that runs behind: not expired.
        {"0015", "1051700", issued - minutes(5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.valid + " " + c.time);
        const auto h =
            parse_eas_header("ZCZC-WXR-TOR-029077+" + c.valid + "-" + c.time + "-KEAX/NWS-",
                             time_point_cast<system_clock::duration>(c.now));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->is_expired, c.expired);
    }
}

TEST(FloatToPcm16, TruncatesAndWraps) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        std::int16_t out;
    };
    // The value is multiplied by 32767, cut toward zero and reduced modulo 65536 into the signed
    // range, with no clamping. 1.5 gives 49150.5, cut to 49150, and 49150 - 65536 = -16386; 2.0
    // gives 65534, which wraps to -2. NaN and the infinities have no integer value and become 0.
    const std::vector<Case> cases = {
        {0.0F, 0},
        {1.0F, 32767},
        {-1.0F, -32767},
        {0.99999F, 32766},
        {-0.99999F, -32766},
        {0.5F, 16383},
        {-0.5F, -16383},
        {1.5F, -16386},
        {-1.5F, 16386},
        {2.0F, -2},
        {1e-6F, 0},
        {-1e-6F, 0},
        {1e9F, 13824},  // 32767000000000 mod 65536, exact in spite of its size
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {inf, 0},
        {-inf, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(float_to_pcm16_wrapping(c.in), c.out);
    }
}

// ----------------------------------------------------- decoder and child

TEST_F(BridgeTest, StartsSamedecWithTheFixedCommandLine) {
    auto decoder = make_decoder();
    // No block has been sent yet, so this also shows that the constructor itself starts the child.
    ASSERT_TRUE(wait_for_starts(1));
    const std::string line = util::split(test::read_file(log_), '\n').front();
    // The log line is the process id, a blank and the command line; everything after the first
    // blank is compared.
    EXPECT_EQ(line.substr(line.find(' ') + 1), fake_samedec().string() + " -r 22050 -v --file -");
    EXPECT_EQ(decoder->samedec_path(), fake_samedec());
    EXPECT_EQ(decoder->sample_rate(), 22050);
}

TEST_F(BridgeTest, BurstCountingAcrossLineSequences) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::vector<std::string> events;
    };
    // Same fields as kExample but in lowercase, so it must be ignored rather than counted as
    // another burst.
    const std::string lower = "zczc-wxr-rwt-020103-020209+0030-1051700-kxxx/nws-";
    // The count goes up only while the same header text repeats; another header or an "NNNN"
    // starts it again at 1, while lines that are neither leave it alone. In the last case dropping
    // the two bad bytes joins "0202" and "09" into "020209", so the line equals kExample and the
    // next one is burst 2. Its literal is split because "\xfe" followed by "09" would be read as
    // one longer escape.
    const std::vector<Case> cases = {
        {"three bursts", {kExample, kExample, kExample}, {"RWT 1 first", "RWT 2", "RWT 3"}},
        {"A then B", {kExample, kTornado}, {"RWT 1 first", "TOR 1 first"}},
        {"A B A", {kExample, kTornado, kExample}, {"RWT 1 first", "TOR 1 first", "RWT 1 first"}},
        {"NNNN then the same header",
         {kExample, "NNNN", kExample},
         {"RWT 1 first", "eom", "RWT 1 first"}},
        {"three eom bursts",
         {kExample, "NNNN", "NNNN", "NNNN"},
         {"RWT 1 first", "eom", "eom", "eom"}},
        {"malformed lines leave the count",
         {kExample, lower, "ZCZC-WXR-RWT-BROKEN", "ZCZC", kExample},
         {"RWT 1 first", "RWT 2"}},
        {"blanks around NNNN, NNNNX ignored",
         {kExample, "NNNNX", "xNNNN", kExample, "  NNNN  ", "\tNNNN", kExample},
         {"RWT 1 first", "RWT 2", "eom", "eom", "RWT 1 first"}},
        {"blanks around a header", {kExample, "   " + kExample + "   "}, {"RWT 1 first", "RWT 2"}},
        {"other lines ignored", {"hello", "", "   ", kExample}, {"RWT 1 first"}},
        {"invalid UTF-8 bytes are dropped",
         {"ZCZC-WXR-RWT-020103-0202\xff\xfe"
          "09+0030-1051700-KXXX/NWS-",
          kExample},
         {"RWT 1 first", "RWT 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, as the fixture's log is shared by the decoders this loop creates.
        events_ = {};
        auto decoder = make_decoder();
        // A closing "NNNN" marks the end of each sequence.
        auto lines = c.lines;
        // It also makes the wait below meaningful: once its "eom" is in, the ignored lines before
        // it have been handled as well, so a wrongly reported one would show up in the comparison.
        lines.push_back("NNNN");
        auto expected = c.events;
        expected.push_back("eom");
        send(*decoder, lines);
        ASSERT_TRUE(pump_until_events(*decoder, expected.size()));
        EXPECT_EQ(events_.lines, expected);
        // The closing "NNNN" ends the alert, which clears the remembered header and its count.
        EXPECT_FALSE(decoder->last_header());
        EXPECT_EQ(decoder->header_count(), 0);
    }
}

TEST_F(BridgeTest, HeaderStateAndRecordFromTheChild) {
    clock_.set(at(2027y / April / 15, hours(17), minutes(31)));
    auto decoder = make_decoder();
    // The blanks after the first copy are trimmed before comparison, so the second copy counts as
    // burst 2 of the same header.
    send(*decoder, {kExample + "  ", kExample});
    ASSERT_TRUE(pump_until_events(*decoder, 2));
    EXPECT_EQ(decoder->last_header(), kExample);
    EXPECT_EQ(decoder->header_count(), 2);
    ASSERT_EQ(events_.headers.size(), 2U);
    const EASHeader& h = events_.headers[1];
    EXPECT_EQ(h.raw, kExample);
    EXPECT_EQ(h.timestamp, "Day 105, 17:00 UTC");
    // The clock is the injected one: 17:31 is past 17:00 + 30 minutes.
    EXPECT_TRUE(h.is_expired);
    EXPECT_FALSE(h.is_first);
    EXPECT_EQ(h.burst_num, 2);

    // Forgetting the header is what makes the identical line sent next count as a first burst
    // again.
    decoder->reset();
    EXPECT_FALSE(decoder->last_header());
    EXPECT_EQ(decoder->header_count(), 0);
    send(*decoder, {kExample});
    ASSERT_TRUE(pump_until_events(*decoder, 3));
    EXPECT_EQ(events_.lines.back(), "RWT 1 first");
}

TEST_F(BridgeTest, WithoutCallbackTheHeaderStateIsStillKept) {
    EASDecoderOptions options;
    options.samedec_path = fake_samedec();
    options.clock = &clock_;
    // Built directly because make_decoder() always installs the callback of events_. With no
    // events to count, the wait below watches header_count(), and no "NNNN" is sent because that
    // would clear it.
    EASDecoder decoder(22050, {}, options);
    for (int i = 0; i < 2; ++i) {
        decoder.process(fake_output(kExample + "\n"));
    }
    ASSERT_TRUE(pump_until(decoder, [&] { return decoder.header_count() == 2; }));
    EXPECT_EQ(decoder.last_header(), kExample);
}

TEST_F(BridgeTest, CallbackFailureReachesTheCallerAndLaterLinesStillArrive) {
    bool fail = true;
    std::vector<std::string> seen;
    EASDecoderOptions options;
    options.samedec_path = fake_samedec();
    options.clock = &clock_;
    EASDecoder decoder(
        22050,
        [&](const std::string& event, const EasEventData&) {
            // Recorded before the throw, so the failed delivery is counted as well. The final list
            // of exactly "header" and "eom" thus also shows that the header is not delivered a
            // second time.
            seen.push_back(event);
            if (fail) {
                // Fails only once, so that the later calls can get through to the "NNNN".
                fail = false;
                throw std::runtime_error("handler failed");
            }
        },
        options);
    // The handler fails on the header; the "NNNN" after it is still delivered.
    auto both = fake_output(kExample + "\nNNNN\n");
    decoder.process(std::span<const std::int16_t>(both));
    bool thrown = false;
    const auto deadline = steady_clock::now() + seconds(20);
    while (!thrown && steady_clock::now() < deadline) {
        try {
            // The handler runs inside process(), so its exception comes out here. Which call
            // throws depends on when the child's line arrives, hence the loop.
            decoder.process(std::span<const std::int16_t>());
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(thrown);
    ASSERT_TRUE(pump_until(decoder, [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"header", "eom"}));
}

TEST_F(BridgeTest, SendsSamplesAsLittleEndianPcm) {
    const fs::path dump = dir_ / "stdin.raw";
    // Must be set before the decoder exists, since the child takes its environment when it starts.
    ScopedEnv dump_env("FAKE_SAMEDEC_DUMP", dump.string());
    auto decoder = make_decoder();
    const std::vector<float> floats = {1.0F, -1.0F, 0.99999F, 1.5F, 0.0F};
    const std::vector<std::int16_t> ints = {-32768, 32767, 12345, -2000};
    decoder->process(std::span<const float>(floats));
    decoder->process(std::span<const std::int16_t>(ints));
    // The fake records its input before acting on it: once its "NNNN" is
    // back, everything before it is in the file.
    decoder->process(fake_output("NNNN\n"));
    ASSERT_TRUE(pump_until_events(*decoder, 1));
    const std::vector<std::int16_t> expected = {32767,  -32767, 32766, -16386, 0,
                                                -32768, 32767,  12345, -2000};
    std::string bytes;
    for (std::int16_t v : expected) {
        // Going through the unsigned type makes the shift well defined for negative samples:
        // -16386 is 0xBFFE and is expected as the bytes FE BF.
        const auto u = static_cast<std::uint16_t>(v);
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    // Only the front of the dump is compared, because the samples of the "NNNN" follow in the same
    // file.
    EXPECT_EQ(test::read_file(dump).substr(0, bytes.size()), bytes);
}

TEST_F(BridgeTest, ChildKilledFromOutsideIsRestarted) {
    auto decoder = make_decoder();
    send(*decoder, {kExample});
    ASSERT_TRUE(pump_until_events(*decoder, 1));
    ASSERT_TRUE(wait_for_starts(1));
    const pid_t first = std::stoi(pids_in_log(log_)[0]);

    // A child that dies soon after its start would be restarted only after a delay. With 30 s on
    // the injected clock the restart comes at once.
    clock_.advance(seconds(30));  // it ran for a while
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    siginfo_t info{};
    // Wait for its death without reaping it (the decoder reaps its child).
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);

    {
        StdoutTap tap;
        // The write finds the pipe closed and sets off the restart. The text is one the decoder
        // ignores, so it could not disturb the event list.
        send(*decoder, {"lost with the dead child"});
        EXPECT_EQ(tap.text(), "[EAS Decoder] Pipe error: Broken pipe, restarting...\n");
    }
    ASSERT_TRUE(wait_for_starts(2));
    EXPECT_NE(pids_in_log(log_)[1], pids_in_log(log_)[0]);

    send(*decoder, {kExample});
    // The header state belongs to the decoder and not to the child, so it survives the restart and
    // the same header is counted as burst 2.
    ASSERT_TRUE(pump_until_events(*decoder, 2));
    EXPECT_EQ(events_.lines, (std::vector<std::string>{"RWT 1 first", "RWT 2"}));
    // The dead child's readers are gone: the new child's line came once.
    decoder->stop();
    EXPECT_EQ(events_.lines.size(), 2U);
}

TEST_F(BridgeTest, HungChildTimesOutAndIsRestarted) {
    EASDecoderOptions options;
    // Short, so that the test does not wait long for the write that can never finish.
    options.write_timeout = milliseconds(100);
    auto decoder = make_decoder(options);
    send(*decoder, {kExample});
    ASSERT_TRUE(pump_until_events(*decoder, 1));

    clock_.advance(seconds(30));  // it ran for a while
    const std::vector<std::int16_t> stop_reading = {kStopReading};
    decoder->process(std::span<const std::int16_t>(stop_reading));
    // Each block is 2048 bytes, so the 4000 rounds allowed below could send about 8 MB, far more
    // than the pipe takes. The loop normally ends much earlier, when the log shows a second start.
    const std::vector<std::int16_t> silence(1024, 0);
    std::string printed;
    {
        StdoutTap tap;
        // The pipe holds a few seconds of audio; then a write waits for the
        // deadline and the hung child is replaced.
        for (int i = 0; i < 4000 && pids_in_log(log_).size() < 2; ++i) {
            decoder->process(std::span<const std::int16_t>(silence));
        }
        // Copied out and checked after the tap is gone, because gtest prints its failures to
        // standard output and they would vanish into the pipe.
        printed = tap.text();
    }
    ASSERT_EQ(pids_in_log(log_).size(), 2U);
    EXPECT_EQ(printed,
              "[EAS Decoder] Pipe error: samedec stopped reading (write timed out), "
              "restarting...\n");

    send(*decoder, {kExample});
    ASSERT_TRUE(pump_until_events(*decoder, 2));
    EXPECT_EQ(events_.lines, (std::vector<std::string>{"RWT 1 first", "RWT 2"}));
}

// A samedec that cannot run (it refuses the rate, say) is not restarted on
// every block: the delay doubles from 1 s to 60 s, the audio in between is
// dropped, and the reason with its last words is told once.
TEST_F(BridgeTest, ChildThatEndsRightAfterStartingIsRestartedLessAndLessOften) {
    std::vector<std::string> reports;
    EASDecoderOptions options;
    // With this callback set the failure is reported here, and standard output is expected to stay
    // empty.
    options.on_failure = [&](const std::string& message) { reports.push_back(message); };
    std::string printed;
    std::unique_ptr<EASDecoder> decoder;
    {
        StdoutTap tap;
        // Set before the decoder is made, so the first child already refuses. It ends with this
        // block, after which a newly started fake works normally.
        ScopedEnv refuse("FAKE_SAMEDEC_REFUSE", "error: unsupported sample rate 96000");
        decoder = make_decoder(options);
        // Blocks of silence until a death has been noticed (by a write).
        const std::vector<std::int16_t> silence(64, 0);
        // Sends real samples rather than empty blocks, since only a write can find the child gone.
        // A change of restart_delay() is the sign that the death has been noticed.
        const auto pump_until_paused = [&](milliseconds delay) {
            const auto deadline = steady_clock::now() + seconds(20);
            while (decoder->restart_delay() != delay && steady_clock::now() < deadline) {
                decoder->process(std::span<const std::int16_t>(silence));
                std::this_thread::sleep_for(milliseconds(1));
            }
            return decoder->restart_delay() == delay;
        };
        ASSERT_TRUE(pump_until_paused(seconds(1)));
        // Taken from the log as a baseline, so the later checks count only starts made after this
        // point.
        std::size_t starts = pids_in_log(log_).size();
        // Long enough for a write to find the last child gone.
        const auto wait_for_death = [&] {
            // At least 200 ms of real time. Needed once the delay has reached 60 s: it no longer
            // changes from one death to the next, so pump_until_paused() would return at once
            // without waiting for anything.
            for (int i = 0; i < 200; ++i) {
                decoder->process(std::span<const std::int16_t>(silence));
                std::this_thread::sleep_for(milliseconds(1));
            }
        };
        const auto no_start_before = [&](milliseconds wait) {
            // Nothing starts before the wait has passed ...
            clock_.advance(wait - milliseconds(1));
            for (int i = 0; i < 50; ++i) {
                decoder->process(std::span<const std::int16_t>(silence));
            }
            // starts is captured by reference, so this compares with the value as it stands at the
            // time of the call.
            EXPECT_EQ(pids_in_log(log_).size(), starts);
            // ... and one start once it has.
            clock_.advance(milliseconds(1));
        };
        // Each value is the delay after one more failed start. The last step would be 64 and is
        // cut to 60.
        for (const int delay : {2, 4, 8, 16, 32, 60}) {
            SCOPED_TRACE(delay);
            // In the first round this waits out the initial 1 s; the child started then dies as
            // well and raises the delay to 2 s.
            no_start_before(decoder->restart_delay());
            ASSERT_TRUE(pump_until_paused(seconds(delay)));
            // Counting up inside the comparison demands exactly one start per elapsed delay.
            EXPECT_EQ(pids_in_log(log_).size(), ++starts);
        }
        // The delay stays at 60 s.
        no_start_before(seconds(60));
        // Waits on the log instead of the delay, because the delay is 60 s before and after this
        // start.
        ASSERT_TRUE(pump_until(*decoder, [&] { return pids_in_log(log_).size() == starts + 1; }));
        ++starts;
        wait_for_death();
        no_start_before(seconds(60));
        ASSERT_TRUE(pump_until(*decoder, [&] { return pids_in_log(log_).size() == starts + 1; }));
        wait_for_death();
        printed = tap.text();
    }
    EXPECT_EQ(printed, "");
    // Nine failed restarts or one, the message comes a single time for the whole run of failures.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0],
              "samedec ended right after it started (exit status 2): error: unsupported sample "
              "rate 96000. SAME alerts are not decoded while it cannot run; it is started "
              "again after 1 s, then less often (up to every 60 s)");

    // Once it can run again, it decodes after the delay.
    clock_.advance(seconds(60));
    send(*decoder, {kExample});
    ASSERT_TRUE(pump_until_events(*decoder, 1));
    EXPECT_EQ(events_.lines, (std::vector<std::string>{"RWT 1 first"}));
    // After running for 30 s on the injected clock the child counts as working, and the next block
    // resets the delay to zero.
    clock_.advance(seconds(30));
    decoder->process(fake_output("\n"));
    EXPECT_EQ(decoder->restart_delay(), milliseconds(0));
}

TEST_F(BridgeTest, StopEndsTheChildEvenWhenItIgnoresSigterm) {
    for (bool ignore_term : {false, true}) {
        SCOPED_TRACE(ignore_term ? "ignores SIGTERM" : "plain");
        // Each round counts starts from nothing, so the first line of the log is this round's
        // child.
        std::filesystem::remove(log_);
        auto decoder = make_decoder();
        if (ignore_term) {
            // The "NNNN" it prints shows that the fake got past kIgnoreSigterm.
            std::vector<std::int16_t> samples = {kIgnoreSigterm};
            const auto nnnn = fake_output("NNNN\n");
            samples.insert(samples.end(), nnnn.begin(), nnnn.end());
            // Comes last because a fake that has stopped reading would not get as far as the
            // "NNNN".
            samples.push_back(kStopReading);
            decoder->process(std::span<const std::int16_t>(samples));
            ASSERT_TRUE(pump_until_events(*decoder, 1));
            // Drops the "eom" that served only as the sign of progress.
            events_ = {};
        }
        ASSERT_TRUE(wait_for_starts(1));
        const pid_t pid = std::stoi(pids_in_log(log_)[0]);
        decoder->stop();
        // Gone, and (after the background reap) not left as a zombie.
        bool gone = false;
        for (int i = 0; i < 20000 && !gone; ++i) {
            // Signal 0 only asks whether the process exists. It still succeeds for a zombie, so
            // ESRCH shows that the child has been reaped as well as ended.
            gone = ::kill(pid, 0) != 0 && errno == ESRCH;
            if (!gone) {
                std::this_thread::sleep_for(milliseconds(1));
            }
        }
        EXPECT_TRUE(gone);
        // A later block starts a fresh child.
        decoder->process(fake_output(kExample + "\n"));
        ASSERT_TRUE(wait_for_starts(2));
    }
}

TEST_F(BridgeTest, ChildThatCannotStartIsRetriedByLaterBlocks) {
    const fs::path program = dir_ / "samedec";
    fs::copy_file(fake_samedec(), program);
    // The copy is a working program without execute permission, so starting it fails with
    // "Permission denied" until the permissions are changed below.
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    EASDecoderOptions options;
    options.samedec_path = program;
    std::unique_ptr<EASDecoder> decoder;
    {
        StdoutTap tap;
        decoder = make_decoder(options);  // construction does not fail
        decoder->process(fake_output(kExample + "\n"));
        // The start message is for debug mode only (once per attempt).
        const char* flag = std::getenv("NIMBUSWATCH_DEBUG");
        const std::string failure =
            "Failed to start samedec: cannot start " + program.string() + ": Permission denied\n";
        // Two attempts are made, one by the constructor and one by the block, so debug mode prints
        // the message twice. Otherwise nothing is printed.
        EXPECT_EQ(tap.text(), flag != nullptr && std::string(flag) == "1" ? failure + failure : "");
    }
    EXPECT_FALSE(fs::exists(log_));

    fs::permissions(program, fs::perms::owner_all);
    // The clock has not been moved: unlike a child that starts and dies, one that could not be
    // started is tried again by the very next block.
    send(*decoder, {kExample});
    ASSERT_TRUE(pump_until_events(*decoder, 1));
    // The block sent while no child could start was dropped.
    EXPECT_EQ(events_.lines, (std::vector<std::string>{"RWT 1 first"}));
}

// Debug mode is read once per process, so the checks run in a child process
// of this test program with NIMBUSWATCH_DEBUG=1.
TEST(EASDecoderDebug, PrintsSamedecDiagnosticsAndStartFailures) {
    const char* flag = std::getenv("NIMBUSWATCH_DEBUG");
    if (flag == nullptr || std::string(flag) != "1") {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // 18 is the length of "NIMBUSWATCH_DEBUG=" with the equals sign. Leaving out the old
            // entry avoids having the variable twice, where it would be unclear which one counts.
            if (std::strncmp(*e, "NIMBUSWATCH_DEBUG=", 18) != 0) {
                env.emplace_back(*e);
            }
        }
        env.emplace_back("NIMBUSWATCH_DEBUG=1");
        util::SubprocessOptions options;
        options.stdin_mode = util::StreamMode::null;
        options.stderr_mode = util::StreamMode::inherit;
        options.environment = env;
        auto child = util::Subprocess::spawn(
            {fs::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=EASDecoderDebug.PrintsSamedecDiagnosticsAndStartFailures"},
            options);
        util::LineReader reader(child.take_stdout());
        std::string output;
        // Reads to the end of the output before wait(); a child blocked on a full pipe would never
        // exit.
        while (auto line = reader.read_line()) {
            output += *line;
        }
        const util::ExitStatus status = child.wait();
        EXPECT_TRUE(status.exited());
        EXPECT_EQ(status.exit_code, 0) << output;
        // The exit status alone is not enough, since gtest also succeeds when a filter matches no
        // test. After renaming this test, the filter string above must follow.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }

    ::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    util::ManualClock clock;
    StdoutTap tap;
    {
        EASDecoderOptions options;
        options.samedec_path = fake_samedec();
        options.clock = &clock;
        EASDecoder decoder(22050, {}, options);
        // Sent as diagnostics, so the fake prints them on standard error. Only the "Decoded" and
        // "MESSAGE:" lines are expected to be passed on, trimmed and with the "[samedec] " prefix.
        for (const char* line :
             {"tuning in", "  Decoded burst 1 of 3  ", "MESSAGE: ZCZC-WXR-RWT-"}) {
            decoder.process(fake_output(std::string(line) + "\n", true));
        }
        // Waiting for the last line sent means the two before it have been handled, so the absence
        // of "tuning in" can be checked at once.
        ASSERT_TRUE(tap.wait_for("[samedec] MESSAGE: ZCZC-WXR-RWT-\n"));
        EXPECT_NE(tap.text().find("[samedec] Decoded burst 1 of 3\n"), std::string::npos);
        EXPECT_EQ(tap.text().find("tuning in"), std::string::npos);
    }
    const fs::path not_executable = dir / "samedec";
    test::write_file(not_executable, "not a program");
    EASDecoderOptions options;
    options.samedec_path = not_executable;
    // The failed start happens in the constructor, which does not throw but prints the reason in
    // debug mode, so no block is needed.
    EASDecoder broken(22050, {}, options);
    EXPECT_NE(tap.text().find("Failed to start samedec: cannot start " + not_executable.string() +
                              ": Permission denied\n"),
              std::string::npos)
        << tap.text();
}

// ------------------------------------------------------------ program search

class ProgramSearchTest : public ::testing::Test {
  protected:
    // The decoders here start the fake too, so a write to a child that has ended must not kill the
    // test program.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        for (const fs::path& d : {data_, cwd_, path_dir_, other_}) {
            fs::create_directories(d);
        }
    }
    static void put_program(const fs::path& dir) { fs::copy_file(fake_samedec(), dir / "samedec"); }

    // Leaves samedec_path unset so that the constructor has to search. The working directory and
    // PATH are changed only during that call, which is enough because the search is finished when
    // it returns.
    std::unique_ptr<EASDecoder> construct() {
        ScopedCwd cwd(cwd_);
        // other_ comes first and usually holds no samedec, so a hit in path_dir_ shows that the
        // search goes on past the first entry.
        ScopedEnv path("PATH", other_.string() + ":" + path_dir_.string());
        EASDecoderOptions options;
        options.program_dir = data_;
        options.clock = &clock_;
        return std::make_unique<EASDecoder>(22050, EasEventCallback{}, options);
    }

    // Declared first because the paths below are built from it; it is also destroyed after them.
    TempDir dir_;
    fs::path data_ = dir_ / "data";
    fs::path cwd_ = dir_ / "cwd";
    fs::path path_dir_ = dir_ / "path";
    fs::path other_ = dir_ / "other";
    util::ManualClock clock_;
};

TEST_F(ProgramSearchTest, DataDirectoryThenWorkingDirectoryThenPath) {
    struct Case {
        std::string name;
        bool in_data, in_cwd, in_path;
        std::string expected;  // "data", "cwd" or "path"
    };
    const std::vector<Case> cases = {
        {"everywhere", true, true, true, "data"},
        {"working directory and PATH", false, true, true, "cwd"},
        {"PATH only", false, false, true, "path"},
        {"data directory only", true, false, false, "data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case put in place; remove() does not mind a file that is not
        // there.
        for (const fs::path& d : {data_, cwd_, path_dir_}) {
            fs::remove(d / "samedec");
        }
        if (c.in_data) {
            put_program(data_);
        }
        if (c.in_cwd) {
            put_program(cwd_);
        }
        if (c.in_path) {
            put_program(path_dir_);
        }
        const auto decoder = construct();
        // A hit in the working directory is reported as the relative "./samedec", the other two
        // with their full directory.
        const fs::path expected = c.expected == "data"  ? data_ / "samedec"
                                  : c.expected == "cwd" ? fs::path("./samedec")
                                                        : path_dir_ / "samedec";
        EXPECT_EQ(decoder->samedec_path(), expected);
    }
}

TEST_F(ProgramSearchTest, OnlyRegularExecutableFilesCount) {
    // Not executable in the data directory, a directory in the working
    // directory and on PATH's first entry: the PATH hit further on wins.
    test::write_file(data_ / "samedec", "text");
    fs::permissions(data_ / "samedec", fs::perms::owner_read | fs::perms::owner_write);
    // A directory normally has execute permission, so testing the permission alone would accept
    // it; the candidate must also be a regular file.
    fs::create_directory(cwd_ / "samedec");
    fs::create_directory(other_ / "samedec");
    put_program(path_dir_);
    EXPECT_EQ(construct()->samedec_path(), path_dir_ / "samedec");
}

TEST_F(ProgramSearchTest, NotFoundAnywhere) {
    try {
        // SetUp() creates the directories empty and nothing is put into them, so each of the
        // places searched comes up without a program.
        construct();
        FAIL() << "expected SamedecNotFound";
    } catch (const SamedecNotFound& e) {
        // The fixed text first, then where it was looked for.
        EXPECT_EQ(std::string(e.what()),
                  "samedec executable not found. Please download from "
                  "https://github.com/cbs228/sameold/releases and place in the program "
                  "directory. Looked for " +
                      (data_ / "samedec").string() + ", " + (cwd_ / "samedec").string() +
                      " and samedec on the search path (PATH)");
    }
}

// --------------------------------------------------- round trip with samedec

class RoundTripTest : public ::testing::TestWithParam<int> {};

TEST_P(RoundTripTest, GeneratedAlertGivesThreeBurstsAndThreeEoms) {
    const fs::path samedec = util::program_dir() / "samedec";
    if (!util::is_executable_file(samedec)) {
        GTEST_SKIP() << "the samedec program has not been built into " << samedec;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const int rate = GetParam();
    same::AlertOptions alert;
    alert.sample_rate = rate;
    alert.header = kExample;
    alert.tone_seconds = 2.0;
    alert.voice_seconds = 1.0;
    const std::vector<float> audio = same::generate_alert(alert);

    // Five minutes after the issue time in kExample and within its 30 minutes, so the headers must
    // not be marked as expired.
    util::ManualClock clock(at(2027y / April / 15, hours(17), minutes(5)));
    EventLog events;
    EASDecoderOptions options;
    options.clock = &clock;
    EASDecoder decoder(rate, events.callback(), options);
    // No path was given in the options, so this shows that the default search finds the program
    // next to the test.
    EXPECT_EQ(decoder.samedec_path(), samedec);
    for (std::size_t i = 0; i < audio.size(); i += 1024) {
        // The last block holds only what is left, which keeps the span inside the audio.
        const std::size_t n = std::min<std::size_t>(1024, audio.size() - i);
        decoder.process(std::span<const float>(audio.data() + i, n));
    }
    // A second of silence lets the decoder finish, then wait for the lines.
    const std::vector<float> silence(1024, 0.0F);
    // Rounds up to whole blocks: at 22050 Hz this is 22 blocks or 22528 samples, at 48000 Hz 47
    // blocks or 48128 samples.
    for (int i = 0; i * 1024 < rate; ++i) {
        decoder.process(std::span<const float>(silence));
    }
    const auto deadline = steady_clock::now() + seconds(30);
    // Six lines are three header bursts and three end-of-message bursts. A timeout just ends the
    // loop, and the comparison below then shows what did arrive.
    while (events.lines.size() < 6 && steady_clock::now() < deadline) {
        decoder.process(std::span<const float>());
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(events.lines,
              (std::vector<std::string>{"RWT 1 first", "RWT 2", "RWT 3", "eom", "eom", "eom"}));
    ASSERT_FALSE(events.headers.empty());
    EXPECT_EQ(events.headers[0].raw, kExample);
    EXPECT_FALSE(events.headers[0].is_expired);
}

// At the end of a file nothing more is fed: finish() must still deliver the
// bursts the child has not printed yet, and leave no child behind.
TEST(FinishTest, EndOfInputDeliversEverythingTheChildStillHolds) {
    const fs::path samedec = util::program_dir() / "samedec";
    if (!util::is_executable_file(samedec)) {
        GTEST_SKIP() << "the samedec program has not been built into " << samedec;
    }
    ::signal(SIGPIPE, SIG_IGN);
    same::AlertOptions alert;
    alert.header = kExample;
    alert.tone_seconds = 1.0;
    alert.voice_seconds = 1.0;
    alert.tail_silence = 0.0;  // the file ends right after the last NNNN burst
    const std::vector<float> audio = same::generate_alert(alert);

    util::ManualClock clock(at(2027y / April / 15, hours(17), minutes(5)));
    EventLog events;
    EASDecoderOptions options;
    options.clock = &clock;
    EASDecoder decoder(22050, events.callback(), options);
    for (std::size_t i = 0; i < audio.size(); i += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, audio.size() - i);
        decoder.process(std::span<const float>(audio.data() + i, n));
    }
    // Returns only when the child's remaining lines have been delivered, so the events can be
    // compared without a waiting loop.
    decoder.finish();
    EXPECT_EQ(events.lines,
              (std::vector<std::string>{"RWT 1 first", "RWT 2", "RWT 3", "eom", "eom", "eom"}));

    // The next block starts a fresh child, which decodes as before.
    decoder.finish();  // nothing left: harmless
    for (std::size_t i = 0; i < audio.size(); i += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, audio.size() - i);
        decoder.process(std::span<const float>(audio.data() + i, n));
    }
    decoder.finish();
    // Six events from each pass. The "NNNN" bursts of the first pass ended its alert, so the same
    // header can start anew in the second.
    EXPECT_EQ(events.lines.size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(SampleRates, RoundTripTest, ::testing::Values(22050, 48000),
                         [](const auto& param_info) {
                             // gtest allows only letters, digits and underscores in these names;
                             // the result is "22050Hz" or "48000Hz".
                             return std::to_string(param_info.param) + "Hz";
                         });

}  // namespace
}  // namespace nimbuswatch::detection
