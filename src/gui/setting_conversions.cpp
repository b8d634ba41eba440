#include "gui/setting_conversions.h"

#include "config/setting_fields.h"

namespace nimbuswatch::gui {

std::optional<int> parse_device_entry(const QString& text) {
    const int open = text.indexOf('[');
    if (open < 0) {
        return std::nullopt;
    }
    const int close = text.indexOf(']', open + 1);
    if (close < 0) {
        return std::nullopt;
    }
    return config::parse_int(text.mid(open + 1, close - open - 1).toStdString());
}

}  // namespace nimbuswatch::gui
