#pragma once
// AudioRecorder: writes alert recordings as 16-bit PCM mono WAV files.
//
// write_audio runs on the audio thread; start_recording / stop_recording on
// the audio thread, the tone timer's thread or the thread that stops
// monitoring. One lock makes the three operations atomic with respect to
// each other. The file on disk is a complete WAV after every flush.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace nimbuswatch::recording {

class RecorderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class AudioRecorder {
  public:
    // Creates output_dir with its parents (throws RecorderError on failure).
    // The blocks are mono, and every file is written as one 16-bit channel.
    // The pre-buffer holds the last int(sample_rate * pre_buffer_seconds)
    // samples; 0 turns it off.
    AudioRecorder(int sample_rate = 22050, std::filesystem::path output_dir = "recordings",
                  double pre_buffer_seconds = 3.0);
    ~AudioRecorder();

    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Every block, whether or not a recording is open (it feeds the pre-roll).
    // Throws RecorderError when a flush to the file fails; the broken
    // recording is then closed and the recorder is idle again.
    void write_audio(std::span<const float> block);
    // Opens <output_dir>/<base_name>.wav, starting with the pre-roll.
    // Throws RecorderError when the file cannot be created.
    std::filesystem::path start_recording(const std::string& base_name);
    // Closes the open file and returns its path; none when nothing was open
    // (or when the recording had already failed).
    std::optional<std::filesystem::path> stop_recording();

    bool is_recording() const;
    // The file being written, or none.
    std::optional<std::filesystem::path> current_path() const;
    int sample_rate() const;
    const std::filesystem::path& output_dir() const;

    // Float sample to 16-bit: clipped to [-1, 1], x * 32767 truncated.
    static std::int16_t to_pcm16(float sample);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbuswatch::recording
