#pragma once
// Readable names of SAME originator and event codes, as the alert logs write
// them ("Unknown Originator" / "Unknown Event" for codes not listed). Event
// names come from the one table the Discord post uses too
// (distribution/event_names.h).

#include <string>
#include <string_view>

namespace nimbuswatch::monitor {

std::string originator_name(std::string_view code);
std::string event_name(std::string_view code);

}  // namespace nimbuswatch::monitor
