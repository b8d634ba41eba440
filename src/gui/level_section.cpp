#include "gui/level_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "gui/gui_helpers.h"

namespace nimbuswatch::gui {

namespace {

constexpr int kShowIntervalMs = 1000 / LevelSection::kMaxShowsPerSecond;

}  // namespace

LevelSection::LevelSection(QWidget* parent, std::function<void(const std::string&)> log,
                           std::function<std::vector<double>()> take)
    : CollapsibleFrame(parent, "Input Level Monitor (VU Meter)", true),
      log_(std::move(log)),
      take_(std::move(take)) {
    QWidget* c = content();
    auto* layout = new QVBoxLayout(c);
    layout->setContentsMargins(0, 0, 0, 0);
    auto make_row = [&](const QString& caption, LevelBar*& bar, ReadingLabel*& value) {
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 5, 0, 5);
        auto* label = new QLabel(caption, c);
        label->setFixedWidth(char_width(label, 8) - 8);
        bar = new LevelBar(c);
        value = new ReadingLabel("0.0 dB", c);
        value->setFixedSize(value->sizeHint());
        row->addWidget(label);
        row->addSpacing(5);
        row->addWidget(bar, 1);
        row->addSpacing(5);
        row->addWidget(value);
        layout->addLayout(row);
    };
    make_row("Current:", level_bar, level_label);
    make_row("Peak:", peak_bar, peak_label);
    auto* reset = new QPushButton("&Reset Peak", c);
    reset->setMinimumWidth(char_width(reset, 15));
    auto* reset_row = new QHBoxLayout();
    reset_row->setContentsMargins(5, 5, 5, 5);
    reset_row->addStretch(1);
    reset_row->addWidget(reset);
    layout->addLayout(reset_row);
    connect(reset, &QPushButton::clicked, this, [this] { reset_peak(); });

    show_timer_.setSingleShot(true);
    connect(&show_timer_, &QTimer::timeout, this, [this] { show_now(); });
    feed_timer_.setInterval(kShowIntervalMs);
    connect(&feed_timer_, &QTimer::timeout, this, [this] {
        const std::vector<double> levels = take_ ? take_() : std::vector<double>{};
        if (levels.empty()) {
            return;
        }
        for (const double level : levels) {
            latest_ = meter_.update(level);
        }
        pending_ = true;
        show_now();
    });
}

void LevelSection::follow_feed(bool on) {
    // Levels of an earlier run, or fed after STOP, are not shown.
    if (take_) {
        take_();
    }
    if (on) {
        feed_timer_.start();
    } else {
        feed_timer_.stop();
    }
}

void LevelSection::update_level(double level) {
    latest_ = meter_.update(level);
    pending_ = true;
    if (show_timer_.isActive()) {
        return;
    }
    if (!since_shown_.isValid() || since_shown_.elapsed() >= kShowIntervalMs) {
        show_now();
    } else {
        show_timer_.start(kShowIntervalMs - static_cast<int>(since_shown_.elapsed()));
    }
}

void LevelSection::show_now() {
    show_timer_.stop();
    if (!pending_) {
        return;
    }
    pending_ = false;
    since_shown_.start();
    ++shows_;
    level_label->setText(QString::fromStdString(format_db(latest_.level_db)));
    peak_label->setText(QString::fromStdString(format_db(latest_.peak_db)));
    // The bars as drawn: both are redrawn when either moved visibly.
    if (std::abs(latest_.level_percent - level_bar->percent()) >= 0.5 ||
        std::abs(latest_.peak_percent - peak_bar->percent()) >= 0.5) {
        level_bar->draw(latest_.level_percent);
        peak_bar->draw(latest_.peak_percent);
    }
}

void LevelSection::reset_peak() {
    meter_.reset_peak();
    log_("VU peak level reset");
}

}  // namespace nimbuswatch::gui
