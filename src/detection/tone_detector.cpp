#include "detection/tone_detector.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/text.h"

namespace nimbuswatch::detection {

namespace {

constexpr int kFftSize = 2048;
constexpr int kHopSize = 512;
constexpr int kBins = kFftSize / 2 + 1;  // 1025
constexpr double kEnergyGate = 0.0001;
constexpr double kEpsilon = 1e-10;

bool debug_enabled() {
    const char* value = std::getenv("NIMBUSWATCH_DEBUG");
    return value != nullptr && std::string_view(value) == "1";
}

// Printing must never disturb detection: output failures are ignored.
void print_tone_line(const std::string& line) {
    util::print_line("[1050Hz] " + line);
}

struct FftPlanFree {
    void operator()(kiss_fftr_state* plan) const { kiss_fftr_free(plan); }
};

// Bin index of a frequency, truncated toward zero, kept within a range that
// cannot overflow an int (out-of-spectrum values simply give an empty search).
int truncated_bins(double hz, double resolution) {
    const double bins = std::trunc(hz / resolution);
    return static_cast<int>(std::clamp(bins, -1.0e6, 1.0e6));
}

}  // namespace

// All state of one detector. The FFT plan, the window and every per-frame
// buffer are allocated here once; analysing a frame allocates nothing.
struct ToneDetector::Impl {
    // Settings
    int sample_rate;
    double target_freq;
    double detection_threshold;
    double min_duration;
    Callback callback;
    double tolerance_hz;
    double cooldown_period;
    double snr_threshold;
    double prominence_threshold;
    std::size_t smooth_frames;
    bool debug;
    // Serialises the public operations: resume may come from the thread that
    // stops monitoring while the audio thread is inside process. Released
    // while the callback runs, so the callback may take its own locks and
    // call back into the detector without a lock-order problem.
    mutable std::mutex mutex;

    // Derived values
    double freq_resolution;
    int target_bin;
    int tolerance_bins;
    double goertzel_coeff;
    int search_low;
    int search_high;  // exclusive

    // Running state. Audio time is the samples handed to process() before
    // the current block, whether analysed or skipped while paused.
    std::uint64_t samples_seen = 0;
    std::vector<float> sample_buffer;
    std::size_t buffer_head = 0;         // samples at the front already consumed
    std::vector<unsigned char> history;  // ring of votes, capacity smooth_frames
    std::size_t history_start = 0;
    std::size_t history_count = 0;
    std::size_t history_sum = 0;
    bool tone_active = false;
    std::optional<double> tone_start_time;
    double current_tone_duration = 0.0;
    std::optional<double> last_detection_time;
    bool is_paused = false;
    std::optional<double> pause_end_time;
    int total_detections = 0;

    // Spectral analysis
    std::unique_ptr<kiss_fftr_state, FftPlanFree> fft_plan;
    std::vector<float> window;
    std::vector<float> fft_input;
    std::vector<kiss_fft_cpx> fft_output;
    std::vector<float> magnitudes;
    std::vector<float> median_scratch;

    Impl(int sample_rate_, double target_freq_, double detection_threshold_, double min_duration_,
         Callback callback_, double tolerance_hz_, double cooldown_seconds_, double snr_threshold_,
         double prominence_threshold_, int smooth_frames_)
        : sample_rate(sample_rate_),
          target_freq(target_freq_),
          detection_threshold(detection_threshold_),
          min_duration(min_duration_),
          callback(std::move(callback_)),
          tolerance_hz(tolerance_hz_),
          cooldown_period(cooldown_seconds_),
          snr_threshold(snr_threshold_),
          prominence_threshold(prominence_threshold_),
          smooth_frames(static_cast<std::size_t>(std::max(0, smooth_frames_))),
          debug(debug_enabled()) {
        if (sample_rate <= 0) {
            throw std::invalid_argument(
                fmt::format("tone detector: sample rate must be positive (got {})", sample_rate));
        }
        if (!std::isfinite(target_freq) || !std::isfinite(tolerance_hz)) {
            throw std::invalid_argument(
                "tone detector: target frequency and tolerance must be finite");
        }
        freq_resolution = static_cast<double>(sample_rate) / kFftSize;
        target_bin = truncated_bins(target_freq, freq_resolution);
        tolerance_bins = truncated_bins(tolerance_hz, freq_resolution);
        goertzel_coeff = 2.0 * std::cos(2.0 * std::numbers::pi * target_freq / sample_rate);
        search_low = std::max(0, target_bin - tolerance_bins);
        search_high = std::min(kBins, target_bin + tolerance_bins + 1);

        sample_buffer.reserve(kFftSize + 8192);
        history.assign(smooth_frames, 0);

        fft_plan.reset(kiss_fftr_alloc(kFftSize, 0, nullptr, nullptr));
        if (!fft_plan) {
            throw std::bad_alloc();
        }
        window.resize(kFftSize);
        for (int n = 0; n < kFftSize; ++n) {
            window[n] = static_cast<float>(
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (kFftSize - 1)));
        }
        fft_input.resize(kFftSize);
        fft_output.resize(kBins);
        magnitudes.resize(kBins);
        median_scratch.resize(kBins);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Seconds of audio before the block being processed (all of it between
    // two calls): every frame of a block shares its block's time, as it
    // would a sound card's arrival time.
    double now() const { return static_cast<double>(samples_seen) / sample_rate; }

    void clear_history() {
        history_start = 0;
        history_count = 0;
        history_sum = 0;
    }

    void push_vote(bool vote) {
        if (smooth_frames == 0) {
            return;
        }
        const unsigned char v = vote ? 1 : 0;
        if (history_count == smooth_frames) {
            history_sum -= history[history_start];
            history[history_start] = v;
            history_start = (history_start + 1) % smooth_frames;
        } else {
            history[(history_start + history_count) % smooth_frames] = v;
            ++history_count;
        }
        history_sum += v;
    }

    void end_run() {
        tone_active = false;
        tone_start_time.reset();
        current_tone_duration = 0.0;
    }

    struct Spectrum {
        bool peak_in_range = false;
        double prominence = 0.0;
        double snr = 0.0;
    };

    Spectrum spectral_test(const float* frame) {
        Spectrum result;
        if (search_low >= search_high) {
            return result;
        }
        for (int n = 0; n < kFftSize; ++n) {
            fft_input[n] = frame[n] * window[n];
        }
        kiss_fftr(fft_plan.get(), fft_input.data(), fft_output.data());
        double magnitude_sum = 0.0;
        for (int k = 0; k < kBins; ++k) {
            const float m =
                std::sqrt(fft_output[k].r * fft_output[k].r + fft_output[k].i * fft_output[k].i);
            magnitudes[k] = m;
            magnitude_sum += m;
        }

        int peak_bin = search_low;
        for (int k = search_low + 1; k < search_high; ++k) {
            if (magnitudes[k] > magnitudes[peak_bin]) {
                peak_bin = k;
            }
        }
        const double peak = magnitudes[peak_bin];

        result.prominence = peak / (magnitude_sum / kBins + kEpsilon);

        std::copy(magnitudes.begin(), magnitudes.end(), median_scratch.begin());
        auto middle = median_scratch.begin() + kBins / 2;  // the 513th smallest
        std::nth_element(median_scratch.begin(), middle, median_scratch.end());
        result.snr = peak / (static_cast<double>(*middle) + kEpsilon);

        // The largest bin of the search range is only the tone's own peak when
        // it is a local maximum of the whole spectrum; otherwise it is the skirt
        // of a stronger component just outside the range.
        const bool local_max =
            (peak_bin == 0 || magnitudes[peak_bin] >= magnitudes[peak_bin - 1]) &&
            (peak_bin == kBins - 1 || magnitudes[peak_bin] >= magnitudes[peak_bin + 1]);
        const double peak_freq = peak_bin * freq_resolution;
        result.peak_in_range = local_max && std::abs(peak_freq - target_freq) <= tolerance_hz;
        return result;
    }

    double goertzel(const float* frame) const {
        const double coeff = goertzel_coeff;
        double s1 = 0.0;
        double s2 = 0.0;
        for (int n = 0; n < kFftSize; ++n) {
            const double s = frame[n] + coeff * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        return s1 * s1 + s2 * s2 - coeff * s1 * s2;
    }

    bool frame_decision(const float* frame) {
        const double goertzel_energy = goertzel(frame);
        const Spectrum spectrum = spectral_test(frame);

        double frame_energy = 0.0;
        for (int n = 0; n < kFftSize; ++n) {
            frame_energy += static_cast<double>(frame[n]) * frame[n];
        }
        if (frame_energy < kEnergyGate) {
            return false;
        }
        const double normalized = goertzel_energy / (frame_energy + kEpsilon);
        const bool raw = normalized > detection_threshold && spectrum.peak_in_range &&
                         spectrum.prominence > prominence_threshold && spectrum.snr > snr_threshold;
        push_vote(raw);

        const std::size_t needed = std::max<std::size_t>(5, smooth_frames);
        if (history_count >= needed) {
            return static_cast<double>(history_sum) / static_cast<double>(history_count) > 0.8;
        }
        return raw;
    }

    void on_frame(bool is_tone, std::unique_lock<std::mutex>& lock) {
        const double t = now();
        if (is_tone) {
            if (!tone_active) {
                tone_active = true;
                tone_start_time = t;
                if (debug) {
                    print_tone_line("Tone started...");
                }
                return;
            }
            current_tone_duration = t - *tone_start_time;
            if (debug && current_tone_duration >= 1.0 &&
                std::fmod(current_tone_duration, 1.0) < 0.1) {
                print_tone_line(fmt::format("Tone duration: {:.1f}s", current_tone_duration));
            }
            if (current_tone_duration >= min_duration && cooldown_allows(t)) {
                fire(t, lock);
            }
        } else if (tone_active) {
            if (debug) {
                print_tone_line(fmt::format("Tone ended after {:.1f}s", current_tone_duration));
            }
            end_run();
        }
    }

    bool cooldown_allows(double t) const {
        return !last_detection_time || t - *last_detection_time >= cooldown_period;
    }

    void fire(double t, std::unique_lock<std::mutex>& lock) {
        ++total_detections;
        last_detection_time = t;
        if (callback) {
            const double duration = current_tone_duration;
            lock.unlock();
            try {
                callback(duration);
            } catch (...) {
                lock.lock();
                throw;
            }
            lock.lock();
        }
        end_run();
        clear_history();
    }

    void do_pause(double duration_seconds) {
        is_paused = true;
        if (duration_seconds > 0) {
            pause_end_time = now() + duration_seconds;
        } else {
            pause_end_time.reset();
        }
        end_run();
        clear_history();
        if (debug) {
            std::string line = "Tone detection paused";
            if (duration_seconds > 0) {
                line += fmt::format(" for {}s", util::format_float(duration_seconds));
            }
            print_tone_line(line);
        }
    }

    void do_resume(double cooldown_seconds) {
        is_paused = false;
        pause_end_time.reset();
        last_detection_time = now() - cooldown_period + cooldown_seconds;
        if (debug) {
            print_tone_line(fmt::format("Tone detection resumed (cooldown: {}s)",
                                        util::format_float(cooldown_seconds)));
        }
    }

    void do_reset() {
        sample_buffer.clear();
        buffer_head = 0;
        clear_history();
        end_run();
        is_paused = false;
        pause_end_time.reset();
    }

    void do_process(std::span<const float> block, std::unique_lock<std::mutex>& lock) {
        struct AudioTime {
            Impl& impl;
            std::size_t samples;
            ~AudioTime() { impl.samples_seen += samples; }
        } advance{*this, block.size()};
        if (is_paused) {
            if (!pause_end_time || now() < *pause_end_time) {
                return;
            }
            do_resume(6.0);
        }
        // Consumed samples are dropped here rather than after each frame, so a
        // callback that throws leaves the buffer consistent for the next call.
        if (buffer_head > 0) {
            sample_buffer.erase(sample_buffer.begin(),
                                sample_buffer.begin() + static_cast<std::ptrdiff_t>(buffer_head));
            buffer_head = 0;
        }
        sample_buffer.insert(sample_buffer.end(), block.begin(), block.end());
        while (sample_buffer.size() - buffer_head >= static_cast<std::size_t>(kFftSize)) {
            const float* frame = sample_buffer.data() + buffer_head;
            buffer_head += kHopSize;
            on_frame(frame_decision(frame), lock);
            if (is_paused) {
                // The callback paused the detector: the rest of the block waits.
                return;
            }
        }
    }
};

ToneDetector::ToneDetector(int sample_rate, double target_freq, double detection_threshold,
                           double min_duration, Callback callback, double tolerance_hz,
                           double cooldown_seconds, double snr_threshold,
                           double prominence_threshold, int smooth_frames)
    : impl_(std::make_unique<Impl>(sample_rate, target_freq, detection_threshold, min_duration,
                                   std::move(callback), tolerance_hz, cooldown_seconds,
                                   snr_threshold, prominence_threshold, smooth_frames)) {}

ToneDetector::~ToneDetector() = default;

void ToneDetector::process(std::span<const float> block) {
    std::unique_lock lock(impl_->mutex);
    impl_->do_process(block, lock);
}

void ToneDetector::pause(double duration_seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->do_pause(duration_seconds);
}

void ToneDetector::resume(double cooldown_seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->do_resume(cooldown_seconds);
}

void ToneDetector::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->do_reset();
}

ToneDetector::Status ToneDetector::get_status() const {
    std::lock_guard lock(impl_->mutex);
    Status status;
    status.tone_active = impl_->tone_active;
    status.current_duration = impl_->current_tone_duration;
    status.total_detections = impl_->total_detections;
    status.last_detection = impl_->last_detection_time;
    return status;
}

bool ToneDetector::paused() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->is_paused;
}

NWRToneDetector::NWRToneDetector(int sample_rate, double min_duration, Callback callback)
    : ToneDetector(sample_rate, 1050.0, 0.3, min_duration, std::move(callback), 20.0, 180.0, 8.0,
                   4.0, 7) {}

}  // namespace nimbuswatch::detection
