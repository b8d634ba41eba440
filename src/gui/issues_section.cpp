#include "gui/issues_section.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/text_pane.h"

namespace nimbuswatch::gui {

IssuesSection::IssuesSection(QWidget* parent, std::function<void(const std::string&)> log)
    : CollapsibleFrame(parent, "Issues & Errors", false), log_(std::move(log)) {
    QWidget* c = content();
    auto* layout = new QVBoxLayout(c);
    layout->setContentsMargins(0, 0, 0, 0);
    standing = new QLabel(c);
    standing->setWordWrap(true);
    standing->setTextFormat(Qt::PlainText);
    standing->setStyleSheet("color: #cc0000;");
    standing->hide();
    layout->addWidget(standing);
    pane = new TextPane(c, 6, 50, kMaxLines);
    layout->addWidget(pane);
    auto* clear_btn = new QPushButton("&Clear Issues", c);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 5, 0, 0);
    row->addStretch(1);
    row->addWidget(clear_btn);
    layout->addLayout(row);
    connect(clear_btn, &QPushButton::clicked, this, [this] { clear(); });
}

void IssuesSection::add_issue(const QString& category, const QString& message) {
    pane->add_line(QString("%1: %2").arg(category, message));
    if (!expanded()) {
        toggle();
    }
}

void IssuesSection::set_standing_issue(const QString& key, const QString& category,
                                       const QString& message) {
    if (message.isEmpty()) {
        standing_lines_.erase(key);
    } else {
        standing_lines_[key] = QString("%1: %2").arg(category, message);
    }
    QStringList lines;
    for (const auto& [k, line] : standing_lines_) {
        lines << line;
    }
    standing->setText(lines.join('\n'));
    standing->setVisible(!lines.isEmpty());
    if (!message.isEmpty() && !expanded()) {
        toggle();
    }
}

void IssuesSection::clear() {
    pane->clear();
    log_("Issues log cleared");
}

}  // namespace nimbuswatch::gui
