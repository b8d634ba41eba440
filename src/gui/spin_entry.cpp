#include "gui/spin_entry.h"

#include <QLineEdit>
#include <algorithm>
#include <cmath>

#include "config/setting_fields.h"

namespace nimbuswatch::gui {

SpinEntry::SpinEntry(double from, double to, double step, bool whole, QWidget* parent)
    : QAbstractSpinBox(parent), from_(from), to_(to), step_(step), whole_(whole) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setKeyboardTracking(true);
}

QString SpinEntry::text() const {
    return lineEdit()->text();
}

void SpinEntry::setText(const QString& text) {
    lineEdit()->setText(text);
}

QValidator::State SpinEntry::validate(QString&, int&) const {
    return QValidator::Acceptable;
}

void SpinEntry::fixup(QString&) const {}

QAbstractSpinBox::StepEnabled SpinEntry::stepEnabled() const {
    return StepUpEnabled | StepDownEnabled;
}

QString SpinEntry::format(double value) const {
    if (whole_) {
        return QString::number(static_cast<long long>(std::llround(value)));
    }
    // As many decimals as the step has, at least one: 0.35, 4.1, 35.0.
    int decimals = 1;
    for (int d = 1; d <= 6; ++d) {
        const double scaled = step_ * std::pow(10.0, d);
        if (std::abs(scaled - std::round(scaled)) < 1e-9) {
            decimals = d;
            break;
        }
    }
    QString text = QString::number(value, 'f', decimals);
    while (text.endsWith('0') && text.indexOf('.') >= 0 && text.indexOf('.') < text.size() - 2) {
        text.chop(1);
    }
    return text;
}

void SpinEntry::stepBy(int steps) {
    double value = from_;
    if (whole_) {
        if (const std::optional<int> n = config::parse_int(text().toStdString())) {
            value = *n;
        }
    } else if (const std::optional<double> d = config::parse_float(text().toStdString())) {
        value = *d;
    }
    value = std::clamp(value + steps * step_, from_, to_);
    setText(format(value));
}

}  // namespace nimbuswatch::gui
