#include "gui/level_meter.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nimbuswatch::gui {

double level_to_db(double value) {
    if (!(value > 0.0)) {
        return kLevelFloorDb;
    }
    return std::max(20.0 * std::log10(value / kLevelReference), kLevelFloorDb);
}

double db_to_percent(double db) {
    return std::clamp((db + 40.0) / 40.0 * 100.0, 0.0, 150.0);
}

std::string format_db(double db) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f dB", db);
    return buf;
}

QColor level_colour(double percent) {
    if (percent < 70.0) {
        return QColor("#00cc00");
    }
    if (percent < 85.0) {
        return QColor("#cccc00");
    }
    if (percent < 100.0) {
        return QColor("#cc6600");
    }
    return QColor("#cc0000");
}

LevelMeter::Reading LevelMeter::update(double level) {
    if (!std::isfinite(level)) {
        level = 0.0;
    }
    smoothed_level_ = 0.085 * level + 0.915 * smoothed_level_;
    // Keeps the smoothed level out of the subnormal range after long silence.
    if (smoothed_level_ < 1e-300) {
        smoothed_level_ = 0.0;
    }
    if (smoothed_level_ > peak_level_) {
        peak_level_ = smoothed_level_;
    }
    Reading r{};
    r.level_db = level_to_db(smoothed_level_);
    r.peak_db = level_to_db(peak_level_);
    r.level_percent = db_to_percent(r.level_db);
    r.peak_percent = db_to_percent(r.peak_db);
    r.redraw = std::abs(r.level_percent - last_percent_) >= 0.5 ||
               std::abs(r.peak_percent - last_peak_percent_) >= 0.5;
    if (r.redraw) {
        last_percent_ = r.level_percent;
        last_peak_percent_ = r.peak_percent;
    }
    return r;
}

LevelBar::LevelBar(QWidget* parent) : QWidget(parent) {
    setMinimumSize(20, 20);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LevelBar::draw(double percent) {
    percent_ = percent;
    ++draw_count_;
    update();
}

double LevelBar::bar_end() const {
    const double w = width() <= 1 ? 300.0 : width();
    return percent_ / 150.0 * w;
}

void LevelBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width() <= 1 ? 300 : width();
    const int h = height() <= 1 ? 20 : height();
    p.fillRect(rect(), QColor("#222222"));
    const double end = bar_end();
    if (end > 2.0) {
        const QColor colour = bar_colour();
        p.fillRect(QRectF(2.0, 2.0, end - 2.0, h - 4.0), colour);
    }
    p.setPen(QColor("#444444"));
    for (const int mark : {25, 50, 75, 100}) {
        const double x = mark / 150.0 * w;
        p.drawLine(QPointF(x, 0), QPointF(x, h));
    }
    p.drawRect(0, 0, w - 1, h - 1);
}

ReadingLabel::ReadingLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ReadingLabel::setText(const QString& text) {
    if (text != text_) {
        text_ = text;
        update();
    }
}

QSize ReadingLabel::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(QLatin1Char('0')) * 8 + 16, fm.height() + 4};
}

void ReadingLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect().adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text_);
}

}  // namespace nimbuswatch::gui
