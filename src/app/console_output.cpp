#include "app/console_output.h"

namespace nimbuswatch::app {

void console_print(std::FILE* stream, std::string_view text) noexcept {
    if (stream == nullptr) {
        return;
    }
    if (!text.empty()) {
        static_cast<void>(std::fwrite(text.data(), 1, text.size(), stream));
    }
    static_cast<void>(std::fflush(stream));
    std::clearerr(stream);
}

}  // namespace nimbuswatch::app
