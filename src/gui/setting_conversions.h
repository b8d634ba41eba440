#pragma once
// Conversions of the settings dialog's control texts.
//
// Threads: pure functions, any thread.

#include <QString>
#include <optional>

namespace nimbuswatch::gui {

// Decimal digits with an optional sign, blanks around allowed; no decimal
// point. Empty when the text is no whole number or does not fit an int.
std::optional<int> parse_whole(const QString& text);
// A decimal number, optionally with a decimal exponent, blanks around
// allowed. Empty for anything else (also for inf and nan).
std::optional<double> parse_decimal(const QString& text);
// The device number of a device box entry: the number between the first
// "[" and the "]" after it ("[3] Speakers" -> 3). Empty for "Default" and
// any text without "[".
std::optional<int> parse_device_entry(const QString& text);

}  // namespace nimbuswatch::gui
