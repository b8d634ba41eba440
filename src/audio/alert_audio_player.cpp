#include "audio/alert_audio_player.h"

#include <portaudio.h>
#include <sndfile.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <stdexcept>

#include "audio/pa_session.h"
#include "util/text.h"

namespace nimbuswatch::audio {

namespace {

using namespace std::chrono_literals;

constexpr auto kQueueWait = 100ms;
// Silence written around a sound: a device starting up or closing may cut
// the first and the last few milliseconds, which must not be the sound's.
constexpr std::size_t kLeadFrames = 1024;
constexpr std::size_t kTailFrames = 2048;
constexpr auto kCueWaitStep = 10ms;

// Opening and closing PortAudio streams from the player's threads, one at a
// time (PortAudio's host APIs are not made for concurrent opens).
std::mutex& stream_open_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string frequency_text(double frequency) {
    if (std::isfinite(frequency) && std::floor(frequency) == frequency &&
        std::fabs(frequency) < 1e15) {
        return fmt::format("{}", static_cast<long long>(frequency));
    }
    return util::format_float(frequency);
}

// A mono float output stream for blocking writes; closed (after what was
// written has played, unless aborted) when destroyed.
class OutputStream {
  public:
    OutputStream(std::optional<int> device_id, int sample_rate) {
        std::unique_lock lock(stream_open_mutex());
        PaDeviceIndex index = device_id ? *device_id : Pa_GetDefaultOutputDevice();
        if (index == paNoDevice) {
            throw std::runtime_error("no default audio output device is available");
        }
        if (index < 0 || index >= Pa_GetDeviceCount()) {
            throw std::runtime_error(fmt::format("audio output device {} does not exist: {}", index,
                                                 Pa_GetErrorText(paInvalidDevice)));
        }
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr || info->maxOutputChannels < 1) {
            throw std::runtime_error(fmt::format("audio device {} has no output: {}", index,
                                                 Pa_GetErrorText(paInvalidChannelCount)));
        }
        PaStreamParameters params{};
        params.device = index;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = info->defaultHighOutputLatency;
        PaError err =
            Pa_OpenStream(&stream_, nullptr, &params, sample_rate,
                          AlertAudioPlayer::kSpeakerBlockFrames, paClipOff, nullptr, nullptr);
        if (err != paNoError) {
            stream_ = nullptr;
            throw std::runtime_error(Pa_GetErrorText(err));
        }
        err = Pa_StartStream(stream_);
        if (err != paNoError) {
            Pa_CloseStream(stream_);
            stream_ = nullptr;
            throw std::runtime_error(Pa_GetErrorText(err));
        }
        // Closing may drop what the device still buffers: the tail of
        // silence covers that buffer.
        const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream_);
        const double latency = stream_info != nullptr ? stream_info->outputLatency : 0.0;
        tail_frames_ = kTailFrames + static_cast<std::size_t>(
                                         std::ceil(std::clamp(latency, 0.0, 2.0) * sample_rate));
        lock.unlock();
        try {
            write_silence(kLeadFrames);
        } catch (...) {
            close();
            throw;
        }
    }
    ~OutputStream() {
        if (!aborted_) {
            try {
                write_silence(tail_frames_);
            } catch (...) {
                aborted_ = true;
            }
        }
        close();
    }
    void close() {
        if (aborted_) {
            Pa_AbortStream(stream_);
        } else {
            Pa_StopStream(stream_);  // returns once the written audio has played
        }
        std::lock_guard lock(stream_open_mutex());
        Pa_CloseStream(stream_);
    }
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // Blocks until the device has room. Underruns are of no consequence.
    void write(const float* samples, std::size_t frames) {
        const PaError err = Pa_WriteStream(stream_, samples, static_cast<unsigned long>(frames));
        if (err != paNoError && err != paOutputUnderflowed) {
            throw std::runtime_error(Pa_GetErrorText(err));
        }
    }
    void abort_on_close() { aborted_ = true; }
    void write_silence(std::size_t frames) {
        const std::vector<float> silence(frames, 0.0f);
        write(silence.data(), frames);
    }

  private:
    PaStream* stream_ = nullptr;
    bool aborted_ = false;
    std::size_t tail_frames_ = kTailFrames;
};

struct Clip {
    std::vector<float> samples;
    int rate = 0;
};

Clip read_clip(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw std::runtime_error(fmt::format("cannot read {}: {}", path, sf_strerror(nullptr)));
    }
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(file, sf_close);
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        throw std::runtime_error(fmt::format("cannot read {}: no audio", path));
    }
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * channels);
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    if (got < 0 || sf_error(file) != SF_ERR_NO_ERROR) {
        throw std::runtime_error(fmt::format("cannot read {}: {}", path, sf_strerror(file)));
    }
    Clip clip;
    clip.rate = info.samplerate;
    clip.samples.resize(static_cast<std::size_t>(got));
    for (std::size_t f = 0; f < clip.samples.size(); ++f) {
        double sum = 0.0;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += interleaved[f * channels + c];
        }
        clip.samples[f] = static_cast<float>(sum / static_cast<double>(channels));
    }
    return clip;
}

}  // namespace

struct AlertAudioPlayer::SoundRun {
    std::uint64_t id = 0;
    std::atomic<bool> stop{false};
    std::optional<int> device_id;
    std::string clip_path;
    double duration = 0.0;
    double frequency = 0.0;
};

struct AlertAudioPlayer::StreamRun {
    std::uint64_t id = 0;
    std::atomic<bool> stop{false};
    std::optional<int> device_id;
    int sample_rate = 0;
    // The cue sounding when this run started: the stream waits for it.
    std::uint64_t cue_id = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<float>> queue;

    void signal_stop() {
        {
            std::lock_guard lock(mutex);
            stop = true;
            queue.clear();
        }
        cv.notify_all();
    }
};

AlertAudioPlayer::AlertAudioPlayer(bool enabled, std::optional<int> device_id,
                                   LogCallback log_callback, std::string clip_path)
    : log_callback_(std::move(log_callback)),
      enabled_(enabled),
      device_id_(device_id),
      clip_path_(std::move(clip_path)) {}

AlertAudioPlayer::~AlertAudioPlayer() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(runs_mutex_);
        if (current_sound_) {
            current_sound_->stop = true;
        }
        if (current_stream_) {
            current_stream_->signal_stop();
        }
        workers.swap(workers_);
    }
    sound_run_ = 0;
    streaming_ = false;
    for (Worker& w : workers) {
        if (w.thread.joinable()) {
            w.thread.join();
        }
    }
}

void AlertAudioPlayer::log(const std::string& message) const {
    const std::string line = "[AlertAudio] " + message;
    try {
        if (log_callback_) {
            log_callback_(line);
        } else {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    } catch (...) {
        // Logging never fails an operation.
    }
}

void AlertAudioPlayer::reap_finished_threads() {
    // Caller holds runs_mutex_. A worker whose done flag is set has left its
    // function: joining it does not wait.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<float> AlertAudioPlayer::make_tone(double duration, double frequency) {
    const double n_real = static_cast<double>(kToneRate) * duration;
    if (!std::isfinite(n_real) || n_real < kFadeSamples) {
        throw std::invalid_argument(
            fmt::format("an alert tone of {}s has {} samples, fewer than its {}-sample fades",
                        util::format_float(duration),
                        std::isfinite(n_real) && n_real > 0 ? static_cast<long long>(n_real) : 0,
                        kFadeSamples));
    }
    if (n_real > 600.0 * kToneRate) {
        throw std::invalid_argument(
            fmt::format("an alert tone of {}s is too long", util::format_float(duration)));
    }
    const auto n = static_cast<std::size_t>(n_real);
    std::vector<float> tone(n);
    const double step = 2.0 * M_PI * frequency * duration / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        tone[i] = static_cast<float>(std::sin(step * static_cast<double>(i)));
    }
    for (int i = 0; i < kFadeSamples; ++i) {
        const double ramp = static_cast<double>(i) / (kFadeSamples - 1);
        tone[static_cast<std::size_t>(i)] *= static_cast<float>(ramp);
        tone[n - kFadeSamples + static_cast<std::size_t>(i)] *= static_cast<float>(1.0 - ramp);
    }
    return tone;
}

void AlertAudioPlayer::play_alert_tone(double duration, double frequency) {
    if (!enabled_) {
        return;
    }
    const std::uint64_t id = ++next_run_id_;
    std::uint64_t idle = 0;
    if (!sound_run_.compare_exchange_strong(idle, id)) {
        return;  // one is playing
    }
    try {
        auto run = std::make_shared<SoundRun>();
        run->id = id;
        {
            std::lock_guard lock(settings_mutex_);
            run->device_id = device_id_;
            run->clip_path = clip_path_;
        }
        run->duration = duration;
        run->frequency = frequency;
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(runs_mutex_);
        reap_finished_threads();
        // A sound stopped a moment ago may still be sounding: end it.
        if (current_sound_) {
            current_sound_->stop = true;
        }
        current_sound_ = run;
        workers_.push_back({std::thread([this, run, done] {
                                sound_thread(run);
                                *done = true;
                            }),
                            done});
    } catch (const std::exception& e) {
        std::uint64_t mine = id;
        sound_run_.compare_exchange_strong(mine, 0);
        log(fmt::format("Error playing alert sound: {}", e.what()));
    }
}

void AlertAudioPlayer::sound_thread(std::shared_ptr<SoundRun> run) {
    try {
        PortAudioSession session;
        std::error_code ec;
        const bool use_clip =
            !run->clip_path.empty() && std::filesystem::is_regular_file(run->clip_path, ec);
        std::vector<float> samples;
        int rate = kToneRate;
        if (use_clip) {
            log(fmt::format("Playing alert audio clip: {}", run->clip_path));
            Clip clip = read_clip(run->clip_path);
            samples = std::move(clip.samples);
            rate = clip.rate;
        } else {
            log(fmt::format("Playing {}Hz alert tone for {}s on device {}",
                            frequency_text(run->frequency), util::format_float(run->duration),
                            run->device_id ? std::to_string(*run->device_id) : "None"));
            samples = make_tone(run->duration, run->frequency);
        }
        {
            OutputStream out(run->device_id, rate);
            for (std::size_t pos = 0; pos < samples.size() && !run->stop;) {
                const std::size_t n =
                    std::min<std::size_t>(kSpeakerBlockFrames, samples.size() - pos);
                out.write(samples.data() + pos, n);
                pos += n;
            }
            if (run->stop) {
                out.abort_on_close();
            }
        }
        log(use_clip ? "Alert audio clip finished, ready for audio streaming"
                     : "Alert tone finished, ready for audio streaming");
    } catch (const std::exception& e) {
        log(fmt::format("Error playing alert sound: {}", e.what()));
    }
    std::uint64_t mine = run->id;
    sound_run_.compare_exchange_strong(mine, 0);
}

void AlertAudioPlayer::start_audio_stream(int sample_rate) {
    if (!enabled_) {
        return;
    }
    bool idle = false;
    if (!streaming_.compare_exchange_strong(idle, true)) {
        return;
    }
    try {
        auto run = std::make_shared<StreamRun>();
        run->id = ++next_run_id_;
        run->sample_rate = sample_rate;
        run->cue_id = sound_run_.load();
        {
            std::lock_guard lock(settings_mutex_);
            run->device_id = device_id_;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(runs_mutex_);
        reap_finished_threads();
        current_stream_ = run;
        ++stream_threads_alive_;
        try {
            workers_.push_back({std::thread([this, run, done] {
                                    stream_thread(run);
                                    --stream_threads_alive_;
                                    *done = true;
                                }),
                                done});
        } catch (...) {
            --stream_threads_alive_;
            current_stream_.reset();
            throw;
        }
    } catch (const std::exception& e) {
        streaming_ = false;
        log(fmt::format("Error opening audio stream: {}", e.what()));
        return;
    }
    log(fmt::format("Starting audio stream at {}Hz", sample_rate));
}

void AlertAudioPlayer::stream_thread(std::shared_ptr<StreamRun> run) {
    auto end_run = [&] {
        std::lock_guard lock(runs_mutex_);
        if (current_stream_ == run) {
            current_stream_.reset();
            streaming_ = false;
        }
    };
    // The cue first: the live audio waits in the queue meanwhile.
    while (!run->stop && run->cue_id != 0 && sound_run_.load() == run->cue_id) {
        std::this_thread::sleep_for(kCueWaitStep);
    }
    if (run->stop) {
        log("Audio stream thread stopped");
        end_run();
        return;
    }
    try {
        PortAudioSession session;
        std::unique_ptr<OutputStream> out;
        try {
            out = std::make_unique<OutputStream>(run->device_id, run->sample_rate);
        } catch (const std::exception& e) {
            log(fmt::format("Error opening audio stream: {}", e.what()));
            end_run();
            return;
        }
        std::vector<float> block;
        while (true) {
            {
                std::unique_lock lock(run->mutex);
                run->cv.wait_for(lock, kQueueWait,
                                 [&] { return run->stop.load() || !run->queue.empty(); });
                if (run->stop) {
                    break;
                }
                if (run->queue.empty()) {
                    continue;
                }
                block = std::move(run->queue.front());
                run->queue.pop_front();
            }
            try {
                out->write(block.data(), block.size());
            } catch (const std::exception& e) {
                log(fmt::format("Error writing to stream: {}", e.what()));
                break;
            }
        }
        out.reset();  // lets what was written play out
        log("Audio stream finished");
    } catch (const std::exception& e) {
        log(fmt::format("Error opening audio stream: {}", e.what()));
    }
    if (run->stop) {
        log("Audio stream thread stopped");
    }
    end_run();
}

void AlertAudioPlayer::feed_audio_chunk(std::span<const float> block) {
    if (!streaming_.load(std::memory_order_relaxed) || block.empty()) {
        return;
    }
    try {
        std::shared_ptr<StreamRun> run;
        {
            std::lock_guard lock(runs_mutex_);
            run = current_stream_;
        }
        if (!run) {
            return;
        }
        std::vector<float> copy(block.begin(), block.end());
        {
            std::lock_guard lock(run->mutex);
            if (run->stop) {
                return;
            }
            if (run->queue.size() >= kQueueCapacity) {
                ++dropped_;
                return;
            }
            run->queue.push_back(std::move(copy));
        }
        run->cv.notify_one();
    } catch (...) {
        // Out of memory: the block is not played, nothing else happens.
    }
}

void AlertAudioPlayer::feed_audio_chunk(std::span<const std::int16_t> block) {
    if (!streaming_.load(std::memory_order_relaxed)) {
        return;
    }
    try {
        std::vector<float> converted(block.size());
        for (std::size_t i = 0; i < block.size(); ++i) {
            converted[i] = static_cast<float>(block[i]) / 32768.0f;
        }
        feed_audio_chunk(std::span<const float>(converted));
    } catch (...) {
    }
}

void AlertAudioPlayer::stop_audio_stream() {
    try {
        if (!streaming_) {
            return;
        }
        log("Stopping audio stream");
        std::shared_ptr<StreamRun> run;
        {
            std::lock_guard lock(runs_mutex_);
            run = std::move(current_stream_);
            current_stream_.reset();
            streaming_ = false;
        }
        // The run's thread closes its stream once the written audio has
        // played and ends on its own; nobody waits for it here.
        if (run) {
            run->signal_stop();
        }
    } catch (...) {
    }
}

void AlertAudioPlayer::stop() {
    try {
        stop_audio_stream();
        {
            std::lock_guard lock(runs_mutex_);
            if (current_sound_) {
                current_sound_->stop = true;
            }
        }
        // Cleared at once: the next cue is never skipped because the stopped
        // one is still closing its device.
        sound_run_ = 0;
        log("All audio stopped");
    } catch (...) {
    }
}

void AlertAudioPlayer::set_enabled(bool enabled) {
    enabled_ = enabled;
}

void AlertAudioPlayer::set_clip_path(std::string clip_path) {
    std::lock_guard lock(settings_mutex_);
    clip_path_ = std::move(clip_path);
}

void AlertAudioPlayer::set_device(std::optional<int> device_id) {
    std::lock_guard lock(settings_mutex_);
    device_id_ = device_id;
}

}  // namespace nimbuswatch::audio
