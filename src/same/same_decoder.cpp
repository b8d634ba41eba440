#include "same/same_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "same/same_encoder.h"

namespace nimbuswatch::same {

namespace {

int checked_rate(int sample_rate) {
    if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
        throw std::invalid_argument(fmt::format("sample rate {} Hz is outside {}..{} Hz",
                                                sample_rate, kMinSampleRate, kMaxSampleRate));
    }
    return sample_rate;
}

}  // namespace

SameDecoder::SameDecoder(int sample_rate, LineHandler on_message, LineHandler on_diagnostic)
    : sample_rate_(checked_rate(sample_rate)),
      on_message_(std::move(on_message)),
      on_diagnostic_(std::move(on_diagnostic)),
      demodulator_(sample_rate),
      sync_(demodulator_.output_rate()),
      assembler_(
          [this](const std::string& line) {
              if (on_message_) {
                  on_message_(line);
              }
          },
          on_diagnostic_ ? LineHandler([this](const std::string& line) {
              on_diagnostic_(
                  fmt::format("[{:.3f} s] {}", static_cast<double>(samples_) / sample_rate_, line));
          })
                         : LineHandler{}),
      framer_(assembler_) {}

namespace {
constexpr float kMaxSample = 1000.0f;  // 60 dB over full scale
}  // namespace

void SameDecoder::step(float sample) {
    ++samples_;
    if (!std::isfinite(sample)) {
        sample = 0.0f;  // one bad sample must not poison the filters for good
    }
    // Far beyond full scale nothing is audio any more, and the energies of such
    // values would overflow to infinity.
    sample = std::clamp(sample, -kMaxSample, kMaxSample);
    ToneEnergies energies;
    if (!demodulator_.process(sample, energies)) {
        return;
    }
    BitSample bit;
    if (!sync_.process(energies, bit)) {
        return;
    }
    assembler_.set_bit_count(framer_.bit_count() + 1);
    framer_.process(bit);
}

void SameDecoder::process(std::span<const float> samples) {
    for (float s : samples) {
        step(s);
    }
}

void SameDecoder::process(std::span<const std::int16_t> samples) {
    for (std::int16_t s : samples) {
        step(static_cast<float>(s) * (1.0f / 32768.0f));
    }
}

void SameDecoder::finish() {
    const auto pad = static_cast<std::size_t>(sample_rate_ / 5);
    for (std::size_t i = 0; i < pad; ++i) {
        step(0.0f);
    }
}

}  // namespace nimbuswatch::same
