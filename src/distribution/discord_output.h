#pragma once
// Console output of the Discord notifier: whole lines to standard output,
// safe from any thread; output failures are ignored (the windowed program
// may have no console).

#include <string>

namespace nimbuswatch::distribution {

void print_line(const std::string& line);

}  // namespace nimbuswatch::distribution
