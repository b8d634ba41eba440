// Settings text -> load -> save -> load: the second record must equal the
// first, or the save must refuse with ConfigError. Any other exception, a
// sanitizer report or a mismatch is a finding.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"

namespace {

using nimbuswatch::config::Config;
using nimbuswatch::config::ConfigError;

struct Scratch {
    Scratch() {
        ::unsetenv("NIMBUSWATCH_DEBUG");
        // Saving syncs the file; in memory that costs nothing.
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "nwfuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = pattern;
        first = (dir / "first.ini").string();
        second = (dir / "second.ini").string();
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::string first;
    std::string second;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    {
        std::ofstream out(scratch.first, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Config loaded;
    try {
        loaded = nimbuswatch::config::load_config(scratch.first);
    } catch (const ConfigError&) {
        return 0;
    }
    try {
        nimbuswatch::config::save_config(loaded, scratch.second);
    } catch (const ConfigError&) {
        return 0;  // refused: nothing written that would read back changed
    }
    Config reread = nimbuswatch::config::load_config(scratch.second);
    // The debug fields are read only, never written.
    reread.debug_mode = loaded.debug_mode;
    reread.debug_ffmpeg = loaded.debug_ffmpeg;
    reread.debug_eas = loaded.debug_eas;
    reread.debug_log_file = loaded.debug_log_file;
    if (!(reread == loaded)) {
        std::fprintf(stderr, "saved settings read back differently\n");
        std::abort();
    }
    return 0;
}
