#include "gui/collapsible_frame.h"

#include <QFont>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbuswatch::gui {

CollapsibleFrame::CollapsibleFrame(QWidget* parent, const QString& title, bool expanded)
    : QFrame(parent),
      expanded_(expanded),
      title_(title),
      header_(new QFrame(this)),
      toggle_btn_(new QPushButton(header_)),
      content_(new QFrame(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(0);

    auto* header_layout = new QHBoxLayout(header_);
    header_layout->setContentsMargins(0, 0, 0, 0);
    header_layout->addWidget(toggle_btn_);
    QFont font("Segoe UI", 10);
    font.setBold(true);
    toggle_btn_->setFont(font);
    toggle_btn_->setFlat(true);
    toggle_btn_->setObjectName("collapse_button");
    toggle_btn_->setStyleSheet("QPushButton#collapse_button { text-align: left; padding: 10px; }");
    connect(toggle_btn_, &QPushButton::clicked, this, &CollapsibleFrame::toggle);
    layout->addWidget(header_);

    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    layout->addSpacing(3);
    layout->addWidget(separator);

    content_->setContentsMargins(12, 8, 10, 5);
    layout->addWidget(content_, 1);
    content_->setVisible(expanded_);
    update_button_text();
}

void CollapsibleFrame::update_button_text() {
    // "&" would mark a shortcut key in a button text.
    toggle_btn_->setText(QString::fromUtf8(expanded_ ? "▼ " : "▶ ") +
                         QString(title_).replace("&", "&&"));
}

void CollapsibleFrame::toggle() {
    expanded_ = !expanded_;
    content_->setVisible(expanded_);
    update_button_text();
    emit toggled(expanded_);
}

}  // namespace nimbuswatch::gui
