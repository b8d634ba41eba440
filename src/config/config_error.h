#pragma once
// The one failure type of the settings subsystem, shared by the settings
// record, the INI reader and the file reader/writer (which know nothing of
// each other's types).

#include <stdexcept>

namespace nimbuswatch::config {

// A settings file that cannot be read, breaks the INI dialect, or holds a
// value of the wrong type. what() names the offending line or value.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace nimbuswatch::config
