#include "recording/audio_recorder.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "recording/wav_file_writer.h"

namespace nimbuswatch::recording {

namespace {

// Longest pre-roll accepted: a longer one would only tie up memory.
constexpr double kMaxPreBufferSeconds = 3600.0;

bool valid_base_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

// The recorder's state. `lock` guards everything below it; `convert_lock`
// only keeps two writers from sharing the conversion buffer, so the float to
// 16-bit conversion runs outside `lock`.
struct AudioRecorder::Impl {
    int sample_rate;
    std::filesystem::path output_dir;
    double pre_buffer_seconds;

    std::mutex convert_lock;
    std::vector<std::int16_t> converted;

    mutable std::mutex lock;
    // Ring of the most recent samples; pre_start is the oldest.
    std::vector<std::int16_t> pre_buffer;
    std::size_t pre_start = 0;
    std::size_t pre_count = 0;
    std::unique_ptr<WavFileWriter> current_file;
    std::filesystem::path current_filepath;
    std::string current_filename;
    std::vector<std::int16_t> write_buffer;
    std::size_t write_buffer_size;

    void push_pre_buffer(std::span<const std::int16_t> samples) {
        const std::size_t capacity = pre_buffer.size();
        if (capacity == 0) {
            return;
        }
        if (samples.size() >= capacity) {
            samples = samples.last(capacity);
            std::copy(samples.begin(), samples.end(), pre_buffer.begin());
            pre_start = 0;
            pre_count = capacity;
            return;
        }
        std::size_t end = (pre_start + pre_count) % capacity;
        const std::size_t first = std::min(samples.size(), capacity - end);
        std::copy_n(samples.begin(), first, pre_buffer.begin() + static_cast<std::ptrdiff_t>(end));
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(),
                  pre_buffer.begin());
        const std::size_t total = pre_count + samples.size();
        if (total > capacity) {
            pre_start = (pre_start + total - capacity) % capacity;
            pre_count = capacity;
        } else {
            pre_count = total;
        }
    }

    void clear_pre_buffer() {
        pre_start = 0;
        pre_count = 0;
    }

    // Oldest first, in at most two pieces.
    void write_pre_buffer(WavFileWriter& file) {
        const std::size_t capacity = pre_buffer.size();
        const std::size_t first = std::min(pre_count, capacity - pre_start);
        if (first > 0) {
            file.append(std::span(pre_buffer).subspan(pre_start, first));
        }
        if (pre_count > first) {
            file.append(std::span(pre_buffer).first(pre_count - first));
        }
    }

    // Drops the open recording after a failure; the file keeps what reached it.
    void abandon_recording() noexcept {
        try {
            current_file->close();
        } catch (const RecorderError&) {
        }
        current_file.reset();
        current_filepath.clear();
        current_filename.clear();
        write_buffer.clear();
    }

    void flush() {
        if (write_buffer.empty() || !current_file) {
            return;
        }
        try {
            current_file->append(write_buffer);
        } catch (const RecorderError&) {
            abandon_recording();
            throw;
        }
        write_buffer.clear();
    }

    std::filesystem::path close_recording() {
        flush();
        auto path = std::move(current_filepath);
        auto file = std::move(current_file);
        current_filepath.clear();
        current_filename.clear();
        file->close();
        return path;
    }
};

AudioRecorder::AudioRecorder(int sample_rate, std::filesystem::path output_dir,
                             double pre_buffer_seconds)
    : impl_(std::make_unique<Impl>()) {
    if (sample_rate <= 0) {
        throw RecorderError(fmt::format("Invalid sample rate for recordings: {}", sample_rate));
    }
    if (!(pre_buffer_seconds > 0.0)) {
        pre_buffer_seconds = 0.0;
    }
    if (pre_buffer_seconds > kMaxPreBufferSeconds) {
        throw RecorderError(fmt::format("Pre-buffer of {} s is too long (at most {} s)",
                                        pre_buffer_seconds, kMaxPreBufferSeconds));
    }
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec || !std::filesystem::is_directory(output_dir)) {
        throw RecorderError(
            fmt::format("Cannot create output directory \"{}\": {}", output_dir.string(),
                        ec ? ec.message() : std::string("it exists and is not a directory")));
    }
    auto& d = *impl_;
    d.sample_rate = sample_rate;
    d.output_dir = std::move(output_dir);
    d.pre_buffer_seconds = pre_buffer_seconds;
    d.pre_buffer.assign(static_cast<std::size_t>(sample_rate * pre_buffer_seconds), 0);
    d.write_buffer_size = static_cast<std::size_t>(sample_rate);
    d.write_buffer.reserve(d.write_buffer_size + 8192);
    d.converted.reserve(8192);
}

AudioRecorder::~AudioRecorder() {
    std::lock_guard guard(impl_->lock);
    if (impl_->current_file) {
        try {
            impl_->close_recording();
        } catch (const RecorderError&) {
            // The file keeps what was written; there is nobody left to tell.
        }
    }
}

std::int16_t AudioRecorder::to_pcm16(float sample) {
    if (std::isnan(sample)) {
        return 0;
    }
    const float clipped = std::clamp(sample, -1.0f, 1.0f);
    return static_cast<std::int16_t>(clipped * 32767.0f);
}

void AudioRecorder::write_audio(std::span<const float> block) {
    auto& d = *impl_;
    std::lock_guard convert_guard(d.convert_lock);
    d.converted.resize(block.size());
    std::transform(block.begin(), block.end(), d.converted.begin(), &AudioRecorder::to_pcm16);

    std::lock_guard guard(d.lock);
    d.push_pre_buffer(d.converted);
    if (d.current_file) {
        d.write_buffer.insert(d.write_buffer.end(), d.converted.begin(), d.converted.end());
        if (d.write_buffer.size() >= d.write_buffer_size) {
            d.flush();
        }
    }
}

std::filesystem::path AudioRecorder::start_recording(const std::string& base_name) {
    auto& d = *impl_;
    std::lock_guard guard(d.lock);
    if (d.current_file) {
        try {
            d.close_recording();
        } catch (const RecorderError&) {
            // The old file keeps what reached it and was never reported as
            // saved; the new alert matters more than its last second.
            d.current_file.reset();
        }
    }
    if (!valid_base_name(base_name)) {
        throw RecorderError(fmt::format("Invalid recording name \"{}\"", base_name));
    }
    auto path = d.output_dir / (base_name + ".wav");
    auto file = std::make_unique<WavFileWriter>(path, d.sample_rate);
    try {
        d.write_pre_buffer(*file);
    } catch (const RecorderError&) {
        try {
            file->close();
        } catch (const RecorderError&) {
        }
        throw;
    }
    d.clear_pre_buffer();
    d.write_buffer.clear();
    d.current_file = std::move(file);
    d.current_filename = base_name;
    d.current_filepath = path;
    return path;
}

std::optional<std::filesystem::path> AudioRecorder::stop_recording() {
    auto& d = *impl_;
    std::lock_guard guard(d.lock);
    if (!d.current_file) {
        return std::nullopt;
    }
    return d.close_recording();
}

bool AudioRecorder::is_recording() const {
    std::lock_guard guard(impl_->lock);
    return impl_->current_file != nullptr;
}

std::optional<std::filesystem::path> AudioRecorder::current_path() const {
    std::lock_guard guard(impl_->lock);
    if (impl_->current_file == nullptr) {
        return std::nullopt;
    }
    return impl_->current_filepath;
}

int AudioRecorder::sample_rate() const {
    return impl_->sample_rate;
}

const std::filesystem::path& AudioRecorder::output_dir() const {
    return impl_->output_dir;
}

}  // namespace nimbuswatch::recording
