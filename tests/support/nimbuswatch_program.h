#pragma once
// Running the real nimbuswatch program in tests: where it is, a private
// working directory with its own settings file, and its program log.

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace nimbuswatch::test {

// The nimbuswatch program built beside the test programs.
inline std::filesystem::path nimbuswatch_binary() {
    return util::program_dir() / "nimbuswatch";
}

// Options for running nimbuswatch with `args` in the private directory
// `dir`: it reaches no sound server of the machine's user, opens no window
// (no display) and leaves nothing in the real home directory.
inline ChildOptions program_options(const std::filesystem::path& dir,
                                    std::vector<std::string> args) {
    ChildOptions options;
    options.args = std::move(args);
    options.cwd = dir;
    options.env = {{"HOME", dir.string()},
                   {"XDG_RUNTIME_DIR", dir.string()},
                   {"PULSE_SERVER", "unix:" + (dir / "no-such-socket").string()},
                   alsa_pulse_only_env(dir)};
    options.unset_env = {"NIMBUSWATCH_DEBUG", "PULSE_SOURCE", "DISPLAY", "WAYLAND_DISPLAY",
                         "QT_QPA_PLATFORM"};
    return options;
}

// Every daily program log in `output_dir`/logs, concatenated.
inline std::string program_log(const std::filesystem::path& output_dir) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(output_dir / "logs", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("nimbuswatch_") && name.ends_with(".log")) {
            text += read_file(entry.path());
        }
    }
    return text;
}

// Files in `dir` (not recursive) whose name starts with `prefix` and ends with `suffix`.
inline std::vector<std::filesystem::path> files_named(const std::filesystem::path& dir,
                                                      const std::string& prefix,
                                                      const std::string& suffix) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.starts_with(prefix) && name.ends_with(suffix)) {
            out.push_back(entry.path());
        }
    }
    return out;
}

}  // namespace nimbuswatch::test
