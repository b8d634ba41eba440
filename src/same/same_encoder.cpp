#include "same/same_encoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace nimbuswatch::same {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

void append_silence(std::vector<float>& out, double seconds, int sample_rate) {
    if (seconds > 0.0) {
        out.insert(out.end(), static_cast<std::size_t>(std::lround(seconds * sample_rate)), 0.0f);
    }
}

void check_rate(int sample_rate) {
    if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
        throw std::invalid_argument("sample rate must be 8000..192000 Hz");
    }
}

}  // namespace

std::vector<float> generate_burst(const std::string& text, int sample_rate, double amplitude,
                                  double freq_offset_hz, double baud_error) {
    check_rate(sample_rate);
    std::vector<unsigned char> bytes(kPreambleBytes, kPreambleByte);
    bytes.insert(bytes.end(), text.begin(), text.end());
    const double bit_rate = kBaud * (1.0 + baud_error);
    const std::size_t bits = bytes.size() * 8;
    const auto samples =
        static_cast<std::size_t>(std::ceil(static_cast<double>(bits) * sample_rate / bit_rate));
    std::vector<float> out(samples);
    double phase = 0.0;
    for (std::size_t n = 0; n < samples; ++n) {
        const auto bit_index = std::min(
            bits - 1, static_cast<std::size_t>(static_cast<double>(n) * bit_rate / sample_rate));
        const bool mark = (bytes[bit_index / 8] >> (bit_index % 8)) & 1U;
        const double freq = (mark ? kMarkHz : kSpaceHz) + freq_offset_hz;
        out[n] = static_cast<float>(amplitude * std::sin(phase));
        phase = std::fmod(phase + kTwoPi * freq / sample_rate, kTwoPi);
    }
    return out;
}

std::vector<float> generate_voice(double seconds, int sample_rate, double amplitude,
                                  std::uint32_t seed) {
    const auto samples =
        static_cast<std::size_t>(std::lround(std::max(0.0, seconds) * sample_rate));
    std::vector<float> out(samples);
    std::mt19937 rng(seed ^ 0x5f3759dfU);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double fs = sample_rate;
    // Two one-pole sections make a rough 300..3000 Hz band-pass.
    const double hp = std::exp(-kTwoPi * 300.0 / fs);
    const double lp = std::exp(-kTwoPi * 3000.0 / fs);
    double hp_state = 0.0;
    double hp_prev = 0.0;
    double lp_state = 0.0;
    double pitch = 120.0;
    double pitch_phase = 0.0;
    double syllable_phase = 0.0;
    double syllable_rate = 4.0;
    bool pause = false;
    std::size_t segment_left = 0;
    double peak = 0.0;
    for (std::size_t n = 0; n < samples; ++n) {
        if (segment_left == 0) {
            pause = uniform(rng) < 0.2;
            syllable_rate = 3.0 + 3.0 * uniform(rng);
            segment_left = static_cast<std::size_t>((0.15 + 0.35 * uniform(rng)) * fs);
        }
        --segment_left;
        syllable_phase += kTwoPi * syllable_rate / fs;
        const double envelope =
            pause ? 0.02 : std::pow(0.5 * (1.0 - std::cos(syllable_phase)), 1.5);
        pitch = std::clamp(pitch + 0.05 * gauss(rng), 85.0, 220.0);
        pitch_phase = std::fmod(pitch_phase + kTwoPi * pitch / fs, kTwoPi);
        double buzz = 0.0;
        for (int h = 1; h <= 12; ++h) {
            buzz += std::sin(h * pitch_phase) / h;
        }
        const double noise = gauss(rng);
        const double raw = 0.6 * buzz + 0.5 * noise;
        const double high = hp * (hp_state + raw - hp_prev);
        hp_prev = raw;
        hp_state = high;
        lp_state = lp * lp_state + (1.0 - lp) * high;
        const double value = envelope * lp_state;
        out[n] = static_cast<float>(value);
        peak = std::max(peak, std::abs(value));
    }
    if (peak > 0.0) {
        for (auto& v : out) {
            v = static_cast<float>(v * amplitude / peak);
        }
    }
    return out;
}

namespace {

// A second-order section (direct form I) from the usual audio-filter design
// with Q = 1/sqrt(2).
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    static Biquad make(double cutoff_hz, int sample_rate, bool highpass) {
        const double w = kTwoPi * cutoff_hz / sample_rate;
        const double alpha = std::sin(w) / std::numbers::sqrt2;  // sin(w) / (2 Q)
        const double c = std::cos(w);
        const double a0 = 1.0 + alpha;
        Biquad f;
        if (highpass) {
            f.b0 = (1.0 + c) / 2.0 / a0;
            f.b1 = -(1.0 + c) / a0;
        } else {
            f.b0 = (1.0 - c) / 2.0 / a0;
            f.b1 = (1.0 - c) / a0;
        }
        f.b2 = f.b0;
        f.a1 = -2.0 * c / a0;
        f.a2 = (1.0 - alpha) / a0;
        return f;
    }
    double step(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Gain of the fading at every sample: between 1 and 1 - depth.
std::vector<double> fading_gain(const ChannelOptions& channel, std::size_t samples, int sample_rate,
                                std::uint32_t seed) {
    std::vector<double> gain(samples, 1.0);
    const double depth = std::clamp(channel.fading_depth, 0.0, 1.0);
    if (channel.fading == Fading::Sine) {
        // The sine starts at a phase drawn from the seed, so that the fades
        // fall on every part of the bursts over many alerts.
        std::mt19937 rng(seed ^ 0x6a09e667U);
        const double phase = std::uniform_real_distribution<double>(0.0, kTwoPi)(rng);
        for (std::size_t n = 0; n < samples; ++n) {
            const double t = static_cast<double>(n) / sample_rate;
            gain[n] = 1.0 - depth * 0.5 * (1.0 - std::cos(kTwoPi * channel.fading_hz * t + phase));
        }
    } else if (channel.fading == Fading::Random) {
        // Gaussian noise through two one-pole low-passes at the fading
        // bandwidth, made uniform on 0..1 through the normal distribution.
        std::mt19937 rng(seed ^ 0x2545f491U);
        std::normal_distribution<double> gauss(0.0, 1.0);
        const double a = std::exp(-kTwoPi * channel.fading_hz / sample_rate);
        double s1 = 0.0;
        double s2 = 0.0;
        std::vector<double> x(samples);
        // Settle the filter first, so the start is as random as the rest.
        const auto settle = static_cast<std::size_t>(5.0 * sample_rate / channel.fading_hz);
        for (std::size_t n = 0; n < settle + samples; ++n) {
            s1 = a * s1 + (1.0 - a) * gauss(rng);
            s2 = a * s2 + (1.0 - a) * s1;
            if (n >= settle) {
                x[n - settle] = s2;
            }
        }
        double power = 0.0;
        for (double v : x) {
            power += v * v;
        }
        const double rms = std::sqrt(power / std::max<double>(1.0, static_cast<double>(samples)));
        for (std::size_t n = 0; n < samples; ++n) {
            const double u = 0.5 * std::erfc(-x[n] / (rms + 1e-30) / std::numbers::sqrt2);
            gain[n] = 1.0 - depth * u;
        }
    }
    return gain;
}

}  // namespace

void apply_channel(std::vector<float>& samples, const ChannelOptions& channel, int sample_rate,
                   std::uint32_t seed) {
    if (!channel.any() || samples.empty()) {
        return;
    }
    std::vector<double> y(samples.begin(), samples.end());
    if (!channel.echoes.empty()) {
        const std::vector<double> direct = y;
        for (const auto& echo : channel.echoes) {
            const double delay = std::max(0.0, echo.delay_ms) * 1e-3 * sample_rate;
            const auto whole = static_cast<std::size_t>(delay);
            const double frac = delay - static_cast<double>(whole);
            for (std::size_t n = whole + 1; n < y.size(); ++n) {
                y[n] +=
                    echo.level * ((1.0 - frac) * direct[n - whole] + frac * direct[n - whole - 1]);
            }
        }
    }
    if (channel.fading != Fading::None && channel.fading_depth > 0.0) {
        const auto gain = fading_gain(channel, y.size(), sample_rate, seed);
        for (std::size_t n = 0; n < y.size(); ++n) {
            y[n] *= gain[n];
        }
    }
    const double nyquist = sample_rate / 2.0;
    if (channel.highpass_hz > 0.0 && channel.highpass_hz < nyquist) {
        auto f = Biquad::make(channel.highpass_hz, sample_rate, true);
        for (auto& v : y) {
            v = f.step(v);
        }
    }
    if (channel.lowpass_hz > 0.0 && channel.lowpass_hz < nyquist) {
        auto f = Biquad::make(channel.lowpass_hz, sample_rate, false);
        for (auto& v : y) {
            v = f.step(v);
        }
    }
    if (channel.deemphasis_us > 0.0) {
        const double a = std::exp(-1.0 / (sample_rate * channel.deemphasis_us * 1e-6));
        // Unity gain at 0 Hz, as a receiver's de-emphasis network.
        double state = 0.0;
        for (auto& v : y) {
            state = a * state + (1.0 - a) * v;
            v = state;
        }
    }
    if (channel.agc_seconds > 0.0) {
        // Peak follower with a fast attack and a slow release; the gain
        // brings the followed peak to 0.5, at most 20 dB up.
        const double attack = std::exp(-1.0 / (sample_rate * 0.005));
        const double release = std::exp(-1.0 / (sample_rate * channel.agc_seconds));
        double envelope = 0.5;
        for (auto& v : y) {
            const double level = std::abs(v);
            const double k = level > envelope ? attack : release;
            envelope = k * envelope + (1.0 - k) * level;
            v *= 0.5 / std::max(envelope, 0.05);
        }
    }
    for (std::size_t n = 0; n < y.size(); ++n) {
        samples[n] = static_cast<float>(y[n]);
    }
}

void add_white_noise(std::vector<float>& samples, double variance, std::uint32_t seed) {
    if (variance <= 0.0) {
        return;
    }
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, std::sqrt(variance));
    for (auto& v : samples) {
        v = static_cast<float>(v + gauss(rng));
    }
}

std::vector<float> generate_alert(const AlertOptions& options, AlertLayout* layout) {
    check_rate(options.sample_rate);
    const int fs = options.sample_rate;
    std::string text = options.header;
    std::string eom = "NNNN";
    if (options.eighth_bit) {
        for (auto* s : {&text, &eom}) {
            for (auto& c : *s) {
                c = static_cast<char>(static_cast<unsigned char>(c) | 0x80U);
            }
        }
    }
    AlertLayout spans;
    std::vector<float> out;
    double burst_energy = 0.0;
    std::size_t burst_samples = 0;
    auto add_burst = [&](const std::string& burst_text, std::vector<AlertLayout::Span>& where) {
        const auto burst = generate_burst(burst_text, fs, options.amplitude, options.freq_offset_hz,
                                          options.baud_error);
        where.push_back({out.size(), out.size() + burst.size()});
        for (float v : burst) {
            burst_energy += static_cast<double>(v) * v;
        }
        burst_samples += burst.size();
        out.insert(out.end(), burst.begin(), burst.end());
    };

    append_silence(out, options.lead_silence, fs);
    for (int i = 0; i < options.header_bursts; ++i) {
        add_burst(text, spans.header_bursts);
        append_silence(out, 1.0, fs);
    }
    spans.tone.begin = out.size();
    if (options.tone != AttentionTone::None && options.tone_seconds > 0.0) {
        const auto n = static_cast<std::size_t>(std::lround(options.tone_seconds * fs));
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / fs;
            double v = 0.0;
            if (options.tone == AttentionTone::Nws1050) {
                v = std::sin(kTwoPi * 1050.0 * t);
            } else {
                v = 0.5 * (std::sin(kTwoPi * 853.0 * t) + std::sin(kTwoPi * 960.0 * t));
            }
            out.push_back(static_cast<float>(options.amplitude * v));
        }
        spans.tone.end = out.size();
        append_silence(out, 1.0, fs);
    } else {
        spans.tone.end = out.size();
    }
    spans.voice.begin = out.size();
    if (!options.voice.empty()) {
        out.insert(out.end(), options.voice.begin(), options.voice.end());
    } else if (options.voice_seconds > 0.0) {
        const auto voice =
            generate_voice(options.voice_seconds, fs, options.amplitude, options.seed);
        out.insert(out.end(), voice.begin(), voice.end());
    }
    spans.voice.end = out.size();
    if (spans.voice.end > spans.voice.begin) {
        append_silence(out, 1.0, fs);
    }
    for (int i = 0; i < options.eom_bursts; ++i) {
        if (i > 0) {
            append_silence(out, 1.0, fs);
        }
        add_burst(eom, spans.eom_bursts);
    }
    append_silence(out, options.tail_silence, fs);

    // With the noise before the fading, the echoes come first, the rest of
    // the channel after the noise.
    ChannelOptions before = options.channel;
    ChannelOptions after;
    if (options.channel.noise_before_fading && options.snr_db) {
        after = before;
        after.echoes.clear();
        before = ChannelOptions{};
        before.echoes = options.channel.echoes;
    }
    if (before.any()) {
        apply_channel(out, before, fs, options.seed);
        burst_energy = 0.0;
        for (const auto* list : {&spans.header_bursts, &spans.eom_bursts}) {
            for (const auto& span : *list) {
                for (std::size_t n = span.begin; n < span.end; ++n) {
                    burst_energy += static_cast<double>(out[n]) * out[n];
                }
            }
        }
    }
    if (options.snr_db && burst_samples > 0) {
        const double signal_power = burst_energy / static_cast<double>(burst_samples);
        const double variance = signal_power / std::pow(10.0, *options.snr_db / 10.0);
        add_white_noise(out, variance, options.seed);
    }
    apply_channel(out, after, fs, options.seed);
    if (layout != nullptr) {
        *layout = spans;
    }
    return out;
}

std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), [](float v) {
        const double scaled = std::clamp(static_cast<double>(v) * 32767.0, -32768.0, 32767.0);
        return static_cast<std::int16_t>(std::lround(scaled));
    });
    return out;
}

}  // namespace nimbuswatch::same
