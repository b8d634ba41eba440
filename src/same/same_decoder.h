#pragma once
// The SAME receiver: audio samples in, message lines out.
//
// Chain: AfskDemodulator (DC block, mix-down, decimation, one-bit mark and
// space correlators) -> SymbolSync (bit clock) -> BurstFramer (preamble and
// byte sync, bursts) -> MessageAssembler (burst combining, header checks).
// Message lines are "ZCZC..." header texts and "NNNN"; diagnostic lines
// carry the audio time in seconds. Both handlers are called synchronously
// from process() and finish(), on the caller's thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "same/afsk_demodulator.h"
#include "same/burst_framer.h"
#include "same/message_assembler.h"
#include "same/symbol_sync.h"

namespace nimbuswatch::same {

class SameDecoder {
  public:
    using LineHandler = std::function<void(const std::string&)>;

    // sample_rate: 8000..192000 Hz (std::invalid_argument otherwise).
    SameDecoder(int sample_rate, LineHandler on_message, LineHandler on_diagnostic = {});
    SameDecoder(const SameDecoder&) = delete;
    SameDecoder& operator=(const SameDecoder&) = delete;

    void process(std::span<const float> samples);         // full scale 1.0
    void process(std::span<const std::int16_t> samples);  // full scale 32768
    // End of input: runs the pipeline on a little silence so that a burst
    // that ends with the input is still decided.
    void finish();

    std::uint64_t samples_processed() const { return samples_; }
    int sample_rate() const { return sample_rate_; }

  private:
    void step(float sample);

    int sample_rate_;
    LineHandler on_message_;
    LineHandler on_diagnostic_;
    AfskDemodulator demodulator_;
    SymbolSync sync_;
    MessageAssembler assembler_;
    BurstFramer framer_;
    std::uint64_t samples_ = 0;
};

}  // namespace nimbuswatch::same
