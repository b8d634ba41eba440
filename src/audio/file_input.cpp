// FileInput: a sound file (WAV or anything libsndfile reads) as the audio
// source, paced in real time on a Clock like a sound card.
//
// Threads: start/stop on the coordinator's thread; one reader thread reads
// block_size frames at a time, waits for each block's due time and pushes it
// into the ring. The reader owns the open file while it runs.

#include <sndfile.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "audio/audio_input.h"
#include "audio/reader_thread_input.h"

namespace nimbuswatch::audio {

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

class FileInput final : public ReaderThreadInput {
  public:
    FileInput(std::filesystem::path path, int sample_rate, int block_size, util::Clock& clock)
        : path_(std::move(path)),
          sample_rate_(sample_rate),
          block_size_(block_size),
          clock_(clock) {}

    ~FileInput() override { stop(); }

    std::string name() const override { return "file " + path_.string(); }

    void start(BlockRing& ring) override {
        prepare();
        if (sample_rate_ <= 0 || block_size_ <= 0) {
            throw AudioError(fmt::format("Invalid audio input format: {} Hz, {} frames per block",
                                         sample_rate_, block_size_));
        }
        const std::string name = path_.string();
        std::error_code ec;
        if (!std::filesystem::exists(path_, ec)) {
            throw AudioError(fmt::format("Audio file {} does not exist", name));
        }
        if (std::filesystem::is_directory(path_, ec)) {
            throw AudioError(fmt::format("Audio file {} is a directory", name));
        }
        SF_INFO info{};
        SndfilePtr file(sf_open(name.c_str(), SFM_READ, &info));
        if (!file) {
            throw AudioError(
                fmt::format("Cannot read audio file {}: {}", name, sf_strerror(nullptr)));
        }
        if (info.channels < 1) {
            throw AudioError(fmt::format("Audio file {} has no audio channels", name));
        }
        if (info.samplerate != sample_rate_) {
            throw AudioError(fmt::format(
                "Audio file {} has a sample rate of {} Hz, but the monitor runs at {} Hz: run "
                "with -r {} to read it",
                name, info.samplerate, sample_rate_, info.samplerate));
        }
        launch([this, &ring, f = std::move(file),
                channels = info.channels](std::stop_token stop) mutable {
            read_loop(std::move(f), channels, ring, stop);
        });
    }

  private:
    void read_loop(SndfilePtr file, int channels, BlockRing& ring, std::stop_token stop) {
        const auto frames_per_block = static_cast<std::size_t>(block_size_);
        std::vector<float> interleaved(frames_per_block * static_cast<std::size_t>(channels));
        std::vector<float> mono(frames_per_block);
        const util::TimePoint started = clock_.now();
        std::string failure;
        for (std::uint64_t n = 0; !stop.stop_requested(); ++n) {
            const sf_count_t got = sf_readf_float(file.get(), interleaved.data(),
                                                  static_cast<sf_count_t>(block_size_));
            if (got <= 0) {
                if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
                    failure = fmt::format("Cannot read audio file {}: {}", path_.string(),
                                          sf_strerror(file.get()));
                }
                break;
            }
            const auto count = static_cast<std::size_t>(got);
            for (std::size_t i = 0; i < count; ++i) {
                mono[i] = interleaved[i * static_cast<std::size_t>(channels)];
            }
            const auto due =
                started + std::chrono::duration_cast<util::TimePoint::duration>(
                              util::Seconds(static_cast<double>(n) * block_size_ / sample_rate_));
            if (!clock_.wait_until(due, stop)) {
                return;
            }
            if (!ring.push_wait(std::span<const float>(mono.data(), count), stop)) {
                return;
            }
            if (count < frames_per_block) {
                break;
            }
        }
        if (!stop.stop_requested()) {
            end_input(std::move(failure));
        }
    }

    std::filesystem::path path_;
    int sample_rate_;
    int block_size_;
    util::Clock& clock_;
};

}  // namespace

std::unique_ptr<AudioInput> make_file_input(const std::filesystem::path& path, int sample_rate,
                                            int block_size, util::Clock& clock) {
    return std::make_unique<FileInput>(path, sample_rate, block_size, clock);
}

}  // namespace nimbuswatch::audio
