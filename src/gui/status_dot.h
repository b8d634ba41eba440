#pragma once
// StatusDot: a 12 × 12 px indicator with a filled circle from (2, 2) to
// (10, 10), used for the status line and the Icecast indicator.
//
// Threads: GUI thread only.

#include <QColor>
#include <QWidget>

namespace nimbuswatch::gui {

class StatusDot : public QWidget {
    Q_OBJECT
  public:
    explicit StatusDot(const QColor& colour, QWidget* parent = nullptr);

    void set_colour(const QColor& colour);
    QColor colour() const { return colour_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor colour_;
};

}  // namespace nimbuswatch::gui
