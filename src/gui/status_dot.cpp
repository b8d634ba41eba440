#include "gui/status_dot.h"

#include <QPainter>

namespace nimbuswatch::gui {

StatusDot::StatusDot(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setFixedSize(12, 12);
}

void StatusDot::set_colour(const QColor& colour) {
    colour_ = colour;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
    p.drawEllipse(QRectF(2, 2, 8, 8));
}

}  // namespace nimbuswatch::gui
