#include "gui/nwr_recorder_gui.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <optional>

#include "distribution/icecast_streamer.h"
#include "gui/alert_bar.h"
#include "gui/collapsible_frame.h"
#include "gui/settings_window.h"
#include "gui/status_dot.h"
#include "gui/update_checker_gui.h"
#include "gui/wheel_scroll_filter.h"
#include "update/version.h"
#include "util/paths.h"
#include "util/text.h"

namespace nimbuswatch::gui {

namespace {

constexpr int kMaxLogLines = 10000;
constexpr int kMaxIssueLines = 1000;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Width of `chars` average characters of the widget's font, plus its padding.
int char_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 16;
}

QFont segoe(int points, bool bold = false) {
    QFont f("Segoe UI", points);
    f.setBold(bold);
    return f;
}

QPlainTextEdit* make_text_pane(QWidget* parent, int lines, int chars, int max_lines) {
    auto* pane = new QPlainTextEdit(parent);
    pane->setReadOnly(true);
    pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    pane->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pane->setMaximumBlockCount(max_lines);
    const QFontMetrics fm(pane->font());
    pane->setMinimumWidth(std::min(fm.horizontalAdvance(QLatin1Char('0')) * chars, 300));
    pane->setFixedHeight(fm.lineSpacing() * lines + 2 * pane->frameWidth() + 8);
    return pane;
}

void append_line(QPlainTextEdit* pane, const QString& line) {
    pane->appendPlainText(line);
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
}

QString now_hms() {
    return QDateTime::currentDateTime().toString("HH:mm:ss");
}

}  // namespace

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

NWRRecorderGUI::NWRRecorderGUI(StartCallback on_start_callback, std::string config_path,
                               QWidget* parent)
    : QMainWindow(parent),
      prompts(WindowPrompts::message_boxes()),
      make_updater([](NWRRecorderGUI& w) {
          return std::make_unique<UpdateCheckerGUI>(&w, update::get_version());
      }),
      on_start_callback_(std::move(on_start_callback)),
      config_path_(std::move(config_path)),
      config_(config::load_config(config_path_)),
      link_(std::make_shared<WindowLink>(this)) {
    setWindowTitle("Nimbuswatch");
    resize(550, 800);
    setMinimumSize(480, 650);

    for (const QString& path :
         {QString("assets/icon.ico"),
          QString::fromStdString((util::program_dir() / "assets" / "icon.ico").string())}) {
        if (QFile::exists(path)) {
            const QIcon icon(path);
            if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
                setWindowIcon(icon);
                break;
            }
        }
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
}

NWRRecorderGUI::~NWRRecorderGUI() {
    qApp->removeEventFilter(wheel_filter);
    updater_.reset();
    link_->detach();
    join_icecast_worker();  // bounded by the streamer's own start and stop limits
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

void NWRRecorderGUI::build_menu() {
    QMenu* file = menuBar()->addMenu("File");
    file->setTearOffEnabled(false);
    connect(file->addAction("Settings..."), &QAction::triggered, this,
            [this] { _open_settings(); });
    connect(file->addAction("Reload Config"), &QAction::triggered, this,
            [this] { _reload_config(); });
    file->addSeparator();
    connect(file->addAction("Exit"), &QAction::triggered, this, [this] { close(); });
    QMenu* help = menuBar()->addMenu("Help");
    help->setTearOffEnabled(false);
    connect(help->addAction("Check for Updates..."), &QAction::triggered, this,
            [this] { _check_for_updates(); });
    help->addSeparator();
    connect(help->addAction("About Nimbuswatch"), &QAction::triggered, this,
            [this] { _show_about(); });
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
    auto* inner = new QVBoxLayout(scrollable_frame);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);

    // Hint.
    auto* hint = new QLabel(
        QString::fromUtf8("💡 All settings are now in File > Settings menu. Click there to "
                          "configure inputs, outputs, detection, and more."),
        scrollable_frame);
    hint->setWordWrap(true);
    hint->setMaximumWidth(300);
    hint->setStyleSheet("color: #0066cc;");
    auto* hint_holder = new QWidget(scrollable_frame);
    auto* hint_layout = new QHBoxLayout(hint_holder);
    hint_layout->setContentsMargins(10, 10, 10, 10);
    hint_layout->addWidget(hint);
    hint_layout->addStretch(1);
    inner->addWidget(hint_holder);

    // Icecast.
    icecast_section = new CollapsibleFrame(scrollable_frame, "Icecast Live Stream", false);
    {
        auto* content = new QVBoxLayout(icecast_section->content());
        content->setContentsMargins(0, 0, 0, 0);
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 10, 0, 10);
        icecast_status_dot = new StatusDot(QColor("gray"), icecast_section->content());
        icecast_status_label = new QLabel("Not connected", icecast_section->content());
        icecast_disconnect_btn = new QPushButton("Disconnect", icecast_section->content());
        icecast_connect_btn = new QPushButton("Connect", icecast_section->content());
        for (QPushButton* b : {icecast_disconnect_btn, icecast_connect_btn}) {
            b->setMinimumWidth(char_width(b, 10));
        }
        icecast_disconnect_btn->setEnabled(false);
        row->addWidget(icecast_status_dot);
        row->addSpacing(5);
        row->addWidget(icecast_status_label, 1);
        row->addSpacing(5);
        row->addWidget(icecast_disconnect_btn);
        row->addSpacing(5);
        row->addWidget(icecast_connect_btn);
        content->addLayout(row);
        auto* note =
            new QLabel("To configure Icecast details, go to File > Settings > Streaming tab",
                       icecast_section->content());
        note->setFont(QFont("Helvetica", 8));
        note->setStyleSheet("color: gray;");
        note->setWordWrap(true);
        content->addSpacing(10);
        content->addWidget(note);
        connect(icecast_connect_btn, &QPushButton::clicked, this, [this] { _icecast_connect(); });
        connect(icecast_disconnect_btn, &QPushButton::clicked, this,
                [this] { _icecast_disconnect(); });
    }
    inner->addWidget(icecast_section);

    // Level meter.
    vu_section = new CollapsibleFrame(scrollable_frame, "Input Level Monitor (VU Meter)", true);
    {
        QWidget* c = vu_section->content();
        auto* content = new QVBoxLayout(c);
        content->setContentsMargins(0, 0, 0, 0);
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
            content->addLayout(row);
        };
        make_row("Current:", vu_canvas, vu_level_label);
        make_row("Peak:", vu_peak_canvas, vu_peak_label);
        auto* reset = new QPushButton("Reset Peak", c);
        reset->setMinimumWidth(char_width(reset, 15));
        auto* reset_row = new QHBoxLayout();
        reset_row->setContentsMargins(5, 5, 5, 5);
        reset_row->addStretch(1);
        reset_row->addWidget(reset);
        content->addLayout(reset_row);
        connect(reset, &QPushButton::clicked, this, [this] { _reset_vu_peak(); });
    }
    inner->addWidget(vu_section);

    // Issues.
    issues_section = new CollapsibleFrame(scrollable_frame, "Issues & Errors", false);
    {
        QWidget* c = issues_section->content();
        auto* content = new QVBoxLayout(c);
        content->setContentsMargins(0, 0, 0, 0);
        issues_text = make_text_pane(c, 6, 50, kMaxIssueLines);
        content->addWidget(issues_text);
        auto* clear = new QPushButton("Clear Issues", c);
        auto* clear_row = new QHBoxLayout();
        clear_row->setContentsMargins(0, 5, 0, 0);
        clear_row->addStretch(1);
        clear_row->addWidget(clear);
        content->addLayout(clear_row);
        connect(clear, &QPushButton::clicked, this, [this] { _clear_issues(); });
    }
    inner->addWidget(issues_section);

    // Activity log.
    log_section = new CollapsibleFrame(scrollable_frame, "Activity Log", true);
    {
        auto* content = new QVBoxLayout(log_section->content());
        content->setContentsMargins(0, 0, 0, 0);
        log_text = make_text_pane(log_section->content(), 8, 50, kMaxLogLines);
        content->addWidget(log_text);
    }
    inner->addWidget(log_section);
    inner->addStretch(1);

    section_area->setWidget(scrollable_frame);
    return section_area;
}

QWidget* NWRRecorderGUI::build_button_row() {
    auto* frame = new QWidget(this);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(15, 15, 15, 15);
    grid->setHorizontalSpacing(10);
    start_btn = new QPushButton(QString::fromUtf8("▶ START"), frame);
    stop_btn = new QPushButton(QString::fromUtf8("⏹ STOP"), frame);
    save_btn = new QPushButton(QString::fromUtf8("💾 SAVE"), frame);
    for (QPushButton* b : {start_btn, stop_btn, save_btn}) {
        b->setMinimumWidth(char_width(b, 16));
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    stop_btn->setEnabled(false);
    grid->addWidget(start_btn, 0, 1);
    grid->addWidget(stop_btn, 0, 2);
    grid->addWidget(save_btn, 0, 3);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(3, 1);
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

void NWRRecorderGUI::reap_threads() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->run->finished() && it->thread.joinable()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void NWRRecorderGUI::_start_monitoring(bool auto_start) {
    (void)auto_start;
    if (is_running_) {
        log("Monitoring is already running - ignoring duplicate start request");
        return;
    }
    if (stopping_) {
        log("Monitoring is still stopping - ignoring start request");
        return;
    }
    is_running_ = true;
    start_btn->setEnabled(false);
    stop_btn->setEnabled(true);
    _update_status_dot("running");
    alert_bar->set_idle();
    status_label->setText("Monitoring...");
    log("Starting Nimbuswatch...");

    if (!on_start_callback_) {
        return;
    }
    reap_threads();
    // The run works on its own copy of the settings: the dialog may change
    // the window's record while it goes on.
    auto run = std::make_shared<MonitorRun>(config_, link_);
    current_run_ = run;
    std::shared_ptr<WindowLink> link = link_;
    StartCallback callback = on_start_callback_;
    std::thread worker([run, link, callback] {
        try {
            callback(*run);
            run->mark_finished();
        } catch (const std::exception& e) {
            link->log(std::string("Error: ") + e.what());
            run->mark_finished();
            link->post_to_window([run](NWRRecorderGUI& w) { w.on_run_failed(run); });
        } catch (...) {
            link->log("Error: unknown failure");
            run->mark_finished();
            link->post_to_window([run](NWRRecorderGUI& w) { w.on_run_failed(run); });
        }
    });
    workers_.push_back(Worker{run, std::move(worker)});
}

void NWRRecorderGUI::on_run_failed(const std::shared_ptr<MonitorRun>& run) {
    // Only the run the window still shows; an older run's failure after a
    // new START changes nothing.
    if (run == current_run_) {
        _stop_monitoring();
    }
}

void NWRRecorderGUI::_stop_monitoring() {
    if (stopping_) {
        return;
    }
    std::shared_ptr<MonitorRun> run = std::move(current_run_);
    current_run_.reset();
    is_running_ = false;
    // From here on a late state report of the run cannot change the bar.
    alert_bar->set_stopped();
    if (!run || run->finished()) {
        show_stopped_state();
        return;
    }
    stopping_ = true;
    start_btn->setEnabled(false);
    stop_btn->setEnabled(false);
    status_label->setText("Stopping...");
    std::shared_ptr<WindowLink> link = link_;
    stoppers_.emplace_back([run, link] {
        const bool finished = run->stop_and_wait(kStopLimit);
        link->post_to_window([finished](NWRRecorderGUI& w) { w.on_stop_done(finished); });
    });
}

void NWRRecorderGUI::on_stop_done(bool finished) {
    stopping_ = false;
    for (auto it = stoppers_.begin(); it != stoppers_.end();) {
        // A finished stopper has posted this call as its last act.
        if (it->joinable()) {
            it->join();
        }
        it = stoppers_.erase(it);
    }
    if (!finished) {
        log("Monitoring did not stop within 10 seconds");
    }
    reap_threads();
    show_stopped_state();
    if (close_after_stop_) {
        close();
    }
}

void NWRRecorderGUI::show_stopped_state() {
    start_btn->setEnabled(true);
    stop_btn->setEnabled(false);
    _update_status_dot("stopped");
    alert_bar->set_stopped();
    status_label->setText("Stopped");
    log("Nimbuswatch stopped");
    std::vector<std::function<void()>> then;
    then.swap(after_stop_);
    for (const auto& fn : then) {
        fn();
    }
}

void NWRRecorderGUI::stop_monitoring_then(std::function<void()> then) {
    if (!is_running_ && !stopping_) {
        then();
        return;
    }
    after_stop_.push_back(std::move(then));
    if (is_running_) {
        _stop_monitoring();
    }
}

void NWRRecorderGUI::_check_for_updates() {
    try {
        updater_.reset();  // an earlier check's result is dropped
        if (make_updater) {
            updater_ = make_updater(*this);
        }
        if (!updater_) {
            prompts.error(this, "Error", "Updater module not found.");
            return;
        }
        log("Checking for updates...");
        UpdateCheckerGUI* updater = updater_.get();
        const bool started = updater->check_async([this, updater](const update::CheckResult& r) {
            if (r.not_configured) {
                log(update::kUpdatesNotConfigured);
                prompts.information(this, "No Updates", update::kUpdatesNotConfigured);
            } else if (r.failed()) {
                // Not "the latest version": the check did not get an answer.
                log("Update check failed: " + r.error);
                prompts.error(this, "Error", qs("Update check failed: " + r.error));
            } else if (r.available) {
                log("Update available: v" + r.manifest->version);
                updater->show_update_dialog();
            } else {
                log("No updates available - you have the latest version");
                prompts.information(
                    this, "No Updates",
                    qs("You are running the latest version (v" + update::get_version() + ")."));
            }
        });
        if (!started) {
            throw std::runtime_error("a check is already running");
        }
    } catch (const std::exception& e) {
        prompts.error(this, "Error", qs(std::string("Update check failed: ") + e.what()));
    }
}

void NWRRecorderGUI::_show_about() {
    std::string version = "1.0.1";
    try {
        version = update::get_version();
    } catch (...) {
        version = "1.0.1";
    }
    prompts.information(this, "About Nimbuswatch",
                        QString::fromUtf8("Nimbuswatch v%1\n\n"
                                          "NOAA Weather Radio S.A.M.E Decoder\n\n"
                                          "All-in-one NWR solution\n"
                                          "• Discord webhook alerts\n"
                                          "• Icecast live streaming\n"
                                          "• Remote upload (SFTP/FTP)")
                            .arg(qs(version)));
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

void NWRRecorderGUI::_save_config() {
    try {
        config::save_config(config_, config_path_);
        log("Configuration saved");
    } catch (const std::exception& e) {
        log(std::string("Failed to save config: ") + e.what());
    }
}

void NWRRecorderGUI::_reload_config() {
    if (is_running_) {
        if (!prompts.question(this, "Reload Config",
                              "Stop monitoring first to reload config?\n\n"
                              "(Monitoring must be stopped to reload)")) {
            return;
        }
        _stop_monitoring();
    }
    try {
        config_ = config::load_config(config_path_);
        log("Configuration reloaded from disk");
        prompts.information(this, "Config Reloaded",
                            "Configuration has been reloaded successfully!");
    } catch (const std::exception& e) {
        log(std::string("Error reloading config: ") + e.what());
        prompts.error(this, "Error", QString("Failed to reload config: ") + e.what());
    }
}

void NWRRecorderGUI::_open_settings() {
    SettingsWindow dialog(
        this, config_, [this] { _reload_config(); }, config_path_);
    dialog.exec();
}

namespace {

// The Icecast settings of the window's record, for a Connect that has to
// build the streamer: the run works on its own copy of the settings, and a
// change made in the settings dialog while it runs must reach the stream.
struct IcecastSettings {
    bool enabled = false;
    std::string host;
    int port = 0;
    std::string mount;
    std::string username;
    std::string password;
    int bitrate = 0;
    std::string name;
    std::string description;
    std::string genre;
    std::string url;

    static IcecastSettings of(const config::Config& c) {
        return {c.icecast_enabled,     c.icecast_host,     c.icecast_port,    c.icecast_mount,
                c.icecast_username,    c.icecast_password, c.icecast_bitrate, c.icecast_name,
                c.icecast_description, c.icecast_genre,    c.icecast_url};
    }
    void apply_to(config::Config& c) const {
        c.icecast_enabled = enabled;
        c.icecast_host = host;
        c.icecast_port = port;
        c.icecast_mount = mount;
        c.icecast_username = username;
        c.icecast_password = password;
        c.icecast_bitrate = bitrate;
        c.icecast_name = name;
        c.icecast_description = description;
        c.icecast_genre = genre;
        c.icecast_url = url;
    }
};

// Connect's work on the Icecast worker thread; true when the stream is up.
bool connect_icecast(MonitorRun& run, monitor::NWRRecorder& recorder, WindowLink& link,
                     const std::optional<IcecastSettings>& settings) {
    std::shared_ptr<distribution::IcecastStreamer> streamer = recorder.icecast_streamer.load();
    if (!streamer) {
        link.log("Icecast not available - attempting to reinitialize...");
        try {
            if (settings) {
                // The alert handling reads the stream URL for its Discord
                // posts under this lock.
                std::lock_guard lock(recorder._recording_lock);
                settings->apply_to(recorder.config);
            }
            if (!recorder._init_icecast_streamer() ||
                !(streamer = recorder.icecast_streamer.load())) {
                link.log("Icecast not available - check settings");
                return false;
            }
        } catch (const std::exception& e) {
            link.log(std::string("Icecast reinit failed: ") + e.what());
            return false;
        }
    }
    link.log("Attempting to connect to Icecast...");
    bool started = false;
    try {
        started = streamer->start();
    } catch (const std::exception& e) {
        link.log(std::string("Icecast start failed: ") + e.what());
    }
    if (started && (run.stop_requested() || run.finished() || !recorder.running)) {
        // The monitor stopped while the stream was starting; its stop may
        // already be over, so this stream would outlive the run.
        streamer->stop();
        link.log("Icecast stream stopped - monitoring has ended");
        return false;
    }
    if (!started) {
        link.log("✗ Failed to connect - check logs for details");
        return false;
    }
    if (!streamer->is_connected()) {
        // Already running but between two children: the indicator follows
        // once the stream is back.
        link.log("Icecast stream is reconnecting - check logs for details");
        return false;
    }
    link.log("✓ Connected to Icecast");
    return true;
}

}  // namespace

void NWRRecorderGUI::_icecast_connect() {
    if (icecast_worker_.joinable()) {
        return;
    }
    std::shared_ptr<MonitorRun> run = current_run_;
    std::shared_ptr<monitor::NWRRecorder> recorder = run ? run->recorder() : nullptr;
    if (!recorder) {
        log("Icecast not initialized - start monitoring first");
        return;
    }
    std::optional<IcecastSettings> settings;
    if (!recorder->icecast_streamer.load()) {
        settings = IcecastSettings::of(config_);
    }
    std::shared_ptr<WindowLink> link = link_;
    icecast_worker_ = std::thread([run, recorder, link, settings] {
        const bool connected = connect_icecast(*run, *recorder, *link, settings);
        link->post_to_window(
            [run, connected](NWRRecorderGUI& w) { w.on_icecast_connect_done(run, connected); });
    });
    show_icecast_buttons();
}

void NWRRecorderGUI::on_icecast_connect_done(const std::shared_ptr<MonitorRun>& run,
                                             bool connected) {
    join_icecast_worker();
    // A run that STOP has ended meanwhile shows no stream; its stop reports
    // the stream's end itself.
    if (connected && run == current_run_) {
        update_icecast_status(true);
    } else {
        show_icecast_buttons();
    }
}

void NWRRecorderGUI::_icecast_disconnect() {
    if (icecast_worker_.joinable()) {
        return;
    }
    std::shared_ptr<monitor::NWRRecorder> recorder = recorder_instance();
    std::shared_ptr<distribution::IcecastStreamer> streamer =
        recorder ? recorder->icecast_streamer.load() : nullptr;
    if (!streamer) {
        return;
    }
    log("Disconnecting from Icecast...");
    std::shared_ptr<WindowLink> link = link_;
    icecast_worker_ = std::thread([streamer, link] {
        try {
            streamer->stop();
        } catch (const std::exception& e) {
            link->log(std::string("Icecast stop failed: ") + e.what());
        }
        link->log("Disconnected from Icecast");
        link->post_to_window([](NWRRecorderGUI& w) { w.on_icecast_disconnect_done(); });
    });
    show_icecast_buttons();
}

void NWRRecorderGUI::on_icecast_disconnect_done() {
    join_icecast_worker();
    update_icecast_status(false);
}

void NWRRecorderGUI::join_icecast_worker() {
    if (icecast_worker_.joinable()) {
        icecast_worker_.join();  // it has posted its result as its last act
    }
}

void NWRRecorderGUI::show_icecast_buttons() {
    const bool idle = !icecast_worker_.joinable();
    icecast_connect_btn->setEnabled(idle && !icecast_connected_);
    icecast_disconnect_btn->setEnabled(idle && icecast_connected_);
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

void NWRRecorderGUI::append_log_line(const std::string& message) {
    append_line(log_text, QString("[%1] %2").arg(now_hms(), qs(message)));
}

void NWRRecorderGUI::show_issue(const std::string& category, const std::string& message) {
    append_line(issues_text, QString("[%1] %2: %3").arg(now_hms(), qs(category), qs(message)));
    if (!issues_section->expanded()) {
        issues_section->toggle();
    }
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
    issues_text->clear();
    log("Issues log cleared");
}

void NWRRecorderGUI::_update_status_dot(const QString& state) {
    status_dot->set_colour(QColor(state == "running" ? "#00cc00" : "#666666"));
}

void NWRRecorderGUI::update_vu_meter(double level) {
    const LevelMeter::Reading r = meter_.update(level);
    vu_level_label->setText(QString::fromStdString(format_db(r.level_db)));
    vu_peak_label->setText(QString::fromStdString(format_db(r.peak_db)));
    if (r.redraw) {
        vu_canvas->draw(r.level_percent);
        vu_peak_canvas->draw(r.peak_percent);
    }
}

void NWRRecorderGUI::_reset_vu_peak() {
    meter_.reset_peak();
    log("VU peak level reset");
}

void NWRRecorderGUI::update_icecast_status(bool connected) {
    icecast_connected_ = connected;
    icecast_status_dot->set_colour(QColor(connected ? "green" : "gray"));
    icecast_status_label->setText(connected ? "Connected" : "Not connected");
    // While a Connect or Disconnect is at work both buttons stay disabled;
    // its end shows them for the state reported last.
    show_icecast_buttons();
}

}  // namespace nimbuswatch::gui
