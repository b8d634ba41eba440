#pragma once
// Shared set-up of the end-to-end tests: a private working directory with a
// settings file, the real nimbuswatch program run in it, generated alerts
// written as WAV files, and a check of recorded audio with samedec.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "same/same_encoder.h"
#include "support/child_process.h"
#include "support/nimbuswatch_program.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"
#include "util/paths.h"

namespace nimbuswatch::test {

// A SAME header issued now (UTC), valid for an hour, so it is not expired.
inline std::string same_header_now(const std::string& event_code,
                                   const std::string& locations = "020103-020209") {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return fmt::format("ZCZC-WXR-{}-{}+0100-{:03}{:02}{:02}-KXXX/NWS-", event_code, locations,
                       utc.tm_yday + 1, utc.tm_hour, utc.tm_min);
}

class E2eTest : public ::testing::Test {
  protected:
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path output() const { return dir_ / "out"; }

    // Writes config.ini: output directory "out", then the given sections.
    void write_settings(const std::string& extra) {
        write_file(dir_ / "config.ini", "[output]\ndirectory = out\n" + extra);
    }

    ChildOptions options(std::vector<std::string> args) const {
        return program_options(dir_.path(), std::move(args));
    }

    RunResult run(std::vector<std::string> args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
        return run_program(nimbuswatch_binary(), options(std::move(args)), timeout);
    }

    TempDir dir_;
};

inline void write_alert_wav(const std::filesystem::path& path, const same::AlertOptions& options,
                            same::AlertLayout* layout = nullptr) {
    write_wav(path, same::generate_alert(options, layout), options.sample_rate);
}

// Audio as raw signed 16-bit little-endian PCM, what `--input -` reads.
inline std::string pcm16_bytes(const std::vector<float>& samples) {
    std::string out;
    out.reserve(samples.size() * 2);
    for (std::int16_t s : to_pcm16(samples)) {
        const auto v = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out;
}

// What samedec prints for the first `seconds` of a mono recording.
inline std::string samedec_lines(const std::filesystem::path& wav, double seconds) {
    const WavContents audio = read_wav(wav);
    const auto frames =
        std::min(audio.samples.size(), static_cast<std::size_t>(seconds * audio.rate));
    ChildOptions o;
    o.args = {"-r", std::to_string(audio.rate), "--file", "-"};
    o.stdin_data.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(
            std::lround(std::clamp(audio.samples[i], -1.0f, 1.0f) * 32767.0f)));
        o.stdin_data.push_back(static_cast<char>(v & 0xff));
        o.stdin_data.push_back(static_cast<char>(v >> 8));
    }
    return run_program(util::program_dir() / "samedec", o, std::chrono::seconds(60)).out;
}

// Waits until the program log in `output_dir` holds `text` (looked at every
// 50 ms); false after `timeout`. For runs whose standard error a library may
// flood.
inline bool wait_for_log(const std::filesystem::path& output_dir, const std::string& text,
                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (program_log(output_dir).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

}  // namespace nimbuswatch::test
