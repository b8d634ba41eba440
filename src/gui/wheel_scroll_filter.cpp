#include "gui/wheel_scroll_filter.h"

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

bool WheelScrollFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel || !area_) {
        return false;
    }
    auto* wheel = static_cast<QWheelEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget != nullptr && main_window_ && widget->window() == main_window_) {
        // Consumed, so it does not travel on to the parents (and scrolls once).
        scroll_by_delta(wheel->angleDelta().y());
        return true;
    }
    // Elsewhere (a dialog) the widget keeps the event; one that it ignores
    // travels on to its parents and passes here again: it scrolls once.
    const bool repeat = (event == last_event_ && wheel->timestamp() == last_timestamp_);
    last_event_ = event;
    last_timestamp_ = wheel->timestamp();
    if (!repeat) {
        scroll_by_delta(wheel->angleDelta().y());
    }
    return false;
}

}  // namespace nimbuswatch::gui
