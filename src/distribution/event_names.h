#pragma once
// The readable names of SAME event codes, one table for every output (the
// alert log, the Discord post): the data file's entries (EASData.json, which
// adds codes such as SQW and corrects built-in names such as TOE) win over
// the built-in list. Any thread (the data file is read once, see
// discord_data.h).

#include <optional>
#include <string>

namespace nimbuswatch::distribution {

// The name of `code`, or none for a code neither table knows. Throws
// std::runtime_error when the data file's entry for it is not a list that
// begins with the name.
std::optional<std::string> event_name_of(const std::string& code);

// The built-in list alone (none for a code it does not hold).
std::optional<std::string> built_in_event_name(const std::string& code);

}  // namespace nimbuswatch::distribution
