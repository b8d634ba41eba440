#include "monitor/error_throttle.h"

#include <fmt/format.h>

namespace nimbuswatch::monitor {

ErrorThrottle::ErrorThrottle(util::Clock& clock, std::chrono::milliseconds interval)
    : clock_(clock), interval_(interval) {}

std::string ErrorThrottle::line(const std::string& kind, Kind& entry, util::TimePoint now) {
    std::string text = fmt::format("{}: {}", kind, entry.last_message);
    if (entry.unsaid > 0) {
        text += fmt::format(" ({} more in the last {:.1f} s)", entry.unsaid,
                            util::Seconds(now - entry.told).count());
    }
    entry.unsaid = 0;
    entry.told = now;
    return text;
}

std::optional<std::string> ErrorThrottle::report(const std::string& kind,
                                                 const std::string& message) {
    const util::TimePoint now = clock_.now();
    auto [it, first] = kinds_.try_emplace(kind);
    Kind& entry = it->second;
    entry.last_message = message;
    if (first) {
        return line(kind, entry, now);
    }
    if (now - entry.told < interval_) {
        ++entry.unsaid;
        return std::nullopt;
    }
    // This failure is the one told; the count is of those held back.
    return line(kind, entry, now);
}

std::vector<std::string> ErrorThrottle::flush() {
    std::vector<std::string> lines;
    const util::TimePoint now = clock_.now();
    for (auto& [kind, entry] : kinds_) {
        if (entry.unsaid > 0 && now - entry.told >= interval_) {
            // The last one held back is told now, with the others counted.
            --entry.unsaid;
            lines.push_back(line(kind, entry, now));
        }
    }
    return lines;
}

std::vector<std::string> ErrorThrottle::flush_all() {
    std::vector<std::string> lines;
    const util::TimePoint now = clock_.now();
    for (auto& [kind, entry] : kinds_) {
        if (entry.unsaid > 0) {
            --entry.unsaid;
            lines.push_back(line(kind, entry, now));
        }
    }
    return lines;
}

}  // namespace nimbuswatch::monitor
