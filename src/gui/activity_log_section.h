#pragma once
// ActivityLogSection: the "Activity Log" section. Its pane takes the height
// the section area has to spare (at least eight lines).
//
// Threads: GUI thread only; other threads reach it through the window link.

#include "gui/collapsible_frame.h"

namespace nimbuswatch::gui {

class TextPane;

class ActivityLogSection : public CollapsibleFrame {
    Q_OBJECT
  public:
    static constexpr int kMaxLines = 10000;

    explicit ActivityLogSection(QWidget* parent);

    TextPane* pane = nullptr;
};

}  // namespace nimbuswatch::gui
