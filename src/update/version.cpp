#include "update/version.h"

#include <fstream>
#include <sstream>

#include "util/paths.h"
#include "util/text.h"

namespace nimbuswatch::update {

namespace {
constexpr const char* kBuiltInVersion = "1.0.0";
}

std::string get_version(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "version.txt", std::ios::binary);
    if (!in) {
        return kBuiltInVersion;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return kBuiltInVersion;
    }
    std::string content = text.str();
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) {
        content.erase(0, 3);
    }
    return util::trim(content);
}

std::string get_version() {
    return get_version(util::program_dir());
}

}  // namespace nimbuswatch::update
