#include "routing/alert.h"

namespace nimbuswatch::routing {

std::optional<std::chrono::sys_seconds> purge_time_of(const detection::EASHeader& header) {
    if (!header.issue_datetime) {
        return std::nullopt;
    }
    return *header.issue_datetime + std::chrono::minutes(header.duration_minutes);
}

}  // namespace nimbuswatch::routing
