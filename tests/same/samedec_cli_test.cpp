#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <vector>

#include "same/same_encoder.h"
#include "support/temp_dir.h"
#include "util/paths.h"
#include "util/subprocess.h"

namespace nimbuswatch::same {
namespace {

using util::Subprocess;

const std::string kHeader = "ZCZC-WXR-RWT-020103-020209+0030-1051700-KXXX/NWS-";

struct Run {
    std::vector<std::string> out;
    std::string err;
    util::ExitStatus status;
};

std::vector<std::byte> pcm_bytes(const std::vector<float>& audio) {
    std::vector<std::byte> bytes;
    for (std::int16_t s : to_pcm16(audio)) {
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::byte>(u & 0xFF));
        bytes.push_back(static_cast<std::byte>(u >> 8));
    }
    return bytes;
}

// Runs samedec with args, feeding input on standard input.
Run run_samedec(const std::vector<std::string>& args, const std::vector<std::byte>& input) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {(util::program_dir() / "samedec").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = Subprocess::spawn(argv);
    auto read_all = [](util::UniqueFd fd) {
        util::LineReader reader(std::move(fd));
        std::vector<std::string> lines;
        while (auto line = reader.read_line()) {
            lines.push_back(*line);
        }
        return lines;
    };
    auto out = std::async(std::launch::async, read_all, child.take_stdout());
    auto err = std::async(std::launch::async, read_all, child.take_stderr());
    // In pieces, as the bridge writes its audio blocks.
    for (std::size_t i = 0; i < input.size(); i += 2048) {
        const auto n = std::min<std::size_t>(2048, input.size() - i);
        const auto result =
            child.write_all(std::span(input).subspan(i, n), std::chrono::seconds(10));
        if (!result.ok()) {
            ADD_FAILURE() << "write: " << result.message();
            break;
        }
    }
    child.close_stdin();
    Run run;
    const auto status = child.wait_for(std::chrono::seconds(30));
    if (!status) {
        child.kill();
        ADD_FAILURE() << "samedec did not end";
        run.status = child.wait();
    } else {
        run.status = *status;
    }
    run.out = out.get();
    for (const auto& line : err.get()) {
        run.err += line;
    }
    return run;
}

AlertOptions alert() {
    AlertOptions o;
    o.header = kHeader;
    o.tone_seconds = 1.0;
    o.voice_seconds = 1.0;
    return o;
}

TEST(SamedecCli, PrintsOnlyMessagesOnStdoutAndDiagnosticsOnStderr) {
    const auto run =
        run_samedec({"-r", "22050", "-v", "--file", "-"}, pcm_bytes(generate_alert(alert())));
    const std::vector<std::string> expected = {kHeader + "\n", kHeader + "\n", kHeader + "\n",
                                               "NNNN\n",       "NNNN\n",       "NNNN\n"};
    EXPECT_EQ(run.out, expected);
    EXPECT_NE(run.err.find("decoded burst"), std::string::npos);
    EXPECT_NE(run.err.find("message: " + kHeader), std::string::npos);
    EXPECT_TRUE(run.status.exited());
    EXPECT_EQ(run.status.exit_code, 0);
}

TEST(SamedecCli, ReadsAFileAtAnyRateQuietlyWithoutVerbose) {
    for (int rate : {8000, 48000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        nimbuswatch::test::TempDir dir;
        auto options = alert();
        options.sample_rate = rate;
        options.snr_db = 10.0;
        const auto bytes = pcm_bytes(generate_alert(options));
        nimbuswatch::test::write_file(
            dir / "alert.raw",
            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const auto run = run_samedec(
            {"--rate", std::to_string(rate), "--file", (dir / "alert.raw").string()}, {});
        const std::vector<std::string> expected = {kHeader + "\n", kHeader + "\n", kHeader + "\n",
                                                   "NNNN\n",       "NNNN\n",       "NNNN\n"};
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status.exit_code, 0);
    }
}

TEST(SamedecCli, AnOddByteAtTheEndIsHarmless) {
    auto bytes = pcm_bytes(generate_alert(alert()));
    bytes.push_back(std::byte{0x7F});
    const auto run = run_samedec({"-r", "22050"}, bytes);
    EXPECT_EQ(run.out.size(), 6u);
    EXPECT_EQ(run.status.exit_code, 0);
}

TEST(SamedecCli, BadArgumentsAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-r", "7999"},
        {"-r", "192001"},
        {"-r", "2000000000"},
        {"-r", "abc"},
        {"-r", "22050", "--bogus"},
        {"-r"},
        {"-r", "22050", "--file", "/nonexistent/input.raw"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args.back());
        const auto run = run_samedec(args, {});
        EXPECT_TRUE(run.out.empty());
        EXPECT_NE(run.status.exit_code, 0);
        EXPECT_FALSE(run.err.empty());
    }
}

}  // namespace
}  // namespace nimbuswatch::same
