#pragma once
// Small helpers the window's widgets share: text conversion, widths in
// characters, the window's fonts.
//
// Threads: GUI thread only (fonts and metrics).

#include <QFont>
#include <QFontMetrics>
#include <QString>
#include <QWidget>
#include <string>

namespace nimbuswatch::gui {

inline QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Width of `chars` average characters of the widget's font, plus its padding.
inline int char_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 16;
}

inline QFont segoe(int points, bool bold = false) {
    QFont f("Segoe UI", points);
    f.setBold(bold);
    return f;
}

}  // namespace nimbuswatch::gui
