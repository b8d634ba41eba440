#pragma once
// The application-wide style of the window and its dialogs, and the message
// boxes the window asks and tells through.
//
// Threads: GUI thread only.

#include <QString>
#include <functional>

class QWidget;

namespace nimbuswatch::gui {

// The message boxes the window asks and tells through (replaceable in tests).
struct WindowPrompts {
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> question;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> information;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> error;
    static WindowPrompts message_boxes();
};

// Applies the application-wide style (Fusion, fonts) the window and the
// settings dialog use. Call once after the QApplication exists.
void apply_application_style();

}  // namespace nimbuswatch::gui
