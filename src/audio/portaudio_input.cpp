// PortAudioInput: the sound-card input stream.
//
// Threads: start/stop on one thread at a time (the coordinator's, or the
// input watchdog's when it reopens the device); name() on any thread; the
// stream callback runs
// on PortAudio's thread and only copies the block into the ring (wait-free,
// no allocation, no locks, no logging).

#include <portaudio.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_input.h"
#include "audio/pa_session.h"

namespace nimbuswatch::audio {

namespace {

class PortAudioInput final : public AudioInput {
  public:
    PortAudioInput(std::optional<int> device, int sample_rate, int block_size)
        : device_(device), sample_rate_(sample_rate), block_size_(block_size) {}

    ~PortAudioInput() override { stop(); }

    void start(BlockRing& ring) override {
        stop();
        if (sample_rate_ <= 0 || block_size_ <= 0) {
            throw AudioError(fmt::format("Invalid audio input format: {} Hz, {} frames per block",
                                         sample_rate_, block_size_));
        }
        auto live = std::make_shared<Live>();
        live->session = std::make_unique<PortAudioSession>();
        live->silence.assign(static_cast<std::size_t>(block_size_), 0.0f);
        const PaDeviceIndex index = choose_device();
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr) {
            throw AudioError(fmt::format("Audio input device {} does not exist: {}", index,
                                         Pa_GetErrorText(paInvalidDevice)));
        }

        PaStreamParameters params{};
        params.device = index;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = info->defaultLowInputLatency;
        params.hostApiSpecificStreamInfo = nullptr;

        live->ring.store(&ring, std::memory_order_release);
        PaStream* stream = nullptr;
        PaError err = Pa_OpenStream(&stream, &params, nullptr, sample_rate_,
                                    static_cast<unsigned long>(block_size_), paNoFlag,
                                    &PortAudioInput::callback, live.get());
        if (err != paNoError) {
            throw AudioError(fmt::format("Cannot open audio input device {} ({}): {}", index,
                                         info->name, Pa_GetErrorText(err)));
        }
        err = Pa_StartStream(stream);
        if (err != paNoError) {
            Pa_CloseStream(stream);
            throw AudioError(fmt::format("Cannot start audio input device {} ({}): {}", index,
                                         info->name, Pa_GetErrorText(err)));
        }
        stream_ = stream;
        live_ = std::move(live);
        std::lock_guard lock(name_mutex_);
        opened_name_ = info->name;
    }

    std::string name() const override {
        std::lock_guard lock(name_mutex_);
        if (!opened_name_.empty()) {
            return opened_name_;
        }
        return device_ ? std::to_string(*device_) : std::string("default");
    }

    bool reopenable() const override { return true; }

    void stop() override {
        if (stream_ == nullptr) {
            return;
        }
        // From here on a callback still running pushes nothing; a stream
        // whose device no longer answers is left to close in the background.
        live_->ring.store(nullptr, std::memory_order_release);
        if (!close_stream_within(stream_, kCloseLimit, std::move(live_))) {
            ++left_behind_;
        }
        stream_ = nullptr;
    }

    int streams_left_behind() const override { return left_behind_.load(); }

    bool finished() const override { return false; }

  private:
    // The device to open: the setting's index, or the default input. Once a
    // device has been opened, the same device by its name: PortAudio numbers
    // the devices it finds at start-up, so a device that came back may have
    // another index.
    PaDeviceIndex choose_device() const {
        const std::string opened = [this] {
            std::lock_guard lock(name_mutex_);
            return opened_name_;
        }();
        if (!device_) {
            const PaDeviceIndex index = Pa_GetDefaultInputDevice();
            if (index == paNoDevice) {
                throw AudioError(
                    "No default audio input device is available. List the inputs with "
                    "--list-devices and choose one with -d/--device or the device setting "
                    "([audio] device), or read a recording with --input");
            }
            return index;
        }
        const PaDeviceIndex count = Pa_GetDeviceCount();
        const auto input_named = [](PaDeviceIndex i, const std::string& name) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            return info != nullptr && info->maxInputChannels > 0 && name == info->name;
        };
        if (!opened.empty()) {
            if (*device_ >= 0 && *device_ < count && input_named(*device_, opened)) {
                return *device_;
            }
            for (PaDeviceIndex i = 0; i < count; ++i) {
                if (input_named(i, opened)) {
                    return i;
                }
            }
            throw AudioError(
                fmt::format("Audio input device {} ({}) is not available", *device_, opened));
        }
        if (*device_ < 0 || *device_ >= count) {
            throw AudioError(fmt::format("Audio input device {} does not exist: {}", *device_,
                                         Pa_GetErrorText(paInvalidDevice)));
        }
        return *device_;
    }

    static int callback(const void* input, void* /*output*/, unsigned long frames,
                        const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags flags,
                        void* user) {
        auto* self = static_cast<Live*>(user);
        std::uint32_t status = 0;
        if ((flags & paInputOverflow) != 0) {
            status |= kInputOverflow;
        }
        if ((flags & paInputUnderflow) != 0) {
            status |= kInputUnderflow;
        }
        BlockRing* ring = self->ring.load(std::memory_order_acquire);
        if (ring != nullptr) {
            const float* samples = static_cast<const float*>(input);
            if (samples == nullptr) {
                samples = self->silence.data();
                frames = std::min<unsigned long>(frames, self->silence.size());
            }
            ring->try_push(std::span<const float>(samples, frames), status);
        }
        return paContinue;
    }

    // What the callback of one open stream uses; it outlives the stream.
    struct Live {
        std::atomic<BlockRing*> ring{nullptr};
        std::vector<float> silence;
        std::unique_ptr<PortAudioSession> session;
    };

    // How long stop() waits for a stream to close (a dead sound server can
    // leave PortAudio's stream thread unable to stop).
    static constexpr std::chrono::milliseconds kCloseLimit{2000};

    std::optional<int> device_;
    int sample_rate_;
    int block_size_;
    std::shared_ptr<Live> live_;
    PaStream* stream_ = nullptr;
    std::atomic<int> left_behind_{0};
    // The name of the device opened first; name() may be asked from any thread.
    mutable std::mutex name_mutex_;
    std::string opened_name_;
};

}  // namespace

std::unique_ptr<AudioInput> make_portaudio_input(std::optional<int> device, int sample_rate,
                                                 int block_size) {
    return std::make_unique<PortAudioInput>(device, sample_rate, block_size);
}

}  // namespace nimbuswatch::audio
