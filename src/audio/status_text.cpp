#include <string>

#include "audio/audio_input.h"

namespace nimbuswatch::audio {

std::string status_text(std::uint32_t status) {
    std::string text;
    const auto add = [&text](const char* part) {
        if (!text.empty()) {
            text += ", ";
        }
        text += part;
    };
    if ((status & kInputOverflow) != 0) {
        add("input overflow");
    }
    if ((status & kInputUnderflow) != 0) {
        add("input underflow");
    }
    return text;
}

}  // namespace nimbuswatch::audio
