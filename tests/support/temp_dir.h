#pragma once
// A fresh temporary directory, removed with everything in it at scope exit.

#include <filesystem>
#include <string>

namespace nimbuswatch::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Whole file as text ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// The project's source tree (for test data and scripts).
std::filesystem::path source_dir();

}  // namespace nimbuswatch::test
