#include "util/paths.h"

#include <system_error>

namespace nimbuswatch::util {

std::filesystem::path program_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        return std::filesystem::current_path(ec);
    }
    return exe.parent_path();
}

}  // namespace nimbuswatch::util
