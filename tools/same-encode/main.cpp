// same-encode: writes a complete NWR-style SAME alert (header bursts,
// attention tone, voice, end-of-message bursts) as WAV or raw s16le audio.

#include <sndfile.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "same/same_encoder.h"
#include "same/same_header.h"

namespace {

using nimbuswatch::same::AlertOptions;
using nimbuswatch::same::AttentionTone;

constexpr const char* kDescription =
    R"(Writes a SAME alert as a NOAA Weather Radio station sends it:
lead silence, the header bursts one second apart, the attention tone, the
voice, the end-of-message ("NNNN") bursts one second apart, tail silence.
Each burst is a 16-byte 0xAB preamble and the text as continuous-phase AFSK
at 520.83 baud (mark 2083.3 Hz = 1, space 1562.5 Hz = 0, LSB first).

SNR (--snr): the mean power of the AFSK burst samples divided by the
variance of white Gaussian noise spanning the full band, 0 Hz to half the
sample rate; the noise is added over the whole file (silences, tone and
voice included). The result is clipped to 16 bits on output.

Channel (applied before the noise, in this order): --echo (repeatable),
--fade with --fade-hz and --fade-depth (a sine starts at a phase drawn from
--seed), --highpass / --lowpass (a band-pass is both), --deemphasis, --agc.
With a channel, the SNR is measured on the bursts as they leave the channel.
With --noise-before-fading the noise comes in after the echoes, and the
fading and the filters act on signal and noise alike (a receiver whose own
audio stages change the level); the SNR is then measured where the noise
comes in.)";

bool write_raw(std::FILE* file, const std::vector<std::int16_t>& pcm) {
    std::vector<unsigned char> bytes(pcm.size() * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(pcm[i]);
        bytes[2 * i] = static_cast<unsigned char>(v & 0xFFU);
        bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
           std::fflush(file) == 0;
}

bool write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& pcm, int rate,
               std::string& error) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        error = sf_strerror(nullptr);
        return false;
    }
    const auto written = sf_write_short(file, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    const bool ok = written == static_cast<sf_count_t>(pcm.size());
    if (!ok) {
        error = sf_strerror(file);
    }
    if (sf_close(file) != 0 && ok) {
        error = "cannot close the file";
        return false;
    }
    return ok;
}

// The first channel of a sound file, resampled (linearly) to rate.
bool read_voice(const std::string& path, int rate, std::vector<float>& out, std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = sf_strerror(nullptr);
        return false;
    }
    std::vector<float> frames(static_cast<std::size_t>(info.frames) *
                              static_cast<std::size_t>(info.channels));
    const auto got = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    if (got <= 0) {
        error = "no audio in the file";
        return false;
    }
    std::vector<float> mono(static_cast<std::size_t>(got));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        mono[i] = frames[i * static_cast<std::size_t>(info.channels)];
    }
    if (info.samplerate == rate) {
        out = std::move(mono);
        return true;
    }
    const double step = static_cast<double>(info.samplerate) / rate;
    const auto n = static_cast<std::size_t>(static_cast<double>(mono.size()) / step);
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double pos = static_cast<double>(i) * step;
        const auto k = static_cast<std::size_t>(pos);
        const double frac = pos - static_cast<double>(k);
        const float next = k + 1 < mono.size() ? mono[k + 1] : mono[k];
        out[i] = static_cast<float>(mono[k] * (1.0 - frac) + next * frac);
    }
    return true;
}

// "DELAY_MS:LEVEL", delay 0..1000 ms, level -1..1.
bool parse_echo(const std::string& text, nimbuswatch::same::Echo& echo) {
    const char* start = text.c_str();
    char* end = nullptr;
    echo.delay_ms = std::strtod(start, &end);
    if (end == start || *end != ':') {
        return false;
    }
    const char* level = end + 1;
    echo.level = std::strtod(level, &end);
    return end != level && *end == '\0' && echo.delay_ms >= 0.0 && echo.delay_ms <= 1000.0 &&
           std::abs(echo.level) <= 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "same-encode"};
    AlertOptions options;
    std::string output;
    std::string format = "auto";
    std::string tone = "1050";
    std::string voice_wav;
    double snr = 0.0;
    bool allow_invalid = false;
    std::string fade = "none";
    std::string bad_echo;

    app.add_option("-H,--header", options.header,
                   "Header text, e.g. ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-")
        ->required();
    app.add_option("-o,--output", output, "Output file, or - for standard output")->required();
    app.add_option("-f,--format", format, "wav, raw (s16le) or auto (wav for *.wav, else raw)")
        ->check(CLI::IsMember({"auto", "wav", "raw"}));
    app.add_option("-r,--rate", options.sample_rate, "Sample rate in Hz")
        ->check(CLI::Range(nimbuswatch::same::kMinSampleRate, nimbuswatch::same::kMaxSampleRate))
        ->capture_default_str();
    app.add_option("--bursts", options.header_bursts, "Header bursts")
        ->check(CLI::Range(0, 10))
        ->capture_default_str();
    app.add_option("--tone", tone, "Attention tone: none, 1050 or 853+960")
        ->check(CLI::IsMember({"none", "1050", "853+960"}))
        ->capture_default_str();
    app.add_option("--tone-seconds", options.tone_seconds, "Attention tone length")
        ->check(CLI::Range(0.0, 60.0))
        ->capture_default_str();
    app.add_option("--voice-seconds", options.voice_seconds, "Speech-like noise length (0: none)")
        ->check(CLI::Range(0.0, 600.0))
        ->capture_default_str();
    app.add_option("--voice-wav", voice_wav, "Sound file spliced in as the voice")
        ->check(CLI::ExistingFile);
    app.add_option("--eom-bursts", options.eom_bursts, "End-of-message bursts")
        ->check(CLI::Range(0, 10))
        ->capture_default_str();
    app.add_option("-a,--amplitude", options.amplitude, "Peak of the AFSK and tones (full scale 1)")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    app.add_option("--lead-silence", options.lead_silence, "Seconds before the first burst")
        ->check(CLI::Range(0.0, 600.0))
        ->capture_default_str();
    app.add_option("--tail-silence", options.tail_silence, "Seconds after the last burst")
        ->check(CLI::Range(0.0, 600.0))
        ->capture_default_str();
    auto* snr_option = app.add_option("--snr", snr, "SNR in dB (see above); default: no noise")
                           ->check(CLI::Range(-60.0, 100.0));
    app.add_option("--freq-offset", options.freq_offset_hz, "Carrier error in Hz")
        ->check(CLI::Range(-200.0, 200.0))
        ->capture_default_str();
    app.add_option("--baud-error", options.baud_error, "Fractional bit-rate error (0.01 = 1% fast)")
        ->check(CLI::Range(-0.2, 0.2))
        ->capture_default_str();
    app.add_flag("--eighth-bit", options.eighth_bit, "Send every text byte with bit 8 set");
    app.add_option("--seed", options.seed, "Seed of the noise and the voice")
        ->capture_default_str();
    app.add_option("--fade", fade, "Fading of the level: none, sine or random")
        ->check(CLI::IsMember({"none", "sine", "random"}))
        ->capture_default_str();
    app.add_option("--fade-hz", options.channel.fading_hz,
                   "Rate of the sine fading, or bandwidth of the random fading")
        ->check(CLI::Range(0.01, 100.0))
        ->capture_default_str();
    app.add_option("--fade-depth", options.channel.fading_depth,
                   "The level swings between 1 and 1 - depth (0..1)")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    app.add_option("--echo", "An echo as DELAY_MS:LEVEL, e.g. 3:0.5 (repeatable)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->each([&](const std::string& text) {
            nimbuswatch::same::Echo echo;
            if (parse_echo(text, echo)) {
                options.channel.echoes.push_back(echo);
            } else if (bad_echo.empty()) {
                bad_echo = text;
            }
        });
    app.add_option("--highpass", options.channel.highpass_hz, "High-pass cut-off in Hz (0: none)")
        ->check(CLI::Range(0.0, 96000.0));
    app.add_option("--lowpass", options.channel.lowpass_hz, "Low-pass cut-off in Hz (0: none)")
        ->check(CLI::Range(0.0, 96000.0));
    app.add_option("--deemphasis", options.channel.deemphasis_us,
                   "De-emphasis time constant in microseconds, e.g. 75 (0: none)")
        ->check(CLI::Range(0.0, 1000.0));
    app.add_option("--agc", options.channel.agc_seconds,
                   "AGC release time in seconds, attack 5 ms (0: no AGC)")
        ->check(CLI::Range(0.0, 60.0));
    app.add_flag("--noise-before-fading", options.channel.noise_before_fading,
                 "Add the noise before the fading and the filters (see above)");
    app.add_flag("--allow-invalid", allow_invalid,
                 "Send a header text that is not valid SAME syntax");
    CLI11_PARSE(app, argc, argv);

    if (!allow_invalid && options.header_bursts > 0) {
        if (auto problem = nimbuswatch::same::header_problem(options.header)) {
            std::cerr << "same-encode: invalid header: " << *problem
                      << " (use --allow-invalid to send it anyway)\n";
            return 2;
        }
    }
    if (*snr_option) {
        options.snr_db = snr;
    }
    options.channel.fading = fade == "sine"     ? nimbuswatch::same::Fading::Sine
                             : fade == "random" ? nimbuswatch::same::Fading::Random
                                                : nimbuswatch::same::Fading::None;
    if (!bad_echo.empty()) {
        std::cerr << "same-encode: bad --echo \"" << bad_echo
                  << "\" (DELAY_MS:LEVEL, delay 0..1000 ms, level -1..1)\n";
        return 2;
    }
    options.tone = tone == "none"   ? AttentionTone::None
                   : tone == "1050" ? AttentionTone::Nws1050
                                    : AttentionTone::TwoTone853_960;
    if (!voice_wav.empty()) {
        std::string error;
        if (!read_voice(voice_wav, options.sample_rate, options.voice, error)) {
            std::cerr << "same-encode: cannot read " << voice_wav << ": " << error << "\n";
            return 1;
        }
    }

    const auto pcm = nimbuswatch::same::to_pcm16(nimbuswatch::same::generate_alert(options));
    const bool to_stdout = output == "-";
    if (format == "auto") {
        const auto ext = std::filesystem::path(output).extension().string();
        format = (!to_stdout && (ext == ".wav" || ext == ".WAV")) ? "wav" : "raw";
    }
    if (to_stdout) {
        if (format == "wav") {
            std::cerr << "same-encode: WAV output needs a file name\n";
            return 2;
        }
        if (!write_raw(stdout, pcm)) {
            std::cerr << "same-encode: cannot write to standard output: " << std::strerror(errno)
                      << "\n";
            return 1;
        }
        return 0;
    }
    // Written beside the target and renamed at the end, so a failed run never
    // leaves a partial file under the requested name.
    const std::filesystem::path target(output);
    std::filesystem::path partial = target;
    partial += ".partial";
    std::string error;
    bool ok = false;
    if (format == "wav") {
        ok = write_wav(partial, pcm, options.sample_rate, error);
    } else if (std::FILE* file = std::fopen(partial.c_str(), "wb")) {
        ok = write_raw(file, pcm);
        if (!ok) {
            error = std::strerror(errno);
        }
        if (std::fclose(file) != 0 && ok) {
            ok = false;
            error = std::strerror(errno);
        }
    } else {
        error = std::strerror(errno);
    }
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(partial, target, ec);
        if (ec) {
            ok = false;
            error = ec.message();
        }
    }
    if (!ok) {
        std::filesystem::remove(partial, ec);
        std::cerr << "same-encode: cannot write " << output << ": " << error << "\n";
        return 1;
    }
    return 0;
}
