#include "gui/update_checker_gui.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "gui/nwr_recorder_gui.h"
#include "gui/queued_call.h"
#include "util/text.h"

namespace nimbuswatch::gui {

using namespace std::chrono_literals;

// Queued calls to a GUI-thread object that can be shut: once close() has
// run, nothing posted through the box runs any more, whether it is still
// queued, waiting for its delay, or not yet posted.
class PostBox : public std::enable_shared_from_this<PostBox> {
  public:
    explicit PostBox(QObject* target) : target_(target) {}

    // GUI thread.
    void close() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }
    bool open() const {
        std::lock_guard lock(mutex_);
        return target_ != nullptr;
    }

    // Any thread: runs `fn` on the target's thread after `delay_ms`.
    void post(std::function<void()> fn, int delay_ms = 0) {
        std::lock_guard lock(mutex_);
        if (target_ == nullptr) {
            return;
        }
        // The target lives until the box is closed, and closing takes the lock.
        QObject* target = target_;
        std::shared_ptr<PostBox> self = shared_from_this();
        post_queued(target, [self, target, delay_ms, fn = std::move(fn)]() mutable {
            if (!self->open()) {
                return;
            }
            if (delay_ms <= 0) {
                fn();
                return;
            }
            QTimer::singleShot(delay_ms, target, [self, fn = std::move(fn)] {
                if (self->open()) {
                    fn();
                }
            });
        });
    }

  private:
    mutable std::mutex mutex_;
    QObject* target_;
};

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QFont font(const char* family, int points, bool bold = false,
           QFont::StyleHint hint = QFont::SansSerif) {
    QFont f(family, points);
    f.setStyleHint(hint);
    f.setBold(bold);
    return f;
}

// The height `layout` needs at `width` with each row at its smallest (a
// word-wrapping label at the lines that width gives it). The top-level
// layout does not ask for this itself when the dialog has a minimum size.
int minimum_height(QBoxLayout& layout, int width) {
    const QMargins m = layout.contentsMargins();
    const int inner = width - m.left() - m.right();
    int height = m.top() + m.bottom();
    int shown = 0;
    for (int i = 0; i < layout.count(); ++i) {
        QLayoutItem* item = layout.itemAt(i);
        // A row hidden now (the progress bar) is counted: it shows later.
        if (QWidget* w = item->widget()) {
            height += w->hasHeightForWidth()
                          ? std::max(w->heightForWidth(std::min(inner, w->maximumWidth())),
                                     w->minimumSizeHint().height())
                          : std::max(w->minimumHeight(), w->minimumSizeHint().height());
        } else if (item->spacerItem() != nullptr) {
            height += item->sizeHint().height();
            continue;
        } else {
            height += item->minimumSize().height();
        }
        ++shown;
    }
    return height + std::max(0, shown - 1) * std::max(0, layout.spacing());
}

// Long runs without a blank (a SHA-256 digest) get places to break, so a
// word-wrapping label can fit them to its width.
QString breakable(const QString& text) {
    constexpr int kRun = 16;
    QString out;
    int run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > kRun) {
            out += QChar(0x200B);
            run = 1;
        }
        out += c;
    }
    return out;
}

int floor_half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

}  // namespace

QString format_changelog(const std::vector<std::string>& items) {
    if (items.empty()) {
        return "No changelog available.";
    }
    QStringList lines;
    for (const std::string& item : items) {
        const QString text = qs(item);
        const QString trimmed = text.trimmed();
        if (trimmed.isEmpty()) {
            lines << QString();
        } else if (trimmed.startsWith('-') || trimmed.startsWith(QChar(0x2022)) ||
                   trimmed.startsWith('*') || trimmed.startsWith('v')) {
            lines << text;
        } else {
            lines << QString::fromUtf8("• ") + trimmed;
        }
    }
    return lines.join('\n');
}

std::optional<DownloadProgress> download_progress(std::uint64_t received, std::uint64_t total) {
    if (total == 0) {
        return std::nullopt;
    }
    constexpr std::uint64_t kMiB = 1024 * 1024;
    DownloadProgress p;
    // received * 100 cannot overflow for any download size the checker allows.
    p.percent = static_cast<int>(std::min<std::uint64_t>(received * 100 / total, 100));
    p.text = QString("Downloading... %1 MB / %2 MB")
                 .arg(QString::number(received / kMiB), QString::number(total / kMiB));
    return p;
}

UpdateCheckerGUI::UpdateCheckerGUI(NWRRecorderGUI* parent, std::string current_version,
                                   update::UpdateSource source, update::DesktopShell& shell)
    : QObject(nullptr),
      parent_(parent),
      core_(std::make_shared<Core>(std::move(current_version), std::move(source), shell)),
      box_(std::make_shared<PostBox>(this)) {}

UpdateCheckerGUI::~UpdateCheckerGUI() {
    box_->close();
    if (dialog_box_) {
        dialog_box_->close();
    }
    download_stop_.request_stop();
    delete dialog.data();
    // A download ends within about a second of the stop request; a check
    // that is still waiting on the network is left to finish on its own
    // (it holds the checker, and its result is dropped).
    reap_worker(3s);
}

bool UpdateCheckerGUI::busy() const {
    return worker_.thread.joinable() && !worker_.done->load();
}

void UpdateCheckerGUI::reap_worker(std::chrono::milliseconds limit) {
    if (!worker_.thread.joinable()) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!worker_.done->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    if (worker_.done->load()) {
        worker_.thread.join();
    } else {
        worker_.thread.detach();
    }
}

void UpdateCheckerGUI::start_worker(std::function<void()> work) {
    reap_worker(0ms);
    auto done = std::make_shared<std::atomic<bool>>(false);
    worker_.done = done;
    worker_.thread = std::thread([work = std::move(work), done] {
        work();
        done->store(true);
    });
}

bool UpdateCheckerGUI::check_async(CheckCallback callback) {
    if (busy()) {
        return false;
    }
    std::shared_ptr<Core> core = core_;
    std::shared_ptr<PostBox> box = box_;
    start_worker([this, core, box, callback = std::move(callback)] {
        update::CheckResult result;
        try {
            result = core->checker.check_for_updates();
        } catch (const std::exception& e) {
            result = update::CheckResult{};
            result.error = e.what();
        }
        // `this` is only used on the GUI thread, and only while the box is open.
        box->post([this, result, callback] { on_check_done(result, callback); });
    });
    return true;
}

void UpdateCheckerGUI::on_check_done(const update::CheckResult& result,
                                     const CheckCallback& callback) {
    update_available_ = result.available;
    update_info_ = result.manifest;
    package_hint_ = result.package_hint;
    check_error_ = result.failed() ? result.error : std::string();
    not_configured_ = result.not_configured;
    if (callback) {
        callback(result);
    }
}

void UpdateCheckerGUI::show_update_dialog() {
    if (not_configured_) {
        parent_->prompts.information(parent_, "No Updates", update::kUpdatesNotConfigured);
        return;
    }
    if (!check_error_.empty() && !update_info_) {
        parent_->prompts.error(parent_, "Error", qs("Update check failed: " + check_error_));
        return;
    }
    if (!update_available_ || !update_info_) {
        parent_->prompts.information(parent_, "No Updates", "You are running the latest version.");
        return;
    }
    if (dialog) {
        dialog->close();
    }
    const update::UpdateManifest& info = *update_info_;

    auto* d = new QDialog(parent_);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle("Update Available");
    d->setWindowModality(Qt::ApplicationModal);
    d->setMinimumSize(400, 350);
    d->resize(500, 420);
    dialog = d;
    dialog_box_ = std::make_shared<PostBox>(this);
    download_stop_ = std::stop_source();
    connect(d, &QDialog::finished, this, [this, d] {
        if (dialog == d) {
            on_dialog_closed();
        }
    });

    auto* outer = new QVBoxLayout(d);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(0);

    heading_label = new QLabel(QString("Nimbuswatch v%1 is available!").arg(qs(info.version)), d);
    heading_label->setFont(font("Segoe UI", 14, true));
    heading_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    outer->addWidget(heading_label);
    sub_heading_label =
        new QLabel(QString::fromUtf8("You have v%1 • Released: %2")
                       .arg(qs(core_->checker.current_version()), qs(info.release_date)),
                   d);
    sub_heading_label->setFont(font("Segoe UI", 9));
    sub_heading_label->setStyleSheet("color: gray;");
    sub_heading_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    outer->addWidget(sub_heading_label);
    outer->addSpacing(10);

    notes_label = nullptr;
    if (info.release_notes && !info.release_notes->empty()) {
        notes_label = new QLabel(qs(*info.release_notes), d);
        notes_label->setFont(font("Segoe UI", 10));
        notes_label->setWordWrap(true);
        notes_label->setMaximumWidth(450);
        notes_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        outer->addWidget(notes_label);
        outer->addSpacing(10);
    }

    auto* whats_new = new QLabel("What's New:", d);
    whats_new->setFont(font("Segoe UI", 10, true));
    whats_new->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    outer->addWidget(whats_new);
    outer->addSpacing(5);

    auto* changes = new QPlainTextEdit(d);
    changes->setFont(font("Consolas", 9, false, QFont::Monospace));
    changes->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    changes->setWordWrapMode(QTextOption::WordWrap);
    changes->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    changes->document()->setDocumentMargin(8);
    changes->setPlainText(format_changelog(info.changelog));
    changes->setReadOnly(true);
    // Ten lines when there is room; at the dialog's smallest it scrolls
    // rather than push the rows below over each other.
    const int line = QFontMetrics(changes->font()).lineSpacing();
    changes->setMinimumHeight(line * 3 + 16 + 2 * changes->frameWidth());
    changes->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    changelog_text = changes;
    outer->addWidget(changes, 1);
    outer->addSpacing(15);

    package_label = nullptr;
    if (package_hint_) {
        // The command on a line of its own, as it is typed.
        const std::string& hint = package_hint_->text;
        const std::string lead = hint.substr(0, hint.size() - package_hint_->command.size());
        QString text = QString("%1<br><tt>%2</tt>")
                           .arg(qs(util::trim(lead)).toHtmlEscaped(),
                                qs(package_hint_->command).toHtmlEscaped());
        if (!package_hint_->link.empty()) {
            const QString link = qs(package_hint_->link).toHtmlEscaped();
            text += QString("<br>Download page: <a href=\"%1\">%1</a>").arg(link);
        }
        package_label = new QLabel(text, d);
        package_label->setTextFormat(Qt::RichText);
        package_label->setWordWrap(true);
        package_label->setOpenExternalLinks(true);
        package_label->setTextInteractionFlags(Qt::TextBrowserInteraction);
        outer->addWidget(package_label);
        outer->addSpacing(10);
    }

    status_label = new QLabel(QString(), d);
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setWordWrap(true);  // a failure's reason can be long
    outer->addWidget(status_label);
    progress_bar = new QProgressBar(d);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    // 400 px where the dialog has them.
    progress_bar->setMinimumWidth(300);
    progress_bar->setMaximumWidth(400);
    progress_bar->setTextVisible(false);
    progress_bar->hide();
    outer->addWidget(progress_bar, 0, Qt::AlignHCenter);
    outer->addSpacing(10);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    download_btn = new QPushButton("Download && Install", d);
    later_btn = new QPushButton("Later", d);
    buttons->addWidget(download_btn);
    if (package_hint_) {
        download_btn->hide();  // the package manager installs it, not us
    } else {
        buttons->addSpacing(10);
    }
    buttons->addWidget(later_btn);
    buttons->addStretch(1);
    outer->addLayout(buttons);
    connect(download_btn, &QPushButton::clicked, this, [this] { download_and_install(); });
    connect(later_btn, &QPushButton::clicked, d, &QDialog::reject);

    // Centre over the parent once the layout is settled, never smaller than
    // what its rows need at its narrowest.
    d->ensurePolished();
    outer->activate();
    d->setMinimumHeight(std::max(350, minimum_height(*outer, 400)));
    d->resize(d->size().expandedTo(d->minimumSize()));
    d->move(parent_->x() + floor_half(parent_->width() - d->width()),
            parent_->y() + floor_half(parent_->height() - d->height()));
    d->show();
}

void UpdateCheckerGUI::on_dialog_closed() {
    // Nothing of this dialog's download may happen after it closed: no
    // widget change, no message box, no installer start.
    if (dialog_box_) {
        dialog_box_->close();
    }
    download_stop_.request_stop();
}

update::UpdateChecker::ProgressCallback UpdateCheckerGUI::progress_function() {
    std::shared_ptr<PostBox> box = dialog_box_;
    if (!box) {
        return {};
    }
    // Only changes are posted: a fast download would otherwise queue two
    // calls per chunk.
    auto last = std::make_shared<std::pair<int, QString>>(-1, QString());
    return [this, box, last](std::uint64_t received, std::uint64_t total) {
        const std::optional<DownloadProgress> p = download_progress(received, total);
        if (!p || (p->percent == last->first && p->text == last->second)) {
            return;
        }
        *last = {p->percent, p->text};
        box->post([this, percent = p->percent] { progress_bar->setValue(percent); });
        box->post([this, text = p->text] { status_label->setText(text); });
    };
}

void UpdateCheckerGUI::download_and_install() {
    if (!dialog || !dialog_box_ || !dialog_box_->open() || busy() || package_hint_) {
        return;
    }
    download_btn->setEnabled(false);
    later_btn->setEnabled(false);
    progress_bar->setValue(0);
    progress_bar->show();
    status_label->setText("Downloading...");

    std::shared_ptr<Core> core = core_;
    std::shared_ptr<PostBox> box = dialog_box_;
    const std::stop_token stop = download_stop_.get_token();
    update::UpdateChecker::ProgressCallback progress = progress_function();
    start_worker([this, core, box, stop, progress] {
        std::optional<std::filesystem::path> path;
        try {
            path = core->checker.download_update("installer", progress, stop);
        } catch (const std::exception&) {
            path.reset();  // a manifest entry of the wrong shape: a failed download
        }
        // The posted functions run on the GUI thread while the dialog is open.
        if (path) {
            box->post([this] { status_label->setText("Installing..."); });
            box->post([this, p = *path] { _launch_installer(p); }, 500);
            return;
        }
        // The reason stays in the dialog (the status line's last text was
        // the progress).
        const std::string reason = core->checker.last_error();
        box->post([this, reason] {
            const QString why = breakable(qs(reason));
            status_label->setText(why.isEmpty()                       ? QString("Download failed.")
                                  : why.startsWith("Download failed") ? why
                                                                      : "Download failed: " + why);
        });
        box->post([this] {
            parent_->prompts.error(dialog, "Download Failed",
                                   "Failed to download update. Please try again later.");
        });
        box->post([this] {
            download_btn->setEnabled(true);
            later_btn->setEnabled(true);
        });
        box->post([this] { progress_bar->hide(); });
    });
}

void UpdateCheckerGUI::_launch_installer(const std::filesystem::path& path) {
    std::shared_ptr<PostBox> box = dialog_box_;
    if (!dialog || !box || !box->open()) {
        return;
    }
    if (parent_->is_running() || parent_->is_stopping()) {
        parent_->log("Stopping monitoring before the update is installed");
    }
    // A running monitor finishes its recording and uploads first (at most
    // the window's stop limit).
    parent_->stop_monitoring_then([this, box, path] {
        if (!box->open()) {
            return;  // the dialog closed meanwhile: no launch
        }
        if (core_->checker.install_update(path)) {
            parent_->prompts.information(dialog, "Installing Update",
                                         "The installer will now run. Nimbuswatch will close.\n\n"
                                         "If nothing happens, click OK and the download folder "
                                         "will open.");
            core_->checker.open_download_folder(path);
            if (dialog) {
                dialog->close();
            }
            parent_->close();
            return;
        }
        if (parent_->prompts.question(dialog, "Installation Issue",
                                      QString("Could not automatically run the installer.\n\n"
                                              "The update was downloaded to:\n%1\n\n"
                                              "Would you like to open the folder to run it "
                                              "manually?")
                                          .arg(QString::fromStdString(path.string())))) {
            core_->checker.open_download_folder(path);
        }
    });
}

}  // namespace nimbuswatch::gui
