#pragma once
// Readable names of SAME originator and event codes, as the alert logs write
// them ("Unknown Originator" / "Unknown Event" for codes not listed).

#include <string>
#include <string_view>

namespace nimbuswatch::monitor {

std::string originator_name(std::string_view code);
std::string event_name(std::string_view code);
// Number of event codes with a name (the table has 55 rows).
std::size_t event_name_count();

}  // namespace nimbuswatch::monitor
