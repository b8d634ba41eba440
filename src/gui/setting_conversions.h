#pragma once
// Conversions of the settings dialog's control texts.
//
// Threads: pure functions, any thread.

#include <QString>
#include <optional>

namespace nimbuswatch::gui {

// The device number of a device box entry: the number between the first
// "[" and the "]" after it ("[3] Speakers" -> 3). Empty for "Default" and
// any text without "[".
std::optional<int> parse_device_entry(const QString& text);

}  // namespace nimbuswatch::gui
