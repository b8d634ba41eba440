#pragma once
// Local-time text for file names, log lines and alert files.

#include <ctime>
#include <string>

#include "util/clock.h"

namespace nimbuswatch::monitor {

std::tm to_local_tm(util::TimePoint when);
// strftime of the local time of `when`, e.g. "%Y%m%d_%H%M%S".
std::string format_local(util::TimePoint when, const char* strftime_format);

}  // namespace nimbuswatch::monitor
