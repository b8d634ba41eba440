#include "gui/nwr_recorder_gui.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "gui/activity_log_section.h"
#include "gui/alert_bar.h"
#include "gui/gui_helpers.h"
#include "gui/icecast_section.h"
#include "gui/issues_section.h"
#include "gui/level_section.h"
#include "gui/recent_alerts_section.h"
#include "gui/status_dot.h"
#include "gui/text_pane.h"
#include "gui/update_checker_gui.h"
#include "gui/wheel_scroll_filter.h"
#include "update/version.h"
#include "util/paths.h"

namespace nimbuswatch::gui {

namespace {

// "assets/icon.ico" in the working directory, else the icon theme's (an
// installed package puts it there), else the icon beside the program.
std::optional<QIcon> window_icon() {
    const auto usable = [](const QIcon& icon) {
        return !icon.isNull() && !icon.availableSizes().isEmpty();
    };
    // hicolor is every desktop's last resort; without a desktop Qt names no
    // theme at all and would look nowhere.
    if (QIcon::themeName().isEmpty()) {
        QIcon::setThemeName("hicolor");
    }
    const QString beside_program =
        QString::fromStdString((util::program_dir() / "assets" / "icon.ico").string());
    for (const QString& path : {QString("assets/icon.ico"), QString(), beside_program}) {
        const QIcon icon = path.isEmpty()        ? QIcon::fromTheme(NIMBUSWATCH_ICON_NAME)
                           : QFile::exists(path) ? QIcon(path)
                                                 : QIcon();
        if (usable(icon)) {
            return icon;
        }
    }
    return std::nullopt;
}

}  // namespace

NWRRecorderGUI::NWRRecorderGUI(StartCallback on_start_callback, std::string config_path,
                               QWidget* parent)
    : QMainWindow(parent),
      prompts(WindowPrompts::message_boxes()),
      make_updater([](NWRRecorderGUI& w) {
          return std::make_unique<UpdateCheckerGUI>(&w, update::get_version());
      }),
      on_start_callback_(std::move(on_start_callback)),
      config_path_(std::move(config_path)),
      config_(config::load_config(config_path_, &settings_problems_)),
      link_(std::make_shared<WindowLink>(this)) {
    setWindowTitle("Nimbuswatch");
    resize(550, 800);
    setMinimumSize(480, 650);

    if (const std::optional<QIcon> icon = window_icon()) {
        setWindowIcon(*icon);
    }

    build_menu();
    auto* central = new QWidget(this);
    auto* grid = new QGridLayout(central);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    alert_bar = new AlertBar(central);
    alert_bar->set_stopped();
    grid->addWidget(alert_bar, 0, 0);
    grid->addWidget(build_title_area(), 1, 0);
    auto* area_holder = new QWidget(central);
    auto* area_layout = new QVBoxLayout(area_holder);
    area_layout->setContentsMargins(8, 5, 8, 5);
    area_layout->addWidget(build_section_area());
    grid->addWidget(area_holder, 3, 0);
    grid->addWidget(build_button_row(), 4, 0);
    grid->addWidget(build_status_line(), 5, 0);
    grid->setRowStretch(3, 1);
    grid->setColumnStretch(0, 1);
    setCentralWidget(central);

    wheel_filter = new WheelScrollFilter(section_area, this, this);
    qApp->installEventFilter(wheel_filter);
    report_settings_problems();
    recent_alerts_section->set_output_dir(config_.output_dir);
}

NWRRecorderGUI::~NWRRecorderGUI() {
    qApp->removeEventFilter(wheel_filter);
    updater_.reset();
    link_->detach();
    for (std::thread& t : stoppers_) {
        if (t.joinable()) {
            t.join();  // bounded by kStopLimit
        }
    }
    for (Worker& w : workers_) {
        if (!w.thread.joinable()) {
            continue;
        }
        if (w.run->finished()) {
            w.thread.join();
        } else {
            // Still inside a monitor that would not stop; the run keeps its
            // own settings and link alive.
            w.thread.detach();
        }
    }
}

QWidget* NWRRecorderGUI::build_title_area() {
    auto* frame = new QWidget(this);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(15, 12, 15, 5);
    layout->setSpacing(2);
    auto* title = new QLabel("Nimbuswatch", frame);
    title->setFont(segoe(20, true));
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* subtitle = new QLabel("NWR Monitoring & Streaming", frame);
    subtitle->setFont(segoe(9));
    subtitle->setStyleSheet("color: #666666;");
    layout->addWidget(title);
    layout->addWidget(subtitle);
    return frame;
}

QWidget* NWRRecorderGUI::build_section_area() {
    section_area = new QScrollArea(this);
    section_area->setFrameShape(QFrame::NoFrame);
    section_area->setFocusPolicy(Qt::NoFocus);
    section_area->setWidgetResizable(true);
    section_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    section_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scrollable_frame = new QWidget(section_area);
    sections_layout_ = new QVBoxLayout(scrollable_frame);
    sections_layout_->setContentsMargins(0, 0, 0, 0);
    sections_layout_->setSpacing(0);

    auto* hint = new QLabel(
        QString::fromUtf8("💡 All settings are now in File > Settings menu. Click there to "
                          "configure inputs, outputs, detection, and more."),
        scrollable_frame);
    hint->setWordWrap(true);
    // Lines up to 300 px; a word-wrapping label would otherwise take its
    // narrowest layout.
    hint->setFixedWidth(300);
    hint->setStyleSheet("color: #0066cc;");
    auto* hint_holder = new QWidget(scrollable_frame);
    auto* hint_layout = new QHBoxLayout(hint_holder);
    hint_layout->setContentsMargins(10, 10, 10, 10);
    hint_layout->addWidget(hint);
    hint_layout->addStretch(1);
    sections_layout_->addWidget(hint_holder);

    const auto log_line = [this](const std::string& line) { log(line); };
    icecast_section = new IcecastSection(
        scrollable_frame, link_, [this] { return current_run_; },
        [this]() -> const config::Config& { return config_; });
    icecast_status_dot = icecast_section->status_dot;
    icecast_status_label = icecast_section->status_label;
    icecast_connect_btn = icecast_section->connect_btn;
    icecast_disconnect_btn = icecast_section->disconnect_btn;
    sections_layout_->addWidget(icecast_section);

    vu_section = new LevelSection(scrollable_frame, log_line,
                                  [link = link_] { return link->take_levels(); });
    vu_canvas = vu_section->level_bar;
    vu_peak_canvas = vu_section->peak_bar;
    vu_level_label = vu_section->level_label;
    vu_peak_label = vu_section->peak_label;
    sections_layout_->addWidget(vu_section);

    recent_alerts_section = new RecentAlertsSection(
        scrollable_frame, [this] { return config_.alert_audio_device; }, log_line);
    sections_layout_->addWidget(recent_alerts_section);

    issues_section = new IssuesSection(scrollable_frame, log_line);
    issues_text = issues_section->pane;
    sections_layout_->addWidget(issues_section);

    log_section = new ActivityLogSection(scrollable_frame);
    log_text = log_section->pane;
    sections_layout_->addWidget(log_section, 1);
    // Takes the spare height while the log is collapsed.
    sections_layout_->addStretch(0);
    connect(log_section, &CollapsibleFrame::toggled, this,
            [this](bool expanded) { follow_log_section(expanded); });

    section_area->setWidget(scrollable_frame);
    return section_area;
}

void NWRRecorderGUI::follow_log_section(bool expanded) {
    log_section->setSizePolicy(QSizePolicy::Preferred,
                               expanded ? QSizePolicy::Expanding : QSizePolicy::Maximum);
    sections_layout_->setStretchFactor(log_section, expanded ? 1 : 0);
    sections_layout_->setStretch(sections_layout_->count() - 1, expanded ? 0 : 1);
}

namespace {

// A glyph as an icon: unlike a glyph in the button's text, the style greys
// it out with the button (an emoji keeps its colours otherwise).
QIcon glyph_icon(const QString& glyph, const QFont& font) {
    const int size = QFontMetrics(font).height();
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, glyph);
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

QWidget* NWRRecorderGUI::build_button_row() {
    auto* frame = new QWidget(this);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(15, 15, 15, 15);
    grid->setHorizontalSpacing(10);
    start_btn = new QPushButton("START", frame);
    stop_btn = new QPushButton("STOP", frame);
    save_btn = new QPushButton("SAVE", frame);
    start_btn->setIcon(glyph_icon(QString::fromUtf8("▶"), start_btn->font()));
    stop_btn->setIcon(glyph_icon(QString::fromUtf8("⏹"), stop_btn->font()));
    save_btn->setIcon(glyph_icon(QString::fromUtf8("💾"), save_btn->font()));
    start_btn->setToolTip("Start monitoring (F5)");
    stop_btn->setToolTip("Stop monitoring (Shift+F5)");
    save_btn->setToolTip("Save the settings to " + qs(config_path_));
    // The three share the row's width alike.
    int column = 0;
    for (QPushButton* b : {start_btn, stop_btn, save_btn}) {
        b->setMinimumWidth(char_width(b, 16));
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        grid->addWidget(b, 0, column);
        grid->setColumnStretch(column++, 1);
    }
    stop_btn->setEnabled(false);
    connect(start_btn, &QPushButton::clicked, this, [this] { _start_monitoring(); });
    connect(stop_btn, &QPushButton::clicked, this, [this] { _stop_monitoring(); });
    connect(save_btn, &QPushButton::clicked, this, [this] { _save_config(); });
    return frame;
}

QWidget* NWRRecorderGUI::build_status_line() {
    auto* frame = new QWidget(this);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(0);
    status_dot = new StatusDot(QColor("#666666"), frame);
    _update_status_dot("stopped");
    status_label = new QLabel("Ready", frame);
    status_label->setFont(segoe(9));
    row->addWidget(status_dot);
    row->addSpacing(8);
    row->addWidget(status_label, 1);
    return frame;
}

void NWRRecorderGUI::schedule_auto_start() {
    if (config_.auto_start && on_start_callback_) {
        QTimer::singleShot(500, this, [this] { _start_monitoring(true); });
    }
}

int NWRRecorderGUI::run() {
    schedule_auto_start();
    show();
    return QApplication::exec();
}

QString NWRRecorderGUI::status_text() const {
    return status_label->text();
}

QString NWRRecorderGUI::status_dot_colour_name() const {
    return status_dot->colour().name();
}

std::shared_ptr<monitor::NWRRecorder> NWRRecorderGUI::recorder_instance() const {
    return current_run_ ? current_run_->recorder() : nullptr;
}

const LevelMeter& NWRRecorderGUI::level_meter() const {
    return vu_section->meter();
}

bool NWRRecorderGUI::icecast_busy() const {
    return icecast_section->busy();
}

void NWRRecorderGUI::closeEvent(QCloseEvent* event) {
    if (is_running_ || stopping_) {
        // Stop first so an open recording is finished and its files written;
        // the window closes once the monitor has ended (at most kStopLimit).
        close_after_stop_ = true;
        event->ignore();
        if (is_running_) {
            _stop_monitoring();
        }
        return;
    }
    event->accept();
    QMainWindow::closeEvent(event);
}

void NWRRecorderGUI::_icecast_connect() {
    icecast_section->connect_stream();
}

void NWRRecorderGUI::_icecast_disconnect() {
    icecast_section->disconnect_stream();
}

void NWRRecorderGUI::update_icecast_status(bool connected) {
    icecast_section->set_connected(connected);
}

void NWRRecorderGUI::log(const std::string& message) {
    link_->log(message);
}

void NWRRecorderGUI::add_issue(const std::string& category, const std::string& message) {
    link_->add_issue(category, message);
}

void NWRRecorderGUI::set_recording_state(const std::string& state, const std::string& event_code) {
    link_->set_recording_state(state, event_code);
}

void NWRRecorderGUI::on_alert_started(const routing::Alert& alert) {
    if (alert.is_tone()) {
        log("Attention tone (1050 Hz) - recording");
        return;
    }
    std::string places;
    for (const routing::AlertLocation& location : alert.locations) {
        places += (places.empty() ? " for " : "; ") + location.place;
    }
    log(fmt::format("EAS alert{}: {}{} - recording", alert.is_repeat() ? " (repeat)" : "",
                    alert.event_name, places));
}

void NWRRecorderGUI::on_alert_saved(const routing::Alert& alert) {
    log(fmt::format("saved {}, {} s", alert.wav_path.filename().string(),
                    std::lround(alert.duration_seconds)));
    recent_alerts_section->refresh();
}

void NWRRecorderGUI::append_log_line(const std::string& message) {
    log_text->add_line(qs(message));
}

void NWRRecorderGUI::show_issue(const std::string& category, const std::string& message) {
    issues_section->add_issue(qs(category), qs(message));
}

void NWRRecorderGUI::show_standing_issue(const std::string& key, const std::string& category,
                                         const std::string& message) {
    issues_section->set_standing_issue(qs(key), qs(category), qs(message));
}

void NWRRecorderGUI::show_recording_state(const std::string& state, const std::string& event_code) {
    // A report that arrives after STOP (the idle of a recording the stop
    // closed) must not take the bar out of its stopped state.
    if (!is_running_) {
        return;
    }
    if (state == "eas") {
        alert_bar->set_eas_recording(qs(event_code));
    } else if (state == "test") {
        alert_bar->set_test_recording(qs(event_code));
    } else if (state == "tone") {
        alert_bar->set_tone_recording();
    } else if (state == "idle") {
        alert_bar->set_idle();
    } else {
        alert_bar->set_stopped();
    }
}

void NWRRecorderGUI::_clear_issues() {
    issues_section->clear();
}

void NWRRecorderGUI::_update_status_dot(const QString& state) {
    status_dot->set_colour(QColor(state == "running" ? "#00cc00" : "#666666"));
}

void NWRRecorderGUI::update_vu_meter(double level) {
    vu_section->update_level(level);
}

void NWRRecorderGUI::update_health(const monitor::Health& health) {
    if (!is_running_ || stopping_) {
        return;
    }
    switch (health.audio) {
        case monitor::AudioHealth::no_input:
            status_dot->set_colour(QColor("#ff8800"));
            status_label->setText("No audio from the input - trying to reopen it");
            break;
        case monitor::AudioHealth::silent:
            status_dot->set_colour(QColor("#ff8800"));
            status_label->setText("Monitoring... (the input is silent)");
            break;
        case monitor::AudioHealth::ok:
            _update_status_dot("running");
            status_label->setText(running_status());
            break;
    }
}

void NWRRecorderGUI::_reset_vu_peak() {
    vu_section->reset_peak();
}

}  // namespace nimbuswatch::gui
