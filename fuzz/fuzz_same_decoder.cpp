// Arbitrary samples at any rate -> SameDecoder. Every message line must be
// "NNNN" or a valid header.
//
// Input: byte 0 picks the sample format (0: 16-bit, 1: 8-bit scaled up,
// 2: 32-bit float as it comes, NaN, infinities and huge values included),
// bytes 1..3 the rate
// (8000 + value % 184001 Hz), the rest are samples, fed in blocks whose size
// the rate also picks.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "same/same_decoder.h"
#include "same/same_header.h"

namespace {

// NIMBUSWATCH_FUZZ_SHOW=1 prints every message line (to look at a corpus).
const bool kShow = std::getenv("NIMBUSWATCH_FUZZ_SHOW") != nullptr;

void check_line(const std::string& line) {
    if (kShow) {
        std::fprintf(stderr, "message: %s\n", line.c_str());
    }
    if (line == "NNNN" || nimbuswatch::same::is_valid_header(line)) {
        return;
    }
    std::fprintf(stderr, "decoder printed a line that is no message: '%s'\n", line.c_str());
    std::abort();
}

template <typename Sample>
void feed(nimbuswatch::same::SameDecoder& decoder, const std::vector<Sample>& samples,
          std::size_t block) {
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const std::size_t n = std::min(block, samples.size() - at);
        decoder.process(std::span<const Sample>(samples.data() + at, n));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) {
        return 0;
    }
    const unsigned format = data[0] % 3;
    const std::uint32_t pick = data[1] | (data[2] << 8) | (data[3] << 16);
    const int rate = 8000 + static_cast<int>(pick % 184001);
    const std::size_t block = 1 + pick % 4096;
    data += 4;
    size -= 4;

    nimbuswatch::same::SameDecoder decoder(rate, check_line);
    if (format == 0 || format == 1) {
        std::vector<std::int16_t> samples;
        if (format == 0) {
            samples.resize(size / 2);
            if (!samples.empty()) {
                std::memcpy(samples.data(), data, samples.size() * 2);
            }
        } else {
            samples.reserve(size);
            for (std::size_t i = 0; i < size; ++i) {
                samples.push_back(
                    static_cast<std::int16_t>(static_cast<std::int8_t>(data[i]) * 256));
            }
        }
        feed(decoder, samples, block);
    } else {
        std::vector<float> samples(size / 4);
        if (!samples.empty()) {
            std::memcpy(samples.data(), data, samples.size() * 4);
        }
        feed(decoder, samples, block);
    }
    decoder.finish();
    return 0;
}
