#include "gui/application_style.h"

#include <QApplication>
#include <QMessageBox>
#include <QStyleFactory>

#include "gui/gui_helpers.h"

namespace nimbuswatch::gui {

WindowPrompts WindowPrompts::message_boxes() {
    WindowPrompts p;
    p.question = [](QWidget* parent, const QString& title, const QString& text) {
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    };
    p.information = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::information(parent, title, text);
    };
    p.error = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::critical(parent, title, text);
    };
    return p;
}

void apply_application_style() {
    if (QStyle* fusion = QStyleFactory::create("Fusion")) {
        QApplication::setStyle(fusion);
    }
    QApplication::setFont(segoe(9));
    qApp->setStyleSheet(
        "QLabel { padding: 2px; }"
        "QGroupBox { font-family: 'Segoe UI'; font-size: 10pt; font-weight: bold; "
        "  padding: 10px; margin-top: 12px; }"
        "QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 2px; }"
        "QGroupBox QLabel, QGroupBox QLineEdit, QGroupBox QComboBox, QGroupBox "
        "QAbstractSpinBox { font-size: 9pt; font-weight: normal; }");
}

}  // namespace nimbuswatch::gui
