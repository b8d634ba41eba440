#include "audio/recording_player.h"

#include <fmt/format.h>
#include <portaudio.h>
#include <sndfile.h>

#include <stdexcept>
#include <vector>

#include "audio/pa_session.h"

namespace nimbuswatch::audio {

namespace {

constexpr int kBlockFrames = 1024;

// The sound file, read block by block and mixed to mono.
class MonoReader {
  public:
    explicit MonoReader(const std::filesystem::path& path) {
        file_ = sf_open(path.c_str(), SFM_READ, &info_);
        if (file_ == nullptr) {
            throw std::runtime_error(
                fmt::format("cannot open {}: {}", path.string(), sf_strerror(nullptr)));
        }
        if (info_.channels < 1 || info_.samplerate < 1) {
            sf_close(file_);
            throw std::runtime_error(fmt::format("{} holds no audio", path.string()));
        }
        interleaved_.resize(static_cast<std::size_t>(kBlockFrames) * info_.channels);
    }
    ~MonoReader() { sf_close(file_); }
    MonoReader(const MonoReader&) = delete;
    MonoReader& operator=(const MonoReader&) = delete;

    int sample_rate() const { return info_.samplerate; }

    // The next block into `mono`; 0 frames at the end.
    std::size_t read(std::vector<float>& mono) {
        const sf_count_t got = sf_readf_float(file_, interleaved_.data(), kBlockFrames);
        const auto frames = static_cast<std::size_t>(got > 0 ? got : 0);
        const auto channels = static_cast<std::size_t>(info_.channels);
        mono.assign(frames, 0.0f);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) {
                sum += interleaved_[f * channels + c];
            }
            mono[f] = sum / static_cast<float>(channels);
        }
        return frames;
    }

  private:
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    std::vector<float> interleaved_;
};

void check(PaError err) {
    if (err != paNoError && err != paOutputUnderflowed) {
        throw std::runtime_error(Pa_GetErrorText(err));
    }
}

}  // namespace

RecordingPlayer::RecordingPlayer(Finished on_finished) : on_finished_(std::move(on_finished)) {}

RecordingPlayer::~RecordingPlayer() {
    stop();
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void RecordingPlayer::play(const std::filesystem::path& path, std::optional<int> device) {
    std::lock_guard lock(mutex_);
    if (stop_) {
        stop_->store(true);
    }
    if (thread_.joinable()) {
        thread_.join();  // within one block's write
    }
    stop_ = std::make_shared<std::atomic<bool>>(false);
    playing_.store(true);
    thread_ = std::thread([this, path, device, stop = stop_] { run(path, device, stop); });
}

void RecordingPlayer::stop() {
    std::lock_guard lock(mutex_);
    if (stop_) {
        stop_->store(true);
    }
}

void RecordingPlayer::run(const std::filesystem::path& path, std::optional<int> device,
                          std::shared_ptr<std::atomic<bool>> stop) {
    std::string error;
    try {
        MonoReader reader(path);
        PortAudioSession session;
        const PaDeviceIndex index = device ? *device : Pa_GetDefaultOutputDevice();
        const PaDeviceInfo* info =
            index >= 0 && index < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(index) : nullptr;
        if (info == nullptr || info->maxOutputChannels < 1) {
            throw std::runtime_error(device ? fmt::format("audio device {} has no output", *device)
                                            : std::string("no default audio output"));
        }
        PaStreamParameters params{};
        params.device = index;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = info->defaultHighOutputLatency;
        PaStream* stream = nullptr;
        check(Pa_OpenStream(&stream, nullptr, &params, reader.sample_rate(), kBlockFrames,
                            paClipOff, nullptr, nullptr));
        bool stopped = false;
        try {
            check(Pa_StartStream(stream));
            // The device's start-up would eat the first milliseconds.
            const std::vector<float> lead(static_cast<std::size_t>(reader.sample_rate() / 20),
                                          0.0f);
            check(Pa_WriteStream(stream, lead.data(), static_cast<unsigned long>(lead.size())));
            std::vector<float> block;
            while (!(stopped = stop->load()) && reader.read(block) > 0) {
                check(
                    Pa_WriteStream(stream, block.data(), static_cast<unsigned long>(block.size())));
            }
            if (!stopped) {
                // What the device still buffers when the stream stops is
                // dropped on some systems: a tail of silence carries it out.
                const std::vector<float> tail(static_cast<std::size_t>(reader.sample_rate() / 4),
                                              0.0f);
                check(Pa_WriteStream(stream, tail.data(), static_cast<unsigned long>(tail.size())));
            }
        } catch (...) {
            Pa_AbortStream(stream);
            Pa_CloseStream(stream);
            throw;
        }
        if (stopped) {
            Pa_AbortStream(stream);
        } else {
            Pa_StopStream(stream);
        }
        Pa_CloseStream(stream);
    } catch (const std::exception& e) {
        error = e.what();
    }
    playing_.store(false);
    if (on_finished_) {
        on_finished_(path, error);
    }
}

}  // namespace nimbuswatch::audio
