#pragma once
// Reading and replacing the settings file on disk, as plain bytes.

#include <cstddef>
#include <string>

namespace nimbuswatch::config {

// Largest settings file read; anything bigger is not a settings file.
inline constexpr size_t kMaxSettingsFileBytes = 1024 * 1024;
// Largest value one option may expand to, and all values read together: what
// could not be written back into a file of kMaxSettingsFileBytes is refused.
inline constexpr size_t kMaxValueBytes = kMaxSettingsFileBytes;
inline constexpr size_t kMaxRecordBytes = kMaxSettingsFileBytes;

// The whole content of the regular file at `path`. Throws ConfigError when it
// cannot be opened or read, is not a regular file or is larger than
// kMaxSettingsFileBytes.
std::string read_settings_file(const std::string& path);

// Replaces the file at `path` (or the file a symbolic link there points to)
// with `text`, readable and writable by its owner only. The text goes to a
// temporary file in the same directory that is synced and then renamed over
// the target, so a failure leaves the earlier file as it was. Throws
// ConfigError naming the path and the system's reason.
void write_settings_file(const std::string& path, const std::string& text);

}  // namespace nimbuswatch::config
