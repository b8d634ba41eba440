// FdInput: raw signed 16-bit little-endian mono PCM read from a file
// descriptor (standard input for `--input -`), taken as fast as it comes.
//
// Threads: start/stop on the coordinator's thread; one reader thread polls
// the descriptor (so that stop() never hangs on a silent pipe), cuts the
// stream into blocks of block_size frames and pushes them into the ring.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_input.h"
#include "audio/reader_thread_input.h"

namespace nimbuswatch::audio {

namespace {

class FdInput final : public ReaderThreadInput {
  public:
    FdInput(int fd, int sample_rate, int block_size, std::string name)
        : fd_(fd), sample_rate_(sample_rate), block_size_(block_size), name_(std::move(name)) {}

    ~FdInput() override { stop(); }

    std::string name() const override { return name_; }

    void start(BlockRing& ring) override {
        prepare();
        if (sample_rate_ <= 0 || block_size_ <= 0) {
            throw AudioError(fmt::format("Invalid audio input format: {} Hz, {} frames per block",
                                         sample_rate_, block_size_));
        }
        if (fcntl(fd_, F_GETFD) == -1) {
            throw AudioError(
                fmt::format("Cannot read raw audio from standard input: {}", std::strerror(errno)));
        }
        launch([this, &ring](std::stop_token stop) { read_loop(ring, stop); });
    }

  private:
    void read_loop(BlockRing& ring, std::stop_token stop) {
        const auto frames_per_block = static_cast<std::size_t>(block_size_);
        std::vector<float> block(frames_per_block);
        std::size_t filled = 0;
        unsigned char bytes[8192];
        std::size_t pending = 0;  // 0 or 1: a low byte still waiting for its high byte
        unsigned char low = 0;
        std::string failure;  // why reading ended early, if it did

        while (!stop.stop_requested()) {
            pollfd pfd{fd_, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, 100);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failure = fmt::format("Cannot read raw audio: {}", std::strerror(errno));
                break;
            }
            if (ready == 0) {
                continue;
            }
            const ssize_t got = ::read(fd_, bytes, sizeof bytes);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                failure = fmt::format("Cannot read raw audio: {}", std::strerror(errno));
                break;
            }
            if (got == 0) {
                break;
            }
            for (ssize_t i = 0; i < got; ++i) {
                if (pending == 0) {
                    low = bytes[i];
                    pending = 1;
                    continue;
                }
                pending = 0;
                const auto value = static_cast<std::int16_t>(
                    static_cast<std::uint16_t>(low) | static_cast<std::uint16_t>(bytes[i] << 8));
                block[filled++] = static_cast<float>(value) / 32768.0f;
                if (filled == frames_per_block) {
                    if (!ring.push_wait(std::span<const float>(block.data(), filled), stop)) {
                        return;
                    }
                    filled = 0;
                }
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        if (filled > 0 && !ring.push_wait(std::span<const float>(block.data(), filled), stop)) {
            return;
        }
        end_input(std::move(failure));
    }

    int fd_;
    int sample_rate_;
    int block_size_;
    std::string name_;
};

}  // namespace

std::unique_ptr<AudioInput> make_fd_input(int fd, int sample_rate, int block_size) {
    return std::make_unique<FdInput>(
        fd, sample_rate, block_size,
        fd == STDIN_FILENO ? "standard input" : fmt::format("descriptor {}", fd));
}

std::unique_ptr<AudioInput> make_stdin_input(int sample_rate, int block_size) {
    return make_fd_input(STDIN_FILENO, sample_rate, block_size);
}

}  // namespace nimbuswatch::audio
