#pragma once
// AlertBar: the recording-state bar at the top of the main window.
//
// Threads: GUI thread only. Other threads reach it through the main
// window's set_recording_state, which posts.

#include <QColor>
#include <QFrame>
#include <QString>

class QLabel;

namespace nimbuswatch::gui {

class AlertBar : public QFrame {
    Q_OBJECT
  public:
    explicit AlertBar(QWidget* parent = nullptr);

    void set_idle();
    void set_eas_recording(const QString& event_code);
    void set_tone_recording();
    void set_test_recording(const QString& event_code);
    void set_stopped();

    QLabel* status_label() const { return status_label_; }
    QString text() const;
    QColor background() const { return background_; }
    QColor foreground() const { return foreground_; }

  private:
    void show_state(const QColor& background, const QColor& foreground, const QString& text);

    QLabel* status_label_;
    QColor background_;
    QColor foreground_;
};

}  // namespace nimbuswatch::gui
