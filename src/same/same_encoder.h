#pragma once
// The SAME transmitter model: AFSK bursts and complete NWR-style alerts.
//
// Everything here is a pure function of its options (the noise comes from
// the seed), so tests and the same-encode tool get the very same audio.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbuswatch::same {

// Bit rate, mark (bit 1) and space (bit 0) of the SAME AFSK signal.
inline constexpr double kBaud = 3125.0 / 6.0;    // 520.83 baud
inline constexpr double kMarkHz = 4.0 * kBaud;   // 2083.3 Hz
inline constexpr double kSpaceHz = 3.0 * kBaud;  // 1562.5 Hz
inline constexpr unsigned char kPreambleByte = 0xAB;
inline constexpr int kPreambleBytes = 16;
// Sample rates the generator and the receiver take (every rate a sound card
// offers; the receiver decimates internally).
inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 192000;

enum class AttentionTone { None, Nws1050, TwoTone853_960 };

// A receiver's channel between the transmitter and the sound card, applied
// in this order: echoes (multipath), fading of the level, the audio filters,
// de-emphasis, an AGC. White noise (AlertOptions::snr_db) comes on top, or,
// with noise_before_fading, between the echoes and the fading: then the noise
// fades (and is filtered) with the signal, as where the receiver's own audio
// stages change the level.
struct Echo {
    double delay_ms = 0.0;
    double level = 0.0;  // relative to the direct signal (may be negative)
};

enum class Fading { None, Sine, Random };

struct ChannelOptions {
    Fading fading = Fading::None;
    double fading_hz = 1.0;     // the sine's rate, or the random fading's bandwidth
    double fading_depth = 0.0;  // the level swings between 1 and 1 - depth (0..1)
    std::vector<Echo> echoes;
    double highpass_hz = 0.0;    // second-order Butterworth; 0: none
    double lowpass_hz = 0.0;     // second-order Butterworth; 0: none
    double deemphasis_us = 0.0;  // first-order de-emphasis time constant (75 or 50); 0: none
    double agc_seconds = 0.0;    // the AGC's release time (attack 5 ms); 0: no AGC
    bool noise_before_fading = false;

    bool any() const {
        return (fading != Fading::None && fading_depth > 0.0) || !echoes.empty() ||
               highpass_hz > 0.0 || lowpass_hz > 0.0 || deemphasis_us > 0.0 || agc_seconds > 0.0;
    }
};

struct AlertOptions {
    int sample_rate = 22050;
    std::string header;  // full text, e.g. "ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-"
    int header_bursts = 3;
    AttentionTone tone = AttentionTone::Nws1050;
    double tone_seconds = 8.0;
    double voice_seconds = 5.0;  // speech-like noise (0: none)
    std::vector<float> voice;    // if not empty: spliced in instead of the noise
    int eom_bursts = 3;
    double amplitude = 0.5;     // peak of the AFSK and tones, full scale 1.0
    double lead_silence = 1.0;  // seconds before the first burst
    double tail_silence = 1.0;  // after the last EOM
    // Signal-to-noise ratio in dB: mean power of the AFSK bursts (as they
    // leave the channel, or where the noise comes in) over the variance of
    // white Gaussian noise spanning 0 to sample_rate / 2, with the noise
    // added over the whole result. None: no noise.
    std::optional<double> snr_db;
    ChannelOptions channel;
    double freq_offset_hz = 0.0;  // carrier error, added to mark and space
    double baud_error = 0.0;      // fractional, e.g. 0.01 = 1% fast
    bool eighth_bit = false;      // send every text byte with its eighth bit set
    std::uint32_t seed = 1;
};

// Where the parts of a generated alert lie, in samples from the start.
struct AlertLayout {
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    std::vector<Span> header_bursts;
    std::vector<Span> eom_bursts;
    Span tone;
    Span voice;
};

std::vector<float> generate_alert(const AlertOptions& options, AlertLayout* layout = nullptr);

// One burst: 16 x 0xAB preamble + text, continuous-phase AFSK, LSB first.
// The text bytes are sent as given (a byte >= 0x80 has its eighth bit set).
std::vector<float> generate_burst(const std::string& text, int sample_rate, double amplitude = 0.5,
                                  double freq_offset_hz = 0.0, double baud_error = 0.0);

// Speech-like noise: band-limited noise and a drifting voiced buzz under a
// syllable envelope, peak about `amplitude`.
std::vector<float> generate_voice(double seconds, int sample_rate, double amplitude,
                                  std::uint32_t seed);

// Passes samples through the channel in place (the random fading comes
// from the seed).
void apply_channel(std::vector<float>& samples, const ChannelOptions& channel, int sample_rate,
                   std::uint32_t seed);

// White Gaussian noise with the given variance added in place.
void add_white_noise(std::vector<float>& samples, double variance, std::uint32_t seed);

// Samples scaled by 32767, rounded and clipped to 16 bits.
std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples);

}  // namespace nimbuswatch::same
