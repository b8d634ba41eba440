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
#include <QScrollArea>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "config/ini_file.h"
#include "gui/setting_conversions.h"
#include "gui/spin_entry.h"

namespace nimbuswatch::gui {

namespace {

using config::Kind;
using config::Layout;
using config::SettingField;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

int char_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars + 16;
}

void add_heading(QVBoxLayout* layout, QWidget* parent, const QString& text) {
    auto* label = new QLabel(text, parent);
    QFont f("Segoe UI", 10);
    f.setBold(true);
    label->setFont(f);
    layout->addWidget(label);
    layout->addSpacing(10);
}

QComboBox* choice_box(QWidget* parent, std::span<const char* const> items, const QString& current) {
    auto* box = new QComboBox(parent);
    box->setEditable(false);
    for (const char* item : items) {
        box->addItem(item);
    }
    if (box->findText(current) < 0) {
        box->addItem(current);  // a value from the file that the list does not offer
    }
    box->setCurrentText(current);
    return box;
}

// A masked entry ("*" for each character) with a "Show" toggle beside it.
QWidget* secret_entry(QWidget* parent, const QString& value, QLineEdit*& entry) {
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    entry = new QLineEdit(value, holder);
    entry->setEchoMode(QLineEdit::Password);
    entry->setStyleSheet("lineedit-password-character: 42;");
    auto* show = new QToolButton(holder);
    show->setText("Show");
    show->setCheckable(true);
    show->setFocusPolicy(Qt::TabFocus);
    show->setToolTip("Show or hide the text");
    QObject::connect(show, &QToolButton::toggled, entry, [entry, show](bool shown) {
        entry->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        show->setText(shown ? "Hide" : "Show");
    });
    row->addWidget(entry, 1);
    row->addWidget(show);
    return holder;
}

bool stretches(const SettingField& field) {
    return field.kind != Kind::Int && field.kind != Kind::Float && field.kind != Kind::Choice;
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
    resize(660, 750);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tabs = new QTabWidget(this);
    auto* tabs_holder = new QVBoxLayout();
    tabs_holder->setContentsMargins(5, 5, 5, 5);
    tabs_holder->addWidget(tabs);
    layout->addLayout(tabs_holder, 1);
    for (const char* title : config::kSettingsTabs) {
        // A tab taller than the dialog (the filters) scrolls; the others fit.
        auto* scroll = new QScrollArea(tabs);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(build_tab(title));
        tabs->addTab(scroll, title);
    }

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

QWidget* SettingsWindow::build_tab(const char* title) {
    auto* page = new QWidget(tabs);
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(15, 15, 15, 15);
    l->setSpacing(0);
    const int tab = tabs->count();

    QGroupBox* group = nullptr;
    QVBoxLayout* stack = nullptr;
    QGridLayout* grid = nullptr;
    int rows = 0;
    for (const SettingField* field : config::tab_fields(title)) {
        const QString label = field->label;
        if (field->layout == Layout::Page) {
            group = nullptr;
            QWidget* control = make_control(*field, page);
            if (field->kind == Kind::Bool) {
                if (field->heading != nullptr) {
                    add_heading(l, page, field->heading);
                }
            } else {
                add_heading(l, page, label);
            }
            l->addWidget(control->parentWidget() == page ? control : control->parentWidget());
            l->addSpacing(15);
            controls_.push_back({field, control, tab});
            continue;
        }
        if (group == nullptr || group->title() != field->group) {
            group = new QGroupBox(field->group, page);
            rows = 0;
            if (field->layout == Layout::Stack) {
                stack = new QVBoxLayout(group);
                stack->setContentsMargins(10, 10, 10, 10);
                stack->setSpacing(0);
            } else {
                grid = new QGridLayout(group);
                grid->setContentsMargins(10, 10, 10, 10);
                grid->setHorizontalSpacing(10);
                grid->setVerticalSpacing(10);
                grid->setColumnStretch(1, 1);
            }
            l->addWidget(group);
            l->addSpacing(15);
        }
        QWidget* control = make_control(*field, group);
        QWidget* placed = control->parentWidget() == group ? control : control->parentWidget();
        if (field->kind == Kind::Bool) {
            // A check box carries its own label, across the group.
            if (field->layout == Layout::Stack) {
                if (rows > 0) {
                    stack->addSpacing(10);
                }
                stack->addWidget(placed, 0, Qt::AlignLeft);
            } else {
                grid->addWidget(placed, rows, 0, 1, 2, Qt::AlignLeft | Qt::AlignVCenter);
            }
            ++rows;
            controls_.push_back({field, control, tab});
            continue;
        }
        auto* text = new QLabel(label, group);
        text->setBuddy(control);
        if (field->layout == Layout::Stack) {
            if (rows > 0) {
                stack->addSpacing(10);
                text->setFont(QFont("Segoe UI", 8));
            }
            stack->addWidget(text);
            stack->addSpacing(5);
            stack->addWidget(placed, 0, Qt::AlignLeft);
        } else {
            grid->addWidget(text, rows, 0, Qt::AlignLeft | Qt::AlignVCenter);
            if (stretches(*field)) {
                grid->addWidget(placed, rows, 1);
            } else {
                grid->addWidget(placed, rows, 1, Qt::AlignLeft | Qt::AlignVCenter);
            }
        }
        ++rows;
        controls_.push_back({field, control, tab});
    }
    l->addStretch(1);
    return page;
}

// The control itself; a Browse... button or a Show toggle goes with it in a
// holder widget (its parent) that the caller places instead.
QWidget* SettingsWindow::make_control(const SettingField& field, QWidget* parent) {
    const QString value = qs(config::value_text(field, config_));
    switch (field.kind) {
        case Kind::Bool: {
            auto* box = new QCheckBox(field.label, parent);
            box->setChecked(value == "True");
            return box;
        }
        case Kind::Int:
        case Kind::Float: {
            if (!field.choices.empty()) {
                return choice_box(parent, field.choices, value);
            }
            auto* spin =
                new SpinEntry(field.min, field.max, field.step, field.kind == Kind::Int, parent);
            spin->setText(value);
            spin->setFixedWidth(char_width(spin, 10) + 20);
            return spin;
        }
        case Kind::Choice: {
            QComboBox* box = choice_box(parent, field.choices, value);
            if (field.layout == Layout::Grid) {
                box->setFixedWidth(char_width(box, 15));
            }
            return box;
        }
        case Kind::Secret:
        case Kind::SecretAddress: {
            QLineEdit* entry = nullptr;
            secret_entry(parent, value, entry);
            return entry;
        }
        case Kind::Folder:
        case Kind::File: {
            auto* entry = new QLineEdit(value);
            with_browse_button(field, entry, parent);
            return entry;
        }
        case Kind::InputDevice:
        case Kind::OutputDevice:
            return make_device_box(parent, field.kind == Kind::OutputDevice,
                                   config::parse_device(value.toStdString()));
        case Kind::Text:
        case Kind::EventPatterns:
        case Kind::Locations:
        case Kind::Originators:
        case Kind::Command:
            break;
    }
    return new QLineEdit(value, parent);
}

QWidget* SettingsWindow::with_browse_button(const SettingField& field, QWidget* entry,
                                            QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    entry->setParent(holder);
    auto* browse = new QPushButton("Browse...", holder);
    browse->setFixedWidth(char_width(browse, 10));
    row->addWidget(entry, 1);
    row->addWidget(browse);
    auto* line = qobject_cast<QLineEdit*>(entry);
    const bool folder = field.kind == Kind::Folder;
    const QString title = field.browse_title;
    const QString filter = field.browse_filter != nullptr ? field.browse_filter : "";
    connect(browse, &QPushButton::clicked, this, [this, line, folder, title, filter] {
        const QString chosen = folder
                                   ? QFileDialog::getExistingDirectory(this, title, line->text())
                                   : QFileDialog::getOpenFileName(this, title, QString(), filter);
        if (!chosen.isEmpty()) {
            line->setText(chosen);
        }
    });
    return holder;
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

QWidget* SettingsWindow::control(std::string_view section, std::string_view key) const {
    const SettingField* field = config::find_setting(section, key);
    for (const Control& c : controls_) {
        if (c.field == field) {
            return c.widget;
        }
    }
    return nullptr;
}

std::string SettingsWindow::value_of(const Control& c) const {
    if (auto* box = qobject_cast<QCheckBox*>(c.widget)) {
        return box->isChecked() ? "True" : "False";
    }
    if (auto* spin = qobject_cast<SpinEntry*>(c.widget)) {
        return spin->text().toStdString();
    }
    if (auto* box = qobject_cast<QComboBox*>(c.widget)) {
        if (c.field->kind == Kind::InputDevice || c.field->kind == Kind::OutputDevice) {
            const std::optional<int> device = parse_device_entry(box->currentText());
            return device ? std::to_string(*device) : std::string();
        }
        return box->currentText().toStdString();
    }
    if (auto* entry = qobject_cast<QLineEdit*>(c.widget)) {
        return entry->text().toStdString();
    }
    return {};
}

std::optional<QString> SettingsWindow::_save_settings_to_config() {
    // Every value is checked before any is written, so a refused value
    // leaves the record and the file as they were.
    config::Config c = config_;
    for (const Control& control : controls_) {
        const std::string text = value_of(control);
        const config::ValueCheck check = config::check_value(*control.field, text);
        if (!check) {
            tabs->setCurrentIndex(control.tab);
            control.widget->setFocus(Qt::OtherFocusReason);
            const QString field =
                QString("\"%1\" (%2 tab)")
                    .arg(qs(config::field_name(*control.field)), tabs->tabText(control.tab));
            if (check.result == config::ValueCheck::Result::NotOfKind) {
                return QString("Settings not saved. %1: %2 is %3.")
                    .arg(field, qs(config::quote_for_message(text)), qs(check.why));
            }
            return QString("Settings not saved. %1: %2 %3.")
                .arg(field, qs(check.shown), qs(check.why));
        }
        config::store_value(*control.field, text, c);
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

}  // namespace nimbuswatch::gui
