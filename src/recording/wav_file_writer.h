#pragma once
// WavFileWriter: one 16-bit PCM mono WAV file being written.
//
// The 44-byte header goes out when the file is created, and its RIFF and
// data sizes are rewritten after every append, so the file on disk is a
// complete WAV holding everything appended so far, whenever the process
// stops. The sizes never claim more than was really written: after a failed
// write they cover the whole samples that reached the file. Not thread-safe;
// AudioRecorder serialises access.

#include <cstdint>
#include <filesystem>
#include <span>

namespace nimbuswatch::recording {

class WavFileWriter {
  public:
    static constexpr std::uint32_t kHeaderBytes = 44;
    // Largest data chunk a WAV file can describe (its RIFF size is 32 bits).
    static constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderBytes - 8);

    // Creates (or replaces) the file and writes the header of an empty
    // recording. Throws RecorderError when it cannot; nothing is left behind
    // then.
    WavFileWriter(std::filesystem::path path, int sample_rate);
    // Closes the file if still open, ignoring errors.
    ~WavFileWriter();

    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    // Appends samples (one write) and brings the header's sizes up to date.
    // Throws RecorderError on a write failure or when the file would pass the
    // WAV size limit; the header then describes what was really written.
    void append(std::span<const std::int16_t> samples);
    // Closes the file; throws RecorderError when the system reports an error.
    void close();

    std::uint64_t data_bytes() const { return data_bytes_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    void update_sizes();

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t data_bytes_ = 0;
};

}  // namespace nimbuswatch::recording
