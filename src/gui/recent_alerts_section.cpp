#include "gui/recent_alerts_section.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>
#include <exception>

#include "gui/gui_helpers.h"
#include "gui/queued_call.h"

namespace nimbuswatch::gui {

namespace {

enum Column { kTime, kEvent, kPlaces, kLength, kRepeat, kColumns };

// A new file in the logs folder is written in a few steps: one scan after
// the changes settle.
constexpr int kFollowDelayMs = 300;

}  // namespace

QString format_alert_length(const std::optional<double>& seconds) {
    if (!seconds) {
        return QString::fromUtf8("—");
    }
    const long total = std::lround(*seconds);
    if (total < 60) {
        return QString("%1 s").arg(total);
    }
    return QString("%1 min %2 s").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

RecentAlertsSection::RecentAlertsSection(QWidget* parent,
                                         std::function<std::optional<int>()> speaker,
                                         std::function<void(const std::string&)> log,
                                         update::DesktopShell& shell)
    : CollapsibleFrame(parent, "Recent Alerts", true),
      speaker_(std::move(speaker)),
      log_(std::move(log)),
      shell_(shell),
      player_([this](const std::filesystem::path& path, const std::string& error) {
          post_queued(this, [this, path, error] { on_play_finished(path, error); });
      }) {
    QWidget* c = content();
    auto* layout = new QVBoxLayout(c);
    layout->setContentsMargins(0, 0, 0, 0);
    list = new QTreeWidget(c);
    list->setColumnCount(kColumns);
    list->setHeaderLabels({"Time", "Event", "Places", "Length", "Repeat"});
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setAllColumnsShowFocus(true);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(kPlaces, QHeaderView::Stretch);
    for (int column : {kTime, kEvent, kLength, kRepeat}) {
        list->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    // About six rows; the list scrolls for more.
    list->setFixedHeight(QFontMetrics(list->font()).lineSpacing() * 8 + 2 * list->frameWidth());
    layout->addWidget(list);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 5, 0, 0);
    play_btn = new QPushButton("&Play", c);
    folder_btn = new QPushButton("&Open Folder", c);
    play_btn->setMinimumWidth(char_width(play_btn, 10));
    row->addStretch(1);
    row->addWidget(play_btn);
    row->addSpacing(5);
    row->addWidget(folder_btn);
    layout->addLayout(row);

    connect(play_btn, &QPushButton::clicked, this, [this] { toggle_play(); });
    connect(folder_btn, &QPushButton::clicked, this, [this] { open_folder(); });
    connect(list, &QTreeWidget::itemDoubleClicked, this, [this] { toggle_play(); });
    connect(list, &QTreeWidget::itemSelectionChanged, this, [this] { show_buttons(); });

    follow_timer_.setSingleShot(true);
    connect(&follow_timer_, &QTimer::timeout, this, [this] { refresh(); });
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this,
            [this] { follow_timer_.start(kFollowDelayMs); });
    show_buttons();
}

RecentAlertsSection::~RecentAlertsSection() {
    player_.stop();
    if (scanner_.joinable()) {
        scanner_.join();  // reads at most a few hundred small files
    }
}

void RecentAlertsSection::set_output_dir(const std::filesystem::path& dir) {
    if (dir == dir_ && scans_ > 0) {
        return;
    }
    dir_ = dir;
    watch();
    refresh();
}

void RecentAlertsSection::watch() {
    if (!watcher_.directories().isEmpty()) {
        watcher_.removePaths(watcher_.directories());
    }
    // The logs folder, or the output directory until it has one.
    std::error_code ec;
    const std::filesystem::path logs = dir_ / "logs";
    const std::filesystem::path watched = std::filesystem::is_directory(logs, ec) ? logs : dir_;
    if (std::filesystem::is_directory(watched, ec)) {
        watcher_.addPath(QString::fromStdString(watched.string()));
    }
}

void RecentAlertsSection::refresh() {
    if (scanner_.joinable()) {
        scan_again_ = true;
        return;
    }
    start_scan();
}

void RecentAlertsSection::start_scan() {
    scan_again_ = false;
    const std::filesystem::path dir = dir_;
    scanner_ = std::thread([this, dir] {
        std::vector<monitor::AlertHistoryEntry> found;
        try {
            found = monitor::read_alert_history(dir, kMaxAlerts);
        } catch (const std::exception&) {
            found.clear();  // an unreadable directory lists nothing
        }
        // The section waits for this thread before it goes away.
        post_queued(this,
                    [this, found = std::move(found)]() mutable { on_scan_done(std::move(found)); });
    });
}

void RecentAlertsSection::on_scan_done(std::vector<monitor::AlertHistoryEntry> entries) {
    if (scanner_.joinable()) {
        scanner_.join();  // it has posted this as its last act
    }
    ++scans_;
    entries_ = std::move(entries);
    show_entries();
    watch();  // the logs folder may be new
    if (scan_again_) {
        start_scan();
    }
}

void RecentAlertsSection::show_entries() {
    const monitor::AlertHistoryEntry* before = selected();
    const std::string selected_name = before != nullptr ? before->name : std::string();
    list->clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const monitor::AlertHistoryEntry& e = entries_[i];
        auto* item = new QTreeWidgetItem(list);
        item->setText(kTime, qs(e.local_time));
        item->setText(kEvent, qs(e.event_name));
        QStringList places;
        for (const std::string& p : e.places) {
            places << qs(p);
        }
        item->setText(kPlaces, places.join("; "));
        item->setToolTip(kPlaces, places.join("\n"));
        item->setText(kLength, format_alert_length(e.duration_seconds));
        item->setText(kRepeat, e.repeat ? QString::fromUtf8("↻ repeat") : QString());
        item->setData(kTime, Qt::UserRole, static_cast<qulonglong>(i));
        if (!e.wav_path) {
            item->setToolTip(kTime, "The recording is not in the output directory");
        }
        if (e.name == selected_name) {
            item->setSelected(true);
        }
    }
    show_buttons();
}

const monitor::AlertHistoryEntry* RecentAlertsSection::selected() const {
    const QList<QTreeWidgetItem*> items = list->selectedItems();
    if (items.isEmpty()) {
        return nullptr;
    }
    const auto i = items.first()->data(kTime, Qt::UserRole).toULongLong();
    return i < entries_.size() ? &entries_[i] : nullptr;
}

void RecentAlertsSection::show_buttons() {
    const monitor::AlertHistoryEntry* e = selected();
    const bool playing = player_.playing() || playing_path_.has_value();
    play_btn->setText(playing ? "&Stop" : "&Play");
    play_btn->setEnabled(playing || (e != nullptr && e->wav_path));
    folder_btn->setEnabled(e != nullptr || !dir_.empty());
}

void RecentAlertsSection::toggle_play() {
    if (playing_path_) {
        player_.stop();
        return;  // the player's end shows Play again
    }
    const monitor::AlertHistoryEntry* e = selected();
    if (e == nullptr || !e->wav_path) {
        return;
    }
    playing_path_ = *e->wav_path;
    log_("Playing " + e->wav_path->filename().string());
    player_.play(*e->wav_path, speaker_());
    show_buttons();
}

void RecentAlertsSection::on_play_finished(const std::filesystem::path& path,
                                           const std::string& error) {
    if (!error.empty()) {
        log_("Cannot play " + path.filename().string() + ": " + error);
    }
    if (playing_path_ == path && !player_.playing()) {
        playing_path_.reset();
    }
    show_buttons();
}

void RecentAlertsSection::open_folder() {
    const monitor::AlertHistoryEntry* e = selected();
    // The selected recording, or the output directory itself.
    const std::filesystem::path file = e != nullptr && e->wav_path ? *e->wav_path : dir_ / ".";
    try {
        update::show_in_file_manager(shell_, file);
    } catch (const std::exception& ex) {
        log_(std::string("Cannot open the folder: ") + ex.what());
    }
}

}  // namespace nimbuswatch::gui
