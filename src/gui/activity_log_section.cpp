#include "gui/activity_log_section.h"

#include <QVBoxLayout>

#include "gui/text_pane.h"

namespace nimbuswatch::gui {

ActivityLogSection::ActivityLogSection(QWidget* parent)
    : CollapsibleFrame(parent, "Activity Log", true) {
    auto* layout = new QVBoxLayout(content());
    layout->setContentsMargins(0, 0, 0, 0);
    pane = new TextPane(content(), 8, 50, kMaxLines);
    pane->setMinimumHeight(pane->height_for_lines(8));
    pane->setMaximumHeight(QWIDGETSIZE_MAX);
    pane->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(pane, 1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
}

}  // namespace nimbuswatch::gui
