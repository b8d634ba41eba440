#pragma once
// Runs the SAME receiver in-process over a whole signal.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "same/same_decoder.h"

namespace nimbuswatch::same::test {

struct Decoded {
    std::vector<std::string> lines;
    std::vector<std::uint64_t> at_sample;  // samples fed when each line came out
    std::vector<std::string> diagnostics;

    int count(const std::string& line) const {
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    // Lines that are neither `header` nor "NNNN".
    std::vector<std::string> others(const std::string& header) const {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (l != header && l != "NNNN") {
                out.push_back(l);
            }
        }
        return out;
    }
};

// Feeds the samples in blocks of `block` (as the audio input does).
inline Decoded decode(const std::vector<float>& audio, int rate, std::size_t block = 1024) {
    Decoded out;
    SameDecoder* self = nullptr;
    SameDecoder decoder(
        rate,
        [&](const std::string& line) {
            out.lines.push_back(line);
            out.at_sample.push_back(self->samples_processed());
        },
        [&](const std::string& line) { out.diagnostics.push_back(line); });
    self = &decoder;
    for (std::size_t i = 0; i < audio.size(); i += block) {
        const std::size_t n = std::min(block, audio.size() - i);
        decoder.process(std::span<const float>(audio.data() + i, n));
    }
    decoder.finish();
    return out;
}

}  // namespace nimbuswatch::same::test
