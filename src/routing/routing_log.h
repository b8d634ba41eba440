#pragma once
// How the routing classes report: one line at a level; the coordinator
// writes it to the program log. Called on the caller's thread.

#include <functional>
#include <string>

namespace nimbuswatch::routing {

enum class LogLevel { info, warning, error };

using RoutingLog = std::function<void(LogLevel level, const std::string& line)>;

}  // namespace nimbuswatch::routing
