#pragma once
// WheelScrollFilter: an application-wide event filter for the mouse wheel
// in the main window. A pane under the pointer that can scroll in the
// wheel's direction (the activity log, the issues, the list of recent
// alerts) takes the wheel first; otherwise the section area scrolls by
// -delta/120 units (truncated toward zero; one unit is a tenth of the
// visible height) and the event is consumed, so it scrolls once per notch
// whichever widget is under the pointer. Other windows (dialogs) keep their
// wheel events.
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
};

}  // namespace nimbuswatch::gui
