#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace nimbuswatch::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nwtest.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("NIMBUSWATCH_TEST_SOURCE_DIR")) {
        return dir;
    }
    return std::filesystem::current_path();
}

}  // namespace nimbuswatch::test
