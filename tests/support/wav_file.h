#pragma once
// Test audio: sine synthesis and sound files written with libsndfile.
// Header-only, so that only the test programs that use it link libsndfile.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbuswatch::test {

inline std::vector<float> sine(double freq_hz, double seconds, int rate, double amplitude) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate));
    }
    return out;
}

// Interleaved float samples to a 16-bit PCM WAV file. Throws on failure.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved,
                      int rate, int channels = 1) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    }
    const auto frames = static_cast<sf_count_t>(interleaved.size() / channels);
    const sf_count_t written = sf_writef_float(file, interleaved.data(), frames);
    sf_close(file);
    if (written != frames) {
        throw std::runtime_error("short write to " + path.string());
    }
}

struct WavContents {
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> samples;  // interleaved
};

// Reads a whole sound file. Throws when libsndfile cannot open it.
inline WavContents read_wav(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
    }
    WavContents out;
    out.rate = info.samplerate;
    out.channels = info.channels;
    out.format = info.format;
    out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(file, out.samples.data(), info.frames);
    sf_close(file);
    return out;
}

inline std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        out[i] =
            static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    }
    return out;
}

}  // namespace nimbuswatch::test
