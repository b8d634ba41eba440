#pragma once
// First stage of the SAME receiver: input samples in, mark and space
// energies out at a reduced rate.
//
// The input is DC-blocked, mixed down so that the centre between mark and
// space lies at 0 Hz, integrated and dumped over `decimation()` samples, and
// then correlated with the mark (+260.4 Hz) and space (-260.4 Hz) tones over
// one bit period by sliding sums. |mark|^2 and |space|^2 are the outputs of
// a non-coherent matched-filter discriminator. Plain arithmetic, no I/O.

#include <complex>
#include <cstddef>
#include <vector>

namespace nimbuswatch::same {

// The correlator outputs at one instant: the complex sums over the last bit
// period and their energies.
struct ToneEnergies {
    float mark = 0.0f;
    float space = 0.0f;
    std::complex<float> mark_sum{};
    std::complex<float> space_sum{};
};

class AfskDemodulator {
  public:
    explicit AfskDemodulator(int sample_rate);

    // Feeds one input sample; true when `output` holds a new energy pair.
    bool process(float sample, ToneEnergies& output);

    int decimation() const { return decimation_; }
    double output_rate() const { return output_rate_; }
    int window() const { return window_; }

  private:
    void restart_sums();

    int decimation_ = 1;
    double output_rate_ = 0.0;
    int window_ = 1;

    float dc_coeff_ = 0.0f;
    float dc_prev_in_ = 0.0f;
    float dc_prev_out_ = 0.0f;

    std::complex<float> mixer_{1.0f, 0.0f};
    std::complex<float> mixer_step_;
    std::complex<float> dump_{0.0f, 0.0f};
    int dump_count_ = 0;

    std::complex<double> mark_rot_{1.0, 0.0};
    std::complex<double> mark_step_;
    std::vector<std::complex<float>> mark_hist_;
    std::vector<std::complex<float>> space_hist_;
    std::complex<double> mark_sum_;
    std::complex<double> space_sum_;
    std::size_t hist_pos_ = 0;
    std::size_t since_restart_ = 0;
};

}  // namespace nimbuswatch::same
