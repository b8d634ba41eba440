#pragma once
// WheelScrollFilter: an application-wide event filter that makes the mouse
// wheel over any widget scroll the main window's section area by
// -delta/120 units (truncated toward zero; one unit is a tenth of the
// visible height). Wheel events over the main window are consumed, so the
// area scrolls once per notch whichever widget is under the pointer.
//
// Threads: GUI thread only.

#include <QObject>
#include <QPointer>

class QScrollArea;
class QWidget;

namespace nimbuswatch::gui {

class WheelScrollFilter : public QObject {
    Q_OBJECT
  public:
    WheelScrollFilter(QScrollArea* area, QWidget* main_window, QObject* parent = nullptr);

    // Scrolls the area by the units one wheel event of `delta` gives.
    void scroll_by_delta(int delta);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QScrollArea> area_;
    QPointer<QWidget> main_window_;
    const QEvent* last_event_ = nullptr;
    quint64 last_timestamp_ = 0;
};

}  // namespace nimbuswatch::gui
