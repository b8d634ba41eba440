// same-genie: the bound of SAME header decoding on one generated alert.
//
// An idealised receiver that is told what no real one knows: where every
// bit lies (the bit timing), the carrier phase of every bit, the channel's
// echoes and fading, and the header's length (the number of location codes
// and the sender's length). It reads the alert as same-encode wrote it (raw
// s16le), rebuilds the noise-free alert from the same options, and gives
// each bit of the three header bursts the log-likelihood ratio of the
// coherent matched filter with every other bit known (the matched-filter
// bound): LLR = <r - (s1 + s0) / 2, s1 - s0> / sigma^2, where s1 and s0 are
// the received alert with the bit sent as mark or as space. The bursts'
// ratios are added and decoded under the header syntax, as the receiver
// does. Printed, one line each ("<kind> <expected wrong characters> <text>"):
//   coherent      all three bursts, coherent, under the syntax (the bound)
//   noncoherent   the same told the timing and the level, not the phase
//   nosyntax      all three bursts, coherent, each bit decided on its own
//   burst1..3     each burst alone, coherent, under the syntax
// With a filter or an AGC in the channel it prints "unsupported".

#include <CLI/CLI.hpp>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "same/header_decoder.h"
#include "same/same_encoder.h"
#include "same/same_header.h"

namespace {

namespace same = nimbuswatch::same;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

bool read_raw(const std::string& path, std::vector<double>& out) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        return false;
    }
    out.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto v = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        out[i] = v / 32767.0;
    }
    return !out.empty();
}

// "DELAY_MS:LEVEL".
bool parse_echo(const std::string& text, same::Echo& echo) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    try {
        echo.delay_ms = std::stod(text.substr(0, colon));
        echo.level = std::stod(text.substr(colon + 1));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The echoes of the channel on a short signal x that starts at sample
// `start` of the alert; the result is longer by the longest delay.
std::vector<double> echoed(const std::vector<double>& x, const same::ChannelOptions& channel,
                           int rate) {
    std::size_t extra = 0;
    for (const auto& e : channel.echoes) {
        extra = std::max(extra, static_cast<std::size_t>(e.delay_ms * 1e-3 * rate) + 2);
    }
    std::vector<double> y(x.size() + extra, 0.0);
    std::copy(x.begin(), x.end(), y.begin());
    for (const auto& e : channel.echoes) {
        const double delay = std::max(0.0, e.delay_ms) * 1e-3 * rate;
        const auto whole = static_cast<std::size_t>(delay);
        const double frac = delay - static_cast<double>(whole);
        for (std::size_t n = whole + 1; n < y.size(); ++n) {
            const double a = n - whole < x.size() ? x[n - whole] : 0.0;
            const double b = n - whole - 1 < x.size() ? x[n - whole - 1] : 0.0;
            y[n] += e.level * ((1.0 - frac) * a + frac * b);
        }
    }
    return y;
}

double log_i0(double x) {
    if (x < 30.0) {
        return std::log(std::cyl_bessel_i(0.0, x));
    }
    return x - 0.5 * std::log(2.0 * std::numbers::pi * x) + std::log1p(1.0 / (8.0 * x));
}

struct BurstRatios {
    std::vector<double> coherent;     // per text bit after "ZCZC"
    std::vector<double> noncoherent;  // the same without the phase
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The genie bound of SAME header decoding on one alert from same-encode",
                 "same-genie"};
    std::string path;
    same::AlertOptions options;
    std::string fade = "none";
    std::vector<std::string> echoes;
    app.add_option("--file", path, "The alert as same-encode wrote it (raw s16le)")->required();
    app.add_option("-H,--header", options.header, "The header sent")->required();
    app.add_option("-r,--rate", options.sample_rate, "Sample rate in Hz")->capture_default_str();
    app.add_option("--seed", options.seed, "same-encode's seed")->capture_default_str();
    app.add_option("-a,--amplitude", options.amplitude, "same-encode's peak level")
        ->capture_default_str();
    app.add_option("--freq-offset", options.freq_offset_hz, "Carrier error in Hz");
    app.add_option("--baud-error", options.baud_error, "Fractional bit-rate error");
    app.add_option("--fade", fade, "none, sine or random")
        ->check(CLI::IsMember({"none", "sine", "random"}));
    app.add_option("--fade-hz", options.channel.fading_hz, "Fading rate");
    app.add_option("--fade-depth", options.channel.fading_depth, "Fading depth");
    app.add_option("--echo", "DELAY_MS:LEVEL (repeatable)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->each([&](const std::string& text) { echoes.push_back(text); });
    app.add_flag("--noise-before-fading", options.channel.noise_before_fading,
                 "The noise came in before the fading");
    // Taken, so that same-encode's command line can be passed on; the noise
    // is measured, and a filter or an AGC is not modelled.
    double snr = 0.0;
    std::vector<double> filters(4, 0.0);
    app.add_option("--snr", snr, "Taken and not used (the noise is measured)");
    app.add_option("--highpass", filters[0], "Unsupported");
    app.add_option("--lowpass", filters[1], "Unsupported");
    app.add_option("--deemphasis", filters[2], "Unsupported");
    app.add_option("--agc", filters[3], "Unsupported");
    CLI11_PARSE(app, argc, argv);
    if (filters != std::vector<double>(4, 0.0)) {
        std::puts("unsupported");
        return 0;
    }
    for (const auto& text : echoes) {
        same::Echo e;
        if (!parse_echo(text, e)) {
            std::cerr << "same-genie: bad --echo " << text << "\n";
            return 2;
        }
        options.channel.echoes.push_back(e);
    }
    options.channel.fading = fade == "sine"     ? same::Fading::Sine
                             : fade == "random" ? same::Fading::Random
                                                : same::Fading::None;
    const auto problem = same::header_problem(options.header);
    if (problem) {
        std::cerr << "same-genie: invalid header: " << *problem << "\n";
        return 2;
    }
    std::vector<double> received;
    if (!read_raw(path, received)) {
        std::cerr << "same-genie: cannot read " << path << "\n";
        return 1;
    }
    const int rate = options.sample_rate;
    // The noise-free alert as it left the channel, and where its bursts lie.
    same::AlertLayout layout;
    const auto clean_float = same::generate_alert(options, &layout);
    if (clean_float.size() != received.size()) {
        std::cerr << "same-genie: the file does not hold this alert\n";
        return 1;
    }
    std::vector<double> clean(clean_float.begin(), clean_float.end());
    // The fading's gain at every sample.
    std::vector<double> gain(received.size(), 1.0);
    if (options.channel.fading != same::Fading::None) {
        same::ChannelOptions only_fading;
        only_fading.fading = options.channel.fading;
        only_fading.fading_hz = options.channel.fading_hz;
        only_fading.fading_depth = options.channel.fading_depth;
        std::vector<float> ones(received.size(), 1.0f);
        same::apply_channel(ones, only_fading, rate, options.seed);
        gain.assign(ones.begin(), ones.end());
    }
    // Where the noise came in before the fading, dividing by the gain makes
    // it white again, and the fading is undone.
    const bool whiten = options.channel.noise_before_fading;
    std::vector<double> noise(received.size());
    double variance = 0.0;
    for (std::size_t n = 0; n < received.size(); ++n) {
        if (whiten) {
            received[n] /= gain[n];
            clean[n] /= gain[n];
        }
        noise[n] = received[n] - clean[n];
        variance += noise[n] * noise[n];
    }
    variance = std::max(variance / static_cast<double>(received.size()), 1e-30);

    const std::string& header = options.header;
    const std::size_t text_bits = (header.size() - 4) * 8;
    const double bit_rate = same::kBaud * (1.0 + options.baud_error);
    std::vector<BurstRatios> bursts;
    for (const auto& span : layout.header_bursts) {
        // The bits as sent (preamble and header), as generate_burst sends them.
        std::vector<unsigned char> bytes;
        bytes.reserve(same::kPreambleBytes + header.size());
        bytes.resize(same::kPreambleBytes, same::kPreambleByte);
        for (char c : header) {
            bytes.push_back(static_cast<unsigned char>(c));
        }
        const std::size_t bits = bytes.size() * 8;
        auto bit_of = [&](std::size_t n) {
            return std::min(bits - 1,
                            static_cast<std::size_t>(static_cast<double>(n) * bit_rate / rate));
        };
        auto sent = [&](std::size_t k) { return ((bytes[k / 8] >> (k % 8)) & 1U) != 0; };
        BurstRatios ratios;
        double phase = 0.0;  // at the first sample of the current bit
        std::size_t n = 0;
        const std::size_t length = span.end - span.begin;
        for (std::size_t k = 0; k < bits; ++k) {
            const std::size_t first = n;
            while (n < length && bit_of(n) == k) {
                ++n;
            }
            const std::size_t count = n - first;
            // The two waveforms this bit could have been, from the phase it
            // started at.
            std::vector<double> mark(count);
            std::vector<double> space(count);
            double pm = phase;
            double ps = phase;
            const double fm = same::kMarkHz + options.freq_offset_hz;
            const double fs = same::kSpaceHz + options.freq_offset_hz;
            std::complex<double> cm{};
            std::complex<double> cs{};
            double level = 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                mark[i] = options.amplitude * std::sin(pm);
                space[i] = options.amplitude * std::sin(ps);
                pm = std::fmod(pm + kTwoPi * fm / rate, kTwoPi);
                ps = std::fmod(ps + kTwoPi * fs / rate, kTwoPi);
                const std::size_t at = span.begin + first + i;
                const double t = static_cast<double>(i) / rate;
                cm += received[at] * std::polar(1.0, -kTwoPi * fm * t);
                cs += received[at] * std::polar(1.0, -kTwoPi * fs * t);
                level += whiten ? 1.0 : gain[at];
            }
            phase = sent(k) ? pm : ps;
            if (k < same::kPreambleBytes * 8 + 32) {
                continue;  // preamble and "ZCZC"
            }
            std::vector<double> diff(count);
            for (std::size_t i = 0; i < count; ++i) {
                diff[i] = mark[i] - space[i];
            }
            auto d = echoed(diff, options.channel, rate);
            double project = 0.0;
            double energy = 0.0;
            for (std::size_t i = 0; i < d.size(); ++i) {
                const std::size_t at = span.begin + first + i;
                if (at >= received.size()) {
                    break;
                }
                if (!whiten) {
                    d[i] *= gain[at];
                }
                project += noise[at] * d[i];
                energy += d[i] * d[i];
            }
            // <r - (s1 + s0) / 2, d>: r - s_sent is the noise, and s_sent lies
            // half of d on the side of the bit sent.
            ratios.coherent.push_back((project + (sent(k) ? 0.5 : -0.5) * energy) / variance);
            // Without the phase: the envelope of each tone's correlation at
            // the known level (echoes are not undone here).
            const double a = options.amplitude * level / static_cast<double>(count);
            ratios.noncoherent.push_back(log_i0(a * std::abs(cm) / variance) -
                                         log_i0(a * std::abs(cs) / variance));
        }
        if (ratios.coherent.size() != text_bits) {
            std::cerr << "same-genie: burst of unexpected length\n";
            return 1;
        }
        bursts.push_back(std::move(ratios));
    }
    // Told the header's length: its location codes and its sender's length.
    const auto plus = header.find('+');
    const int locations = static_cast<int>((plus - 12) / 7);
    const std::size_t sender = header.size() - same::header_chars(locations, 0);
    auto print = [&](const char* kind, const std::vector<double>& llr) {
        const auto c = same::decode_header(llr, locations, sender);
        std::printf("%s %.3e %s\n", kind, c.expected_errors, c.text.c_str());
    };
    std::vector<double> coherent(text_bits, 0.0);
    std::vector<double> noncoherent(text_bits, 0.0);
    for (const auto& b : bursts) {
        for (std::size_t k = 0; k < text_bits; ++k) {
            coherent[k] += b.coherent[k];
            noncoherent[k] += b.noncoherent[k];
        }
    }
    print("coherent", coherent);
    print("noncoherent", noncoherent);
    std::string bits_text = "ZCZC";
    for (std::size_t c = 0; c < text_bits / 8; ++c) {
        unsigned v = 0;
        for (unsigned b = 0; b < 7; ++b) {
            v |= coherent[c * 8 + b] > 0.0 ? 1U << b : 0U;
        }
        // Unprintable bytes as "~", which no header holds.
        bits_text += v >= 0x20 && v < 0x7F ? static_cast<char>(v) : '~';
    }
    std::printf("nosyntax 0 %s\n", bits_text.c_str());
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        print(("burst" + std::to_string(i + 1)).c_str(), bursts[i].coherent);
    }
    return 0;
}
