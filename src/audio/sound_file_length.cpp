#include "audio/sound_file_length.h"

#include <sndfile.h>

namespace nimbuswatch::audio {

std::optional<double> sound_file_seconds(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return std::nullopt;
    }
    sf_close(file);
    if (info.samplerate <= 0 || info.frames < 0) {
        return std::nullopt;
    }
    return static_cast<double>(info.frames) / info.samplerate;
}

}  // namespace nimbuswatch::audio
