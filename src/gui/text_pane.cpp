#include "gui/text_pane.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QScrollBar>
#include <algorithm>

namespace nimbuswatch::gui {

TextPane::TextPane(QWidget* parent, int lines, int chars, int max_lines) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setMaximumBlockCount(max_lines);
    const QFontMetrics fm(font());
    setMinimumWidth(std::min(fm.horizontalAdvance(QLatin1Char('0')) * chars, 300));
    setFixedHeight(height_for_lines(lines));
}

int TextPane::height_for_lines(int lines) const {
    return QFontMetrics(font()).lineSpacing() * lines + 2 * frameWidth() + 8;
}

void TextPane::add_line(const QString& text) {
    appendPlainText(
        QString("[%1] %2").arg(QDateTime::currentDateTime().toString("HH:mm:ss"), text));
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

}  // namespace nimbuswatch::gui
