#include "recording/wav_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "recording/audio_recorder.h"

namespace nimbuswatch::recording {

static_assert(std::endian::native == std::endian::little,
              "samples are written in memory order, which must be little-endian");

namespace {

void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
}

std::array<std::uint8_t, WavFileWriter::kHeaderBytes> make_header(int sample_rate) {
    std::array<std::uint8_t, WavFileWriter::kHeaderBytes> h{};
    std::memcpy(h.data(), "RIFF", 4);
    put_u32(h.data() + 4, WavFileWriter::kHeaderBytes - 8);
    std::memcpy(h.data() + 8, "WAVE", 4);
    std::memcpy(h.data() + 12, "fmt ", 4);
    put_u32(h.data() + 16, 16);  // fmt chunk size
    put_u16(h.data() + 20, 1);   // PCM
    put_u16(h.data() + 22, 1);   // channels
    put_u32(h.data() + 24, static_cast<std::uint32_t>(sample_rate));
    put_u32(h.data() + 28, static_cast<std::uint32_t>(sample_rate) * 2);  // byte rate
    put_u16(h.data() + 32, 2);                                            // block align
    put_u16(h.data() + 34, 16);                                           // bits per sample
    std::memcpy(h.data() + 36, "data", 4);
    put_u32(h.data() + 40, 0);
    return h;
}

// Writes all bytes unless the system refuses; returns the number written and
// leaves errno set when it is short.
std::size_t write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return done;
        }
        if (n == 0) {
            errno = EIO;
            return done;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

WavFileWriter::WavFileWriter(std::filesystem::path path, int sample_rate) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw RecorderError(fmt::format("Cannot create recording file \"{}\": {}", path_.string(),
                                        error_text(errno)));
    }
    const auto header = make_header(sample_rate);
    if (write_all(fd_, header.data(), header.size()) != header.size()) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
        throw RecorderError(fmt::format("Cannot write the header of recording file \"{}\": {}",
                                        path_.string(), error_text(error)));
    }
}

WavFileWriter::~WavFileWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void WavFileWriter::update_sizes() {
    std::uint8_t riff[4];
    std::uint8_t data[4];
    put_u32(riff, static_cast<std::uint32_t>(data_bytes_ + kHeaderBytes - 8));
    put_u32(data, static_cast<std::uint32_t>(data_bytes_));
    if (!pwrite_all(fd_, riff, 4, 4) || !pwrite_all(fd_, data, 4, 40)) {
        throw RecorderError(fmt::format("Cannot update the header of recording file \"{}\": {}",
                                        path_.string(), error_text(errno)));
    }
}

void WavFileWriter::append(std::span<const std::int16_t> samples) {
    if (fd_ < 0) {
        throw RecorderError(fmt::format("Recording file \"{}\" is closed", path_.string()));
    }
    std::size_t bytes = samples.size_bytes();
    const bool over_limit = data_bytes_ + bytes > kMaxDataBytes;
    if (over_limit) {
        bytes = static_cast<std::size_t>((kMaxDataBytes - data_bytes_) & ~std::uint64_t{1});
    }
    const std::size_t written = write_all(fd_, samples.data(), bytes);
    const int error = errno;
    if (written == bytes && !over_limit) {
        data_bytes_ += written;
        update_sizes();
        return;
    }

    // Keep whole samples only, so the data chunk stays a sequence of frames.
    const std::size_t kept = written & ~std::size_t{1};
    data_bytes_ += kept;
    if (kept != written) {
        (void)::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + data_bytes_));
    }
    update_sizes();
    if (written != bytes) {
        throw RecorderError(fmt::format("Writing recording file \"{}\" failed: {}", path_.string(),
                                        error_text(error)));
    }
    throw RecorderError(fmt::format("Recording file \"{}\" reached the WAV size limit of {} bytes",
                                    path_.string(), kMaxDataBytes + kHeaderBytes));
}

void WavFileWriter::close() {
    if (fd_ < 0) {
        return;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        throw RecorderError(fmt::format("Closing recording file \"{}\" failed: {}", path_.string(),
                                        error_text(errno)));
    }
}

}  // namespace nimbuswatch::recording
