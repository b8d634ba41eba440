#pragma once
// The input level meter: the smoothing and peak-hold arithmetic
// (LevelMeter, plain C++) and the painted bar (LevelBar).
//
// Threads: GUI thread only; the monitor posts each block's level.

#include <QColor>
#include <QWidget>
#include <string>

namespace nimbuswatch::gui {

// Readings are floored here: a silent input would otherwise run away to
// thousands of decibels below zero.
inline constexpr double kLevelFloorDb = -100.0;
inline constexpr double kLevelReference = 0.6;

// 20·log10(value / 0.6), at least -100 dB (and -100 dB for 0 or less).
double level_to_db(double value);
// (dB + 40) / 40 · 100, clamped to 0…150.
double db_to_percent(double db);
// A reading as the value labels show it: "-21.4 dB".
std::string format_db(double db);
// The bar colour for a percent of scale.
QColor level_colour(double percent);

class LevelMeter {
  public:
    struct Reading {
        double level_db;
        double peak_db;
        double level_percent;
        double peak_percent;
        bool redraw;  // a percent moved by 0.5 or more since the last drawing
    };

    Reading update(double level);
    void reset_peak() { peak_level_ = 0.0; }

    double smoothed_level() const { return smoothed_level_; }
    double peak_level() const { return peak_level_; }

  private:
    double smoothed_level_ = 0.0;
    double peak_level_ = 0.0;
    double last_percent_ = 0.0;
    double last_peak_percent_ = 0.0;
};

// One level bar: background #222222, a 1 px #444444 border, the bar from
// (2, 2) to percent/150 of the width, and scale marks at -30, -20, -10 and
// 0 dB.
class LevelBar : public QWidget {
    Q_OBJECT
  public:
    explicit LevelBar(QWidget* parent = nullptr);

    void draw(double percent);
    double percent() const { return percent_; }
    // Where the bar ends for the current width (as drawn).
    double bar_end() const;
    QColor bar_colour() const { return level_colour(percent_); }
    // How often draw() was called (each call is one redraw of the bar).
    int draw_count() const { return draw_count_; }

    QSize sizeHint() const override { return {300, 20}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double percent_ = 0.0;
    int draw_count_ = 0;
};

// The value next to a bar ("-21.4 dB"). Painted by itself: a label would
// ask the whole section area for a new layout on every change, some twenty
// times a second.
class ReadingLabel : public QWidget {
    Q_OBJECT
  public:
    explicit ReadingLabel(const QString& text, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return text_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

}  // namespace nimbuswatch::gui
