#include "gui/wheel_scroll_filter.h"

#include <QAbstractScrollArea>

#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>

namespace nimbuswatch::gui {

WheelScrollFilter::WheelScrollFilter(QScrollArea* area, QWidget* main_window, QObject* parent)
    : QObject(parent), area_(area), main_window_(main_window) {}

void WheelScrollFilter::scroll_by_delta(int delta) {
    if (!area_) {
        return;
    }
    const int units = -delta / 120;  // integer division truncates toward zero
    if (units == 0) {
        return;
    }
    QScrollBar* bar = area_->verticalScrollBar();
    const int unit = std::max(1, area_->viewport()->height() / 10);
    bar->setValue(bar->value() + units * unit);
}

namespace {

// True when a pane between `widget` and the section area can scroll the way
// the wheel turns (delta > 0: up).
bool pane_takes_wheel(QWidget* widget, const QScrollArea* area, int delta) {
    for (QWidget* w = widget; w != nullptr && w != area; w = w->parentWidget()) {
        const auto* pane = qobject_cast<QAbstractScrollArea*>(w);
        if (pane == nullptr) {
            continue;
        }
        const QScrollBar* bar = pane->verticalScrollBar();
        if (delta > 0 ? bar->value() > bar->minimum() : bar->value() < bar->maximum()) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool WheelScrollFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel || !area_ || !main_window_) {
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || widget->window() != main_window_) {
        return false;
    }
    const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
    if (delta == 0 || pane_takes_wheel(widget, area_, delta)) {
        return false;
    }
    // Consumed, so it does not travel on to the parents (and scrolls once).
    scroll_by_delta(delta);
    return true;
}

}  // namespace nimbuswatch::gui
