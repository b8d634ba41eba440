#include "monitor/local_time.h"

#include <array>
#include <chrono>

namespace nimbuswatch::monitor {

std::tm to_local_tm(util::TimePoint when) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return tm;
}

std::string format_local(util::TimePoint when, const char* strftime_format) {
    const std::tm tm = to_local_tm(when);
    std::array<char, 128> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), strftime_format, &tm);
    return std::string(buf.data(), n);
}

}  // namespace nimbuswatch::monitor
