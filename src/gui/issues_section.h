#pragma once
// IssuesSection: the "Issues & Errors" section: the standing issues (one
// line each, updated in place: "2 uploads waiting ..."), the issues pane and
// "Clear Issues", which clears the pane only. A new issue opens the section
// when it is collapsed.
//
// Threads: GUI thread only; other threads reach it through the window link.

#include <QLabel>
#include <QString>
#include <functional>
#include <map>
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
    // "{category}: {message}" for `key`, replacing its earlier line; an
    // empty message removes it.
    void set_standing_issue(const QString& key, const QString& category, const QString& message);
    void clear();

    TextPane* pane = nullptr;
    // The standing issues, one line each; hidden while there is none.
    QLabel* standing = nullptr;

  private:
    std::function<void(const std::string&)> log_;
    std::map<QString, QString> standing_lines_;
};

}  // namespace nimbuswatch::gui
