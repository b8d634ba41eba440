#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/paths.h"
#include "util/subprocess.h"

namespace nimbuswatch::same {
namespace {

const std::string kHeader = "ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-";

struct Result {
    int exit_code = -1;
    std::string out;
    std::string err;
};

Result same_encode(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(util::program_dir() / "same-encode").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    util::SubprocessOptions options;
    options.stdin_mode = util::StreamMode::null;
    auto child = util::Subprocess::spawn(argv, options);
    std::string out;
    std::string err;
    util::LineReader out_reader(child.take_stdout(), 1U << 20);
    while (auto piece = out_reader.read_line()) {
        out += *piece;
    }
    util::LineReader err_reader(child.take_stderr());
    while (auto line = err_reader.read_line()) {
        err += *line;
    }
    const auto status = child.wait_for(std::chrono::seconds(30));
    return Result{status ? status->exit_code : -1, std::move(out), std::move(err)};
}

std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

TEST(SameEncodeCli, WritesWavAndRawOfTheRequestedRate) {
    nimbuswatch::test::TempDir dir;
    const auto wav = (dir / "alert.wav").string();
    const auto base = std::vector<std::string>{"-H",
                                               kHeader,
                                               "--tone-seconds",
                                               "1",
                                               "--voice-seconds",
                                               "0",
                                               "--lead-silence",
                                               "0",
                                               "--tail-silence",
                                               "0"};
    auto args = base;
    for (const std::string& a : {std::string("-r"), std::string("16000"), std::string("-o"), wav}) {
        args.push_back(a);
    }
    ASSERT_EQ(same_encode(args).exit_code, 0);
    const std::string file = nimbuswatch::test::read_file(wav);
    ASSERT_GT(file.size(), 44u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(file.substr(8, 4), "WAVE");
    EXPECT_EQ(le32(file, 24), 16000u);
    EXPECT_FALSE(std::filesystem::exists(wav + ".partial"));

    args = base;
    for (const char* a : {"-r", "16000", "-o", "-"}) {
        args.emplace_back(a);
    }
    const auto raw = same_encode(args);
    ASSERT_EQ(raw.exit_code, 0);
    // Same audio, without the 44-byte WAV header.
    EXPECT_EQ(raw.out.size() + 44, file.size());
    EXPECT_EQ(raw.out, file.substr(44));
}

TEST(SameEncodeCli, RefusesBadInputAndLeavesNoFile) {
    nimbuswatch::test::TempDir dir;
    const auto target = (dir / "out.raw").string();
    const std::vector<std::vector<std::string>> cases = {
        {"-H", "ZCZC-WXR-RWT-02010+0030-1051700-KXXX/NWS-", "-o", target},
        {"-H", kHeader, "-r", "192001", "-o", target},
        {"-H", kHeader, "-o", "-", "-f", "wav"},
        {"-H", kHeader, "-o", (dir / "missing" / "out.raw").string()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const auto r = same_encode(args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_FALSE(r.err.empty());
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

}  // namespace
}  // namespace nimbuswatch::same
