#include "gui/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <exception>

#include "gui/setting_conversions.h"
#include "gui/spin_entry.h"
#include "util/text.h"

namespace nimbuswatch::gui {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

int char_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 16;
}

QLabel* heading(QWidget* parent, const QString& text) {
    auto* label = new QLabel(text, parent);
    QFont f("Segoe UI", 10);
    f.setBold(true);
    label->setFont(f);
    return label;
}

QWidget* page(QTabWidget* tabs, const QString& title, QVBoxLayout*& layout) {
    auto* w = new QWidget(tabs);
    layout = new QVBoxLayout(w);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(0);
    tabs->addTab(w, title);
    return w;
}

void add_heading(QVBoxLayout* layout, QWidget* parent, const QString& text) {
    layout->addWidget(heading(parent, text));
    layout->addSpacing(10);
}

void add_control(QVBoxLayout* layout, QWidget* control, int below = 15) {
    layout->addWidget(control);
    layout->addSpacing(below);
}

QLineEdit* entry(QWidget* parent, const std::string& value, bool password = false) {
    auto* e = new QLineEdit(qs(value), parent);
    if (password) {
        e->setEchoMode(QLineEdit::Password);
        e->setStyleSheet("lineedit-password-character: 42;");
    }
    return e;
}

QComboBox* choice(QWidget* parent, const QStringList& items, const QString& current) {
    auto* box = new QComboBox(parent);
    box->setEditable(false);
    box->addItems(items);
    if (box->findText(current) < 0) {
        box->addItem(current);  // a value from the file that the list does not offer
    }
    box->setCurrentText(current);
    return box;
}

SpinEntry* spin(QWidget* parent, double from, double to, double step, bool whole,
                const QString& text) {
    auto* s = new SpinEntry(from, to, step, whole, parent);
    s->setText(text);
    s->setFixedWidth(char_width(s, 10) + 20);
    return s;
}

QString range_text(double v) {
    return QString::number(v, 'g', 10);
}

}  // namespace

SettingsWindow::SettingsWindow(QWidget* parent, config::Config& config,
                               std::function<void()> on_apply_callback, std::string config_path,
                               DeviceLister device_lister)
    : QDialog(parent),
      config_(config),
      on_apply_callback_(std::move(on_apply_callback)),
      config_path_(std::move(config_path)),
      device_lister_(device_lister ? std::move(device_lister) : DeviceLister(audio::list_devices)) {
    show_error = [](QWidget* p, const QString& text) {
        QMessageBox::warning(p, "Settings - Nimbuswatch", text);
    };
    setWindowTitle("Settings - Nimbuswatch");
    resize(600, 750);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tabs = new QTabWidget(this);
    auto* tabs_holder = new QVBoxLayout();
    tabs_holder->setContentsMargins(5, 5, 5, 5);
    tabs_holder->addWidget(tabs);
    layout->addLayout(tabs_holder, 1);
    build_general();
    build_audio();
    build_detection();
    build_alert_audio();
    build_streaming();
    build_upload();
    build_webhook();

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(10, 10, 10, 10);
    buttons->setSpacing(10);
    buttons->addStretch(1);
    auto* ok = new QPushButton("OK", this);
    auto* apply = new QPushButton("Apply", this);
    auto* cancel = new QPushButton("Cancel", this);
    buttons->addWidget(ok);
    buttons->addWidget(apply);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    ok->setAutoDefault(false);
    apply->setAutoDefault(false);
    cancel->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, [this] { _ok_clicked(); });
    connect(apply, &QPushButton::clicked, this, [this] { _apply_settings(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    setFocus();
}

QWidget* SettingsWindow::build_general() {
    QVBoxLayout* l = nullptr;
    QWidget* w = page(tabs, "General", l);
    add_heading(l, w, "Startup Options");
    auto_start = new QCheckBox("Auto-start monitoring on launch", w);
    auto_start->setChecked(config_.auto_start);
    l->addSpacing(5);
    add_control(l, auto_start, 5);
    l->addStretch(1);
    return w;
}

QStringList SettingsWindow::_get_device_list(bool output) const {
    QStringList list;
    try {
        const audio::DeviceList devices = device_lister_();
        for (const audio::DeviceInfo& d : devices.devices) {
            const int channels = output ? d.max_output_channels : d.max_input_channels;
            if (channels > 0) {
                list << QString("[%1] %2").arg(d.index).arg(qs(d.name));
            }
        }
    } catch (...) {
        list.clear();
    }
    return list;
}

QComboBox* SettingsWindow::make_device_box(QWidget* parent, bool output,
                                           const std::optional<int>& configured) {
    auto* box = new QComboBox(parent);
    box->setEditable(false);
    // "Default" stays in the list so the system default can be chosen again.
    box->addItem("Default");
    box->addItems(_get_device_list(output));
    box->setCurrentIndex(0);
    if (configured) {
        int found = -1;
        for (int i = 1; i < box->count(); ++i) {
            if (parse_device_entry(box->itemText(i)) == configured) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            // An unplugged device stays configured until another is chosen.
            box->addItem(QString("[%1] (not available)").arg(*configured));
            found = box->count() - 1;
        }
        box->setCurrentIndex(found);
    }
    return box;
}

QWidget* SettingsWindow::build_audio() {
    QVBoxLayout* l = nullptr;
    QWidget* w = page(tabs, "Audio", l);
    add_heading(l, w, "Input Device");
    audio_device = make_device_box(w, false, config_.audio_device);
    add_control(l, audio_device);
    add_heading(l, w, "Sample Rate (Hz)");
    sample_rate = choice(w, {"22050", "44100", "48000"}, QString::number(config_.sample_rate));
    add_control(l, sample_rate);
    add_heading(l, w, "Recording Folder");
    auto* row = new QHBoxLayout();
    output_dir = entry(w, config_.output_dir);
    auto* browse = new QPushButton("Browse...", w);
    browse->setFixedWidth(char_width(browse, 10));
    row->addWidget(output_dir, 1);
    row->addSpacing(5);
    row->addWidget(browse);
    l->addLayout(row);
    l->addSpacing(15);
    connect(browse, &QPushButton::clicked, this, [this] { _browse_folder(); });
    l->addStretch(1);
    return w;
}

QWidget* SettingsWindow::build_detection() {
    QVBoxLayout* l = nullptr;
    QWidget* w = page(tabs, "Detection", l);
    add_heading(l, w, "EAS Decoder");
    eas_enabled = new QCheckBox("Enable EAS message detection", w);
    eas_enabled->setChecked(config_.eas_enabled);
    add_control(l, eas_enabled);
    add_heading(l, w, "1050 Hz Tone Detector");
    tone_enabled = new QCheckBox("Enable 1050 Hz tone detection", w);
    tone_enabled->setChecked(config_.tone_enabled);
    l->addSpacing(5);
    add_control(l, tone_enabled, 5);
    l->addSpacing(10);

    auto* group = new QGroupBox("Tone Sensitivity", w);
    auto* g = new QVBoxLayout(group);
    g->setContentsMargins(10, 10, 10, 10);
    g->setSpacing(0);
    struct Row {
        const char* label;
        bool small;
        SpinEntry** control;
        double from, to, step;
        bool whole;
        QString value;
    };
    const Row rows[] = {
        {"Threshold (lower = more sensitive):", false, &tone_threshold, 0, 1, 0.05, false,
         qs(util::format_float(config_.tone_threshold))},
        {"Min Duration (seconds):", true, &tone_min_duration, 0.1, 10, 0.1, false,
         qs(util::format_float(config_.tone_min_duration))},
        {"Frequency Tolerance (Hz):", true, &tone_tolerance_hz, 5, 100, 5, false,
         qs(util::format_float(config_.tone_tolerance_hz))},
        {"SNR Threshold (dB):", true, &tone_snr_threshold, 5, 30, 1, false,
         qs(util::format_float(config_.tone_snr_threshold))},
        {"Prominence Threshold:", true, &tone_prominence_threshold, 1, 20, 0.5, false,
         qs(util::format_float(config_.tone_prominence_threshold))},
        {"Smooth Frames:", true, &tone_smooth_frames, 1, 20, 1, true,
         QString::number(config_.tone_smooth_frames)},
    };
    bool first = true;
    for (const Row& r : rows) {
        if (!first) {
            g->addSpacing(10);
        }
        first = false;
        auto* label = new QLabel(r.label, group);
        if (r.small) {
            label->setFont(QFont("Segoe UI", 8));
        }
        g->addWidget(label);
        g->addSpacing(5);
        *r.control = spin(group, r.from, r.to, r.step, r.whole, r.value);
        g->addWidget(*r.control, 0, Qt::AlignLeft);
        QString name(r.label);
        name.chop(1);  // the colon
        spin_labels_.emplace_back(*r.control, name);
    }
    l->addWidget(group);
    l->addSpacing(15);
    l->addStretch(1);
    return w;
}

QWidget* SettingsWindow::build_alert_audio() {
    QVBoxLayout* l = nullptr;
    QWidget* w = page(tabs, "Alert Audio", l);
    alert_audio_enabled = new QCheckBox("Enable alert audio playback", w);
    alert_audio_enabled->setChecked(config_.alert_audio_enabled);
    add_control(l, alert_audio_enabled);
    add_heading(l, w, "Output Device");
    alert_audio_device = make_device_box(w, true, config_.alert_audio_device);
    add_control(l, alert_audio_device);
    add_heading(l, w, "Alert Sound File");
    auto* row = new QHBoxLayout();
    alert_audio_clip_path = entry(w, config_.alert_audio_clip_path);
    auto* browse = new QPushButton("Browse...", w);
    browse->setFixedWidth(char_width(browse, 10));
    row->addWidget(alert_audio_clip_path, 1);
    row->addSpacing(5);
    row->addWidget(browse);
    l->addLayout(row);
    l->addSpacing(15);
    connect(browse, &QPushButton::clicked, this, [this] { _browse_file(); });
    l->addStretch(1);
    return w;
}

namespace {

// A labelled two-column grid group; rows added with add_row.
struct FormGroup {
    QGroupBox* box;
    QGridLayout* grid;
    int row = 0;
    void add_row(const QString& label, QWidget* control, bool stretch) {
        auto* l = new QLabel(label, box);
        grid->addWidget(l, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        if (stretch) {
            grid->addWidget(control, row, 1);
        } else {
            grid->addWidget(control, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        }
        ++row;
    }
};

FormGroup form_group(QWidget* parent, const QString& title) {
    auto* box = new QGroupBox(title, parent);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(1, 1);
    return FormGroup{box, grid};
}

}  // namespace

QWidget* SettingsWindow::build_streaming() {
    QVBoxLayout* l = nullptr;
    QWidget* w = page(tabs, "Streaming", l);
    icecast_enabled = new QCheckBox("Enable Icecast streaming", w);
    icecast_enabled->setChecked(config_.icecast_enabled);
    add_control(l, icecast_enabled);
    FormGroup g = form_group(w, "Icecast Server");
    icecast_host = entry(g.box, config_.icecast_host);
    icecast_port = spin(g.box, 1, 65535, 1, true, QString::number(config_.icecast_port));
    icecast_mount = entry(g.box, config_.icecast_mount);
    icecast_username = entry(g.box, config_.icecast_username);
    icecast_password = entry(g.box, config_.icecast_password, true);
    icecast_bitrate = spin(g.box, 8, 320, 8, true, QString::number(config_.icecast_bitrate));
    icecast_name = entry(g.box, config_.icecast_name);
    icecast_description = entry(g.box, config_.icecast_description);
    icecast_genre = entry(g.box, config_.icecast_genre);
    icecast_url = entry(g.box, config_.icecast_url);
    g.add_row("Host:", icecast_host, true);
    g.add_row("Port:", icecast_port, false);
    g.add_row("Mount Point:", icecast_mount, true);
    g.add_row("Username:", icecast_username, true);
    g.add_row("Password:", icecast_password, true);
    g.add_row("Bitrate (kbps):", icecast_bitrate, false);
    g.add_row("Stream Name:", icecast_name, true);
    g.add_row("Description:", icecast_description, true);
    g.add_row("Genre:", icecast_genre, true);
    g.add_row("URL:", icecast_url, true);
    spin_labels_.emplace_back(icecast_port, "Icecast Port");
    spin_labels_.emplace_back(icecast_bitrate, "Icecast Bitrate (kbps)");
    l->addWidget(g.box);
    l->addSpacing(15);
    l->addStretch(1);
    return w;
}

QWidget* SettingsWindow::build_upload() {
    QVBoxLayout* l = nullptr;
    QWidget* w = page(tabs, "Upload", l);
    add_heading(l, w, "Upload Mode");
    upload_mode = choice(w, {"local", "remote", "both"}, qs(config_.upload_mode));
    add_control(l, upload_mode);
    FormGroup g = form_group(w, "FTP/SFTP Server");
    upload_protocol = choice(g.box, {"sftp", "ftp"}, qs(config_.upload_protocol));
    upload_protocol->setFixedWidth(char_width(upload_protocol, 15));
    upload_host = entry(g.box, config_.upload_host);
    upload_port = spin(g.box, 1, 65535, 1, true, QString::number(config_.upload_port));
    upload_username = entry(g.box, config_.upload_username);
    upload_password = entry(g.box, config_.upload_password, true);
    upload_path = entry(g.box, config_.upload_path);
    g.add_row("Protocol:", upload_protocol, false);
    g.add_row("Host:", upload_host, true);
    g.add_row("Port:", upload_port, false);
    g.add_row("Username:", upload_username, true);
    g.add_row("Password:", upload_password, true);
    g.add_row("Remote Path:", upload_path, true);
    spin_labels_.emplace_back(upload_port, "Upload Port");
    l->addWidget(g.box);
    l->addSpacing(15);
    l->addStretch(1);
    return w;
}

QWidget* SettingsWindow::build_webhook() {
    QVBoxLayout* l = nullptr;
    QWidget* w = page(tabs, "Webhook", l);
    webhook_enabled = new QCheckBox("Enable Discord webhook notifications", w);
    webhook_enabled->setChecked(config_.webhook_enabled);
    add_control(l, webhook_enabled);
    add_heading(l, w, "Webhook URL");
    webhook_url = entry(w, config_.webhook_url);
    add_control(l, webhook_url);
    add_heading(l, w, "Station Name");
    station_name = entry(w, config_.station_name);
    add_control(l, station_name, 0);
    l->addStretch(1);
    return w;
}

std::optional<QString> SettingsWindow::_save_settings_to_config() {
    // Every value is checked before any is written, so a refused value
    // leaves the record and the file as they were.
    config::Config c = config_;
    std::optional<QString> failure;
    auto label_of = [this](SpinEntry* s) {
        for (const auto& [control, label] : spin_labels_) {
            if (control == s) {
                return label;
            }
        }
        return QString("value");
    };
    auto decimal = [&](SpinEntry* s, double& field) {
        if (failure) {
            return;
        }
        const std::optional<double> v = parse_decimal(s->text());
        if (!v) {
            failure = QString("\"%1\": \"%2\" is not a number.").arg(label_of(s), s->text());
        } else if (*v < s->from() || *v > s->to()) {
            failure = QString("\"%1\": %2 is outside %3 to %4.")
                          .arg(label_of(s), s->text().trimmed(), range_text(s->from()),
                               range_text(s->to()));
        } else {
            field = *v;
        }
    };
    auto whole = [&](SpinEntry* s, int& field) {
        if (failure) {
            return;
        }
        const std::optional<int> v = parse_whole(s->text());
        if (!v) {
            failure = QString("\"%1\": \"%2\" is not a whole number.").arg(label_of(s), s->text());
        } else if (*v < s->from() || *v > s->to()) {
            failure = QString("\"%1\": %2 is outside %3 to %4.")
                          .arg(label_of(s), s->text().trimmed(), range_text(s->from()),
                               range_text(s->to()));
        } else {
            field = *v;
        }
    };
    auto text = [](QLineEdit* e) { return e->text().toStdString(); };

    c.auto_start = auto_start->isChecked();
    c.audio_device = parse_device_entry(audio_device->currentText());
    if (const auto rate = parse_whole(sample_rate->currentText()); rate && *rate > 0) {
        c.sample_rate = *rate;
    } else {
        failure = QString("\"Sample Rate (Hz)\": \"%1\" is not a whole number.")
                      .arg(sample_rate->currentText());
    }
    c.output_dir = text(output_dir);
    c.eas_enabled = eas_enabled->isChecked();
    c.tone_enabled = tone_enabled->isChecked();
    decimal(tone_threshold, c.tone_threshold);
    decimal(tone_min_duration, c.tone_min_duration);
    decimal(tone_tolerance_hz, c.tone_tolerance_hz);
    decimal(tone_snr_threshold, c.tone_snr_threshold);
    decimal(tone_prominence_threshold, c.tone_prominence_threshold);
    whole(tone_smooth_frames, c.tone_smooth_frames);
    c.alert_audio_enabled = alert_audio_enabled->isChecked();
    c.alert_audio_device = parse_device_entry(alert_audio_device->currentText());
    c.alert_audio_clip_path = text(alert_audio_clip_path);
    c.icecast_enabled = icecast_enabled->isChecked();
    c.icecast_host = text(icecast_host);
    whole(icecast_port, c.icecast_port);
    c.icecast_mount = text(icecast_mount);
    c.icecast_username = text(icecast_username);
    c.icecast_password = text(icecast_password);
    whole(icecast_bitrate, c.icecast_bitrate);
    c.icecast_name = text(icecast_name);
    c.icecast_description = text(icecast_description);
    c.icecast_genre = text(icecast_genre);
    c.icecast_url = text(icecast_url);
    c.upload_mode = upload_mode->currentText().toStdString();
    c.upload_protocol = upload_protocol->currentText().toStdString();
    c.upload_host = text(upload_host);
    whole(upload_port, c.upload_port);
    c.upload_username = text(upload_username);
    c.upload_password = text(upload_password);
    c.upload_path = text(upload_path);
    c.webhook_enabled = webhook_enabled->isChecked();
    c.webhook_url = text(webhook_url);
    c.station_name = text(station_name);

    if (failure) {
        return "Settings not saved. " + *failure;
    }
    try {
        config::save_config(c, config_path_);
    } catch (const std::exception& e) {
        return QString("Settings not saved: %1").arg(e.what());
    }
    config_ = c;
    return std::nullopt;
}

bool SettingsWindow::_apply_settings() {
    if (const std::optional<QString> failure = _save_settings_to_config()) {
        show_error(this, *failure);
        return false;
    }
    if (on_apply_callback_) {
        on_apply_callback_();
    }
    return true;
}

void SettingsWindow::_ok_clicked() {
    if (_apply_settings()) {
        accept();
    }
}

void SettingsWindow::_browse_folder() {
    const QString folder =
        QFileDialog::getExistingDirectory(this, "Select Recording Folder", output_dir->text());
    if (!folder.isEmpty()) {
        output_dir->setText(folder);
    }
}

void SettingsWindow::_browse_file() {
    const QString file =
        QFileDialog::getOpenFileName(this, "Select Alert Audio File", QString(),
                                     "Audio files (*.wav *.mp3 *.flac);;All files (*.*)");
    if (!file.isEmpty()) {
        alert_audio_clip_path->setText(file);
    }
}

}  // namespace nimbuswatch::gui
