#include "gui/alert_bar.h"

#include <QFont>
#include <QLabel>
#include <QVBoxLayout>

namespace nimbuswatch::gui {

AlertBar::AlertBar(QWidget* parent) : QFrame(parent), status_label_(new QLabel(this)) {
    setObjectName("alert_bar");
    setFixedHeight(50);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(status_label_);
    status_label_->setAlignment(Qt::AlignCenter);
    status_label_->setAutoFillBackground(true);
    QFont font("Helvetica", 14);
    font.setBold(true);
    status_label_->setFont(font);
    show_state(QColor("#2d2d2d"), QColor("white"), "IDLE");
    set_idle();
}

void AlertBar::show_state(const QColor& background, const QColor& foreground, const QString& text) {
    background_ = background;
    foreground_ = foreground;
    for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(status_label_)}) {
        QPalette palette = w->palette();
        palette.setColor(QPalette::Window, background);
        palette.setColor(QPalette::WindowText, foreground);
        w->setPalette(palette);
    }
    status_label_->setText(text);
}

QString AlertBar::text() const {
    return status_label_->text();
}

void AlertBar::set_idle() {
    show_state(QColor("#2d2d2d"), QColor("#888888"), QString::fromUtf8("● IDLE - Monitoring"));
}

void AlertBar::set_eas_recording(const QString& event_code) {
    show_state(QColor("#cc0000"), QColor("white"),
               QString::fromUtf8("● RECORDING - ") + event_code);
}

void AlertBar::set_tone_recording() {
    show_state(QColor("#cc8800"), QColor("white"), QString::fromUtf8("● RECORDING - 1050Hz TONE"));
}

void AlertBar::set_test_recording(const QString& event_code) {
    show_state(QColor("#00aa00"), QColor("white"), QString::fromUtf8("● TEST - ") + event_code);
}

void AlertBar::set_stopped() {
    show_state(QColor("#444444"), QColor("#666666"), QString::fromUtf8("● STOPPED"));
}

}  // namespace nimbuswatch::gui
