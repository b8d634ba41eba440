#pragma once
// The running program's own version.

#include <filesystem>
#include <string>

namespace nimbuswatch::update {

// Contents of "version.txt" in the program's data directory (a leading UTF-8
// byte-order mark dropped, blanks trimmed); "1.0.0" when it cannot be read.
std::string get_version();
std::string get_version(const std::filesystem::path& data_dir);

}  // namespace nimbuswatch::update
