#pragma once
// TextPane: a read-only, word-wrapping text pane with a vertical scroll bar
// that keeps at most a given number of lines and adds each line with the
// local time ("[14:03:07] ...") at its end, scrolled into view.
//
// Threads: GUI thread only.

#include <QPlainTextEdit>

namespace nimbuswatch::gui {

class TextPane : public QPlainTextEdit {
    Q_OBJECT
  public:
    // `lines` and `chars`: the size it asks for; `max_lines`: the lines it keeps.
    TextPane(QWidget* parent, int lines, int chars, int max_lines);

    void add_line(const QString& text);
    // Its height for `lines` lines of text.
    int height_for_lines(int lines) const;
};

}  // namespace nimbuswatch::gui
