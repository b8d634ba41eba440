#pragma once
// Audio inputs: the sound card (PortAudio), a WAV file, or raw PCM on
// standard input. Each one delivers mono float blocks of block_size frames
// into a BlockRing; the coordinator's fan-out thread takes them from there.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/block_ring.h"
#include "util/clock.h"

namespace nimbuswatch::audio {

// The input cannot be opened or read; what() says why.
class AudioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Status flags carried by a Block (BlockRing) for the block they came with.
inline constexpr std::uint32_t kInputOverflow = 1u;  // the input lost samples before this block
inline constexpr std::uint32_t kInputUnderflow = 2u;
// Readable text of a status value, such as "input overflow".
std::string status_text(std::uint32_t status);

class AudioInput {
  public:
    virtual ~AudioInput() = default;
    // Opens the input and starts delivering blocks to `ring`, which must stay
    // alive until stop() has returned. Throws AudioError.
    virtual void start(BlockRing& ring) = 0;
    // Stops delivering and closes the input. Safe to call more than once.
    virtual void stop() = 0;
    // True once a finite input (file, standard input) has delivered its last block.
    virtual bool finished() const = 0;
    // Once finished(): why the input ended before its end because it could
    // not be read any further; none for a normal end of input.
    virtual std::optional<std::string> failure() const { return std::nullopt; }
    // Whether stop() and start() again bring back an input that stopped
    // delivering (a sound card can be reopened; a pipe cannot).
    virtual bool reopenable() const { return false; }
    // What the input is, for messages: the sound card's name once it has
    // been opened ("pulse"), "standard input", "file alert.wav".
    virtual std::string name() const = 0;
    // Streams that stop() could not close within its limit and left to close
    // in the background (a device that no longer answers); 0 for inputs
    // without such streams.
    virtual int streams_left_behind() const { return 0; }
};

// PortAudio input stream: `device` index or the system default input; one
// channel, 32-bit float, block_size frames per callback. The callback only
// copies into the ring (a full ring drops the block and counts it). Once
// opened, a start() again opens the same device by its name when its index
// has moved (a USB receiver plugged in again, a restarted sound server).
std::unique_ptr<AudioInput> make_portaudio_input(std::optional<int> device, int sample_rate,
                                                 int block_size);
// A WAV (or any file libsndfile reads): first channel, must be at
// sample_rate; paced in real time on `clock`.
std::unique_ptr<AudioInput> make_file_input(const std::filesystem::path& path, int sample_rate,
                                            int block_size, util::Clock& clock);
// Raw signed 16-bit little-endian mono at sample_rate from standard input,
// taken as fast as it comes.
std::unique_ptr<AudioInput> make_stdin_input(int sample_rate, int block_size);
// The same for any readable file descriptor (a pipe, for instance); the
// caller keeps ownership of `fd`, which must stay open until stop().
std::unique_ptr<AudioInput> make_fd_input(int fd, int sample_rate, int block_size);

struct DeviceInfo {
    int index = 0;
    std::string name;
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_samplerate = 0.0;
};

struct DeviceList {
    std::vector<DeviceInfo> devices;  // in PortAudio's order
    int default_input = -1;           // -1: none
    int default_output = -1;
};

// Lists PortAudio's devices. Throws AudioError when PortAudio cannot start.
DeviceList list_devices();

}  // namespace nimbuswatch::audio
