#pragma once
// Console printing that ignores output failures: the program may run with
// no console, a closed standard output or a reader that went away.

#include <cstdio>
#include <string_view>

namespace nimbuswatch::app {

// Writes `text` and flushes; every failure is ignored.
void console_print(std::FILE* stream, std::string_view text) noexcept;

}  // namespace nimbuswatch::app
