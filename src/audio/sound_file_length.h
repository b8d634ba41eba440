#pragma once
// The length of a sound file, from its header (libsndfile).
//
// Threads: a pure function over the file system; any thread.

#include <filesystem>
#include <optional>

namespace nimbuswatch::audio {

// Seconds of audio in the file; none when it cannot be read as sound.
std::optional<double> sound_file_seconds(const std::filesystem::path& path);

}  // namespace nimbuswatch::audio
