#include "gui/setting_conversions.h"

#include <QRegularExpression>
#include <cmath>
#include <limits>

namespace nimbuswatch::gui {

std::optional<int> parse_whole(const QString& text) {
    static const QRegularExpression pattern(R"(^\s*[+-]?\d+\s*$)");
    if (!pattern.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const long long value = text.trimmed().toLongLong(&ok);
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<double> parse_decimal(const QString& text) {
    static const QRegularExpression pattern(R"(^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$)");
    if (!pattern.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> parse_device_entry(const QString& text) {
    const int open = text.indexOf('[');
    if (open < 0) {
        return std::nullopt;
    }
    const int close = text.indexOf(']', open + 1);
    if (close < 0) {
        return std::nullopt;
    }
    return parse_whole(text.mid(open + 1, close - open - 1));
}

}  // namespace nimbuswatch::gui
