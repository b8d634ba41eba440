#pragma once
// SpinEntry: a spin box that keeps whatever text is typed into it (like an
// entry) and steps its number with the arrows within [from, to]. Whether the
// text converts is checked when the settings are saved, not while typing.
//
// Threads: GUI thread only.

#include <QAbstractSpinBox>
#include <QString>

namespace nimbuswatch::gui {

class SpinEntry : public QAbstractSpinBox {
    Q_OBJECT
  public:
    SpinEntry(double from, double to, double step, bool whole, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    double from() const { return from_; }
    double to() const { return to_; }
    double step() const { return step_; }
    bool whole() const { return whole_; }

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

  protected:
    StepEnabled stepEnabled() const override;

  private:
    QString format(double value) const;

    double from_;
    double to_;
    double step_;
    bool whole_;
};

}  // namespace nimbuswatch::gui
