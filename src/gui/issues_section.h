#pragma once
// IssuesSection: the "Issues & Errors" section: the issues pane and "Clear
// Issues". A new issue opens the section when it is collapsed.
//
// Threads: GUI thread only; other threads reach it through the window link.

#include <QString>
#include <functional>
#include <string>

#include "gui/collapsible_frame.h"

namespace nimbuswatch::gui {

class TextPane;

class IssuesSection : public CollapsibleFrame {
    Q_OBJECT
  public:
    static constexpr int kMaxLines = 1000;

    // `log` writes a line to the activity log ("Issues log cleared").
    IssuesSection(QWidget* parent, std::function<void(const std::string&)> log);

    // "[time] {category}: {message}".
    void add_issue(const QString& category, const QString& message);
    void clear();

    TextPane* pane = nullptr;

  private:
    std::function<void(const std::string&)> log_;
};

}  // namespace nimbuswatch::gui
