#pragma once
// CollapsibleFrame: a section with a header button that hides and shows its
// content ("▼ title" while expanded, "▶ title" while collapsed).
//
// Threads: GUI thread only.

#include <QFrame>
#include <QString>

class QPushButton;

namespace nimbuswatch::gui {

class CollapsibleFrame : public QFrame {
    Q_OBJECT
  public:
    explicit CollapsibleFrame(QWidget* parent = nullptr, const QString& title = {},
                              bool expanded = true);

    void toggle();
    bool expanded() const { return expanded_; }
    QString title() const { return title_; }
    QPushButton* toggle_btn() const { return toggle_btn_; }
    // The owner puts the section's widgets in here.
    QFrame* content() const { return content_; }

  signals:
    void toggled(bool expanded);

  private:
    void update_button_text();

    bool expanded_;
    QString title_;
    QFrame* header_;
    QPushButton* toggle_btn_;
    QFrame* content_;
};

}  // namespace nimbuswatch::gui
