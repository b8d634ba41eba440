// The Help menu's update check, the update dialog and the About box, with
// the checker talking to a local HTTPS server that trusts only its own CA.

#include <openssl/sha.h>
#include <stdlib.h>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gui/nwr_recorder_gui.h"
#include "gui/update_checker_gui.h"
#include "gui/window_mode.h"
#include "gui_test_support.h"
#include "net/http_client.h"
#include "support/https_server.h"
#include "support/signing_key.h"
#include "update/version.h"

using namespace nimbuswatch;
using namespace nimbuswatch::gui;
using nlohmann::json;

namespace {

std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Records what would be started; can report what the window was doing then.
class RecordingShell final : public update::DesktopShell {
  public:
    update::DesktopSystem system() const override { return update::DesktopSystem::other; }
    void start_detached(const std::vector<std::string>& argv) override {
        std::lock_guard lock(mutex);
        started.push_back(argv);
        if (on_start) {
            on_start();
        }
        if (fail_first && started.size() == 1) {
            throw std::runtime_error("cannot start");
        }
    }
    std::intptr_t shell_execute(const std::string&, const std::filesystem::path&,
                                const std::string&) override {
        return 0;
    }
    std::vector<std::vector<std::string>> list() {
        std::lock_guard lock(mutex);
        return started;
    }

    std::mutex mutex;
    std::vector<std::vector<std::string>> started;
    std::function<void()> on_start;
    bool fail_first = false;
};

bool hidden(const QWidget* w) {
    return w == nullptr || w->isHidden();
}
bool visible(const QWidget* w) {
    return w != nullptr && w->isVisible();
}

struct Prompt {
    QString kind, title, text;
};

}  // namespace

class UpdateDialogTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<testing::PrivateDir> dir_;
    std::unique_ptr<test::HttpsServer> server_;
    std::unique_ptr<RecordingShell> shell_;
    std::unique_ptr<test::SigningKey> release_key_;
    bool package_build_ = false;
    bool apt_repository_ = false;
    std::vector<Prompt> prompts_;
    bool answer_ = false;
    const std::string installer_ = "#!/bin/sh\nexit 0\n";

    // A window whose prompts are recorded and whose updater asks the test
    // server, as version 1.2.0 (signed by the test's release key).
    std::unique_ptr<NWRRecorderGUI> window(StartCallback start = {}) {
        auto w = std::make_unique<NWRRecorderGUI>(std::move(start));
        w->prompts.question = [this](QWidget*, const QString& title, const QString& text) {
            prompts_.push_back({"question", title, text});
            return answer_;
        };
        w->prompts.information = [this](QWidget*, const QString& title, const QString& text) {
            prompts_.push_back({"information", title, text});
        };
        w->prompts.error = [this](QWidget*, const QString& title, const QString& text) {
            prompts_.push_back({"error", title, text});
        };
        update::UpdateSource source;
        source.manifest_url = server_->url("/update.json");
        source.public_key = release_key_->public_key();
        source.package_build = package_build_;
        source.deb_architecture = "amd64";
        RecordingShell* shell = shell_.get();
        const bool repository = apt_repository_;
        w->make_updater = [source, shell, repository](NWRRecorderGUI& parent) {
            auto updater = std::make_unique<UpdateCheckerGUI>(&parent, "1.2.0", source, *shell);
            updater->checker().set_repository_probe([repository] { return repository; });
            return updater;
        };
        return w;
    }

    json manifest(const std::string& filename = "Setup.sh") {
        return json{
            {"version", "9.0.0"},
            {"release_date", "2026-01-02"},
            {"release_notes", "Faster decoding."},
            {"changelog", {"Better audio", " - fixed"}},
            {"download_base_url", server_->url("/dl/")},
            {"files",
             {{"installer", {{"filename", filename}, {"sha256", sha256_hex(installer_)}}}}}};
    }
    // The manifest and its signature (update.json.sig).
    void serve_manifest(const json& m) {
        const std::string body = m.dump();
        server_->enqueue_response(200, {{"Content-Type", "application/json"}}, body);
        server_->enqueue_response(200, {}, release_key_->sign(body));
    }
    void serve_installer(double delay_seconds = 0.0) {
        server_->enqueue_response(200, {}, installer_, delay_seconds);
    }

    // Runs the menu's check against a served manifest until the dialog shows.
    bool open_dialog(NWRRecorderGUI& w) {
        serve_manifest(manifest());
        w._check_for_updates();
        if (!QTest::qWaitFor([&] { return w.updater() && w.updater()->dialog; }, 20000)) {
            return false;
        }
        return visible(w.updater()->dialog);
    }

    int requests_to(const std::string& prefix) const {
        int n = 0;
        for (const auto& r : server_->requests()) {
            n += r.path.rfind(prefix, 0) == 0;
        }
        return n;
    }

  private slots:
    void init() {
        dir_ = std::make_unique<testing::PrivateDir>();
        config::save_config(testing::quiet_config(dir_->path()), "config.ini");
        server_ = std::make_unique<test::HttpsServer>();
        ::setenv(net::kCaFileVariable, server_->ca_file().c_str(), 1);
        ::setenv("TMPDIR", dir_->path().c_str(), 1);
        shell_ = std::make_unique<RecordingShell>();
        release_key_ = std::make_unique<test::SigningKey>();
        package_build_ = false;
        apt_repository_ = false;
        prompts_.clear();
        answer_ = false;
    }
    void cleanup() {
        ::unsetenv(net::kCaFileVariable);
        ::unsetenv("TMPDIR");
        server_.reset();
        shell_.reset();
        dir_.reset();
    }

    void change_list_lines_follow_their_first_character() {
        struct Case {
            const char* name;
            std::vector<std::string> items;
            const char* shown;
        };
        const std::vector<Case> cases = {
            {"empty list", {}, "No changelog available."},
            {"plain item gets a bullet", {"Better audio"}, "• Better audio"},
            {"plain item is trimmed", {"  Better audio  "}, "• Better audio"},
            {"hyphen item unchanged, leading space kept", {" - fixed"}, " - fixed"},
            {"version item unchanged", {"v2.0 notes"}, "v2.0 notes"},
            {"star and bullet unchanged", {"*star", "• dot"}, "*star\n• dot"},
            {"empty and blank items give empty lines", {"A", "", "   ", "B"}, "• A\n\n\n• B"},
        };
        for (const Case& c : cases) {
            QCOMPARE_EQ(format_changelog(c.items), QString::fromUtf8(c.shown));
            if (QTest::currentTestFailed()) {
                qWarning() << "case:" << c.name;
                return;
            }
        }
    }

    void progress_is_shown_in_whole_mebibytes() {
        const auto half = download_progress(2'750'000, 5'500'000);
        QVERIFY(half.has_value());
        QCOMPARE(half->percent, 50);
        QCOMPARE(half->text, QString("Downloading... 2 MB / 5 MB"));
        QVERIFY(!download_progress(1000, 0).has_value());
        const auto done = download_progress(5'500'000, 5'500'000);
        QCOMPARE(done->percent, 100);
        QCOMPARE(done->text, QString("Downloading... 5 MB / 5 MB"));
    }

    void about_box_lists_version_and_features() {
        auto w = window();
        w->_show_about();
        QCOMPARE(prompts_.size(), 1u);
        QCOMPARE(prompts_[0].title, QString("About Nimbuswatch"));
        QCOMPARE(prompts_[0].text,
                 QString::fromUtf8("Nimbuswatch v%1\n\nNOAA Weather Radio S.A.M.E Decoder\n\n"
                                   "All-in-one NWR solution\n• Discord webhook alerts\n"
                                   "• Icecast live streaming\n• Remote upload (SFTP/FTP)")
                     .arg(QString::fromStdString(update::get_version())));
    }

    void missing_updater_is_reported() {
        auto w = window();
        w->make_updater = nullptr;
        w->_check_for_updates();
        QCOMPARE(prompts_.size(), 1u);
        QCOMPARE(prompts_[0].kind, QString("error"));
        QCOMPARE(prompts_[0].text, QString("Updater module not found."));
    }

    void check_results_reach_the_user() {
        auto w = window();
        // Same version: "No Updates" with our version.
        json same = manifest();
        same["version"] = "1.2";
        serve_manifest(same);
        w->_check_for_updates();
        QTRY_COMPARE_WITH_TIMEOUT(prompts_.size(), 1u, 20000);
        QCOMPARE(prompts_[0].title, QString("No Updates"));
        QCOMPARE(prompts_[0].text, QString("You are running the latest version (v%1).")
                                       .arg(QString::fromStdString(update::get_version())));
        QVERIFY(!w->updater()->dialog);
        // The dialog itself refuses to open for that result.
        w->updater()->show_update_dialog();
        QCOMPARE(prompts_.back().text, QString("You are running the latest version."));

        // A server error is a failed check, not "the latest version".
        server_->enqueue_response(500, {}, "oops");
        prompts_.clear();
        w->_check_for_updates();
        QTRY_COMPARE_WITH_TIMEOUT(prompts_.size(), 1u, 20000);
        QCOMPARE(prompts_[0].kind, QString("error"));
        QVERIFY2(prompts_[0].text.startsWith("Update check failed: HTTP 500"),
                 qPrintable(prompts_[0].text));
        QVERIFY(!w->updater()->dialog);

        // A manifest without the release key's signature opens no dialog.
        server_->enqueue_response(200, {}, manifest().dump());
        server_->enqueue_response(200, {}, test::SigningKey().sign(manifest().dump()));
        prompts_.clear();
        w->_check_for_updates();
        QTRY_COMPARE_WITH_TIMEOUT(prompts_.size(), 1u, 20000);
        QCOMPARE(prompts_[0].kind, QString("error"));
        QCOMPARE(prompts_[0].text, QString("Update check failed: the update information is not "
                                           "signed by the Nimbuswatch release key"));
        QVERIFY(!w->updater()->dialog);
        QCOMPARE(requests_to("/dl/"), 0);
    }

    // A build configured with no update address or release key (as a
    // plain build is) says so, without asking any server.
    void stock_build_says_updates_are_not_configured() {
        if (update::UpdateSource::from_build().configured()) {
            QSKIP("this build was configured with an update address and release key");
        }
        auto w = window();
        w->make_updater = [](NWRRecorderGUI& parent) {
            return std::make_unique<UpdateCheckerGUI>(&parent, "1.2.0");
        };
        w->_check_for_updates();
        QTRY_COMPARE_WITH_TIMEOUT(prompts_.size(), 1u, 20000);
        QCOMPARE(prompts_[0].kind, QString("information"));
        QCOMPARE(prompts_[0].text, QString("Updates are not configured for this build"));
        QVERIFY(!w->updater()->dialog);
        w->updater()->show_update_dialog();
        QCOMPARE(prompts_.back().text, QString("Updates are not configured for this build"));
        QVERIFY(server_->requests().empty());
    }

    // In a package build the dialog names the package manager's command and
    // the download page instead of offering the download.
    void package_build_points_to_the_package_manager() {
        struct Case {
            bool repository;
            const char* command;
            bool link;
        };
        const Case cases[] = {
            {false, "sudo apt install ./nimbuswatch_9.0.0_amd64.deb", true},
            {true, "sudo apt update &amp;&amp; sudo apt upgrade", false},
        };
        package_build_ = true;
        for (const Case& c : cases) {
            apt_repository_ = c.repository;
            auto w = window();
            QVERIFY(open_dialog(*w));
            UpdateCheckerGUI& u = *w->updater();
            QCOMPARE(u.heading_label->text(), QString("Nimbuswatch v9.0.0 is available!"));
            QVERIFY(u.package_label);
            QVERIFY(visible(u.package_label));
            const QString text = u.package_label->text();
            QVERIFY2(text.startsWith(QString("Install it with your package manager, for "
                                             "example:<br><tt>%1</tt>")
                                         .arg(c.command)),
                     qPrintable(text));
            const QString link = QString::fromStdString(server_->url("/dl/"));
            QCOMPARE(text.contains(QString("<a href=\"%1\">").arg(link)), c.link);
            QVERIFY(u.package_label->openExternalLinks());
            QVERIFY(hidden(u.download_btn));
            QVERIFY(visible(u.later_btn));
            u.download_and_install();  // even when asked directly: nothing is fetched
            QCoreApplication::processEvents();
            QVERIFY(!u.busy());
            QCOMPARE(requests_to("/dl/"), 0);
            u.later_btn->click();
            QTRY_VERIFY(!u.dialog);
        }
        QVERIFY(shell_->list().empty());
    }

    void dialog_shows_the_manifest() {
        auto w = window();
        QVERIFY(open_dialog(*w));
        UpdateCheckerGUI& u = *w->updater();
        QCOMPARE(u.dialog->windowTitle(), QString("Update Available"));
        QCOMPARE(u.dialog->size(), QSize(500, 420));
        QCOMPARE(u.dialog->minimumSize(), QSize(400, 350));
        QVERIFY(u.dialog->isModal());
        QCOMPARE(u.heading_label->text(), QString("Nimbuswatch v9.0.0 is available!"));
        QCOMPARE(u.sub_heading_label->text(),
                 QString::fromUtf8("You have v1.2.0 • Released: 2026-01-02"));
        QVERIFY(u.notes_label);
        QCOMPARE(u.notes_label->text(), QString("Faster decoding."));
        QCOMPARE(u.changelog_text->toPlainText(), QString::fromUtf8("• Better audio\n - fixed"));
        QVERIFY(u.changelog_text->isReadOnly());
        QCOMPARE(u.status_label->text(), QString());
        QVERIFY(hidden(u.progress_bar));
        QVERIFY(!u.package_label);
        QCOMPARE(u.download_btn->text(), QString("Download && Install"));
        QVERIFY(u.download_btn->isEnabled() && u.later_btn->isEnabled());

        // Progress reported from a download thread lands in the dialog.
        auto progress = u.progress_function();
        std::thread([&] { progress(2'750'000, 5'500'000); }).join();
        QTRY_COMPARE(u.status_label->text(), QString("Downloading... 2 MB / 5 MB"));
        QCOMPARE(u.progress_bar->value(), 50);
        std::thread([&] { progress(100, 0); }).join();
        QCoreApplication::processEvents();
        QCOMPARE(u.status_label->text(), QString("Downloading... 2 MB / 5 MB"));

        // "Later" closes it; later posts to it are dropped.
        u.later_btn->click();
        QTRY_VERIFY(!u.dialog);
        std::thread([&] { progress(5'500'000, 5'500'000); }).join();
        QCoreApplication::processEvents();
        QCOMPARE(requests_to("/dl/"), 0);
    }

    // At its smallest and at its first size, before and during a download
    // that failed with a long reason, no row of the dialog overlaps another
    // or leaves the dialog. The ctest entry "..._at_200_percent" runs this
    // with QT_SCALE_FACTOR=2. Each state is also saved as a picture.
    void dialog_rows_never_overlap() {
        auto w = window();
        w->show();
        QVERIFY(open_dialog(*w));
        UpdateCheckerGUI& u = *w->updater();
        QDialog* d = u.dialog;
        QVERIFY(QTest::qWaitForWindowExposed(d));
        QVERIFY(d->minimumWidth() >= 400 && d->minimumHeight() >= 350);
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
        const auto check = [&](const QString& state) {
            QCoreApplication::processEvents();
            std::vector<QWidget*> rows;
            for (QWidget* child :
                 d->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                if (child->isVisible()) {
                    rows.push_back(child);
                }
            }
            QVERIFY(rows.size() >= 7);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const QRect a = rows[i]->geometry();
                QVERIFY2(d->rect().contains(a),
                         qPrintable(state + ": " + rows[i]->metaObject()->className() +
                                    " leaves the dialog"));
                for (std::size_t j = i + 1; j < rows.size(); ++j) {
                    QVERIFY2(!a.intersects(rows[j]->geometry()),
                             qPrintable(QString("%1: %2 '%3' overlaps %4 '%5'")
                                            .arg(state, rows[i]->metaObject()->className(),
                                                 rows[i]->objectName(),
                                                 rows[j]->metaObject()->className(),
                                                 rows[j]->objectName())));
                }
            }
            // Text that does not fit its label is cut off: each label has
            // the height its text needs at its width.
            for (QLabel* label : d->findChildren<QLabel*>()) {
                if (label->isVisible() && label->wordWrap()) {
                    QVERIFY2(label->height() >= label->heightForWidth(label->width()) &&
                                 label->minimumSizeHint().width() <= label->width(),
                             qPrintable(state + ": '" + label->text() + "' is cut off"));
                }
            }
            const QString picture =
                QString("%1/update-dialog-%2-x%3.png").arg(QT_TESTCASE_BUILDDIR, state, scale);
            QVERIFY(d->grab().save(picture));
        };
        d->resize(d->minimumSize());
        check("smallest");
        // A failed download: the bar shows and the reason wraps.
        // A wrong file, as the download reports it.
        server_->enqueue_response(200, {}, std::string(1024, 'x'));
        u.download_btn->click();
        QTRY_VERIFY_WITH_TIMEOUT(u.status_label->text().startsWith("Download failed: Hash"), 20000);
        u.progress_bar->show();  // as it is while a download runs
        d->resize(d->minimumSize());
        check("smallest-failed");
        d->resize(500, 420);
        check("first-size-failed");
    }

    void failed_download_reenables_then_retry_installs() {
        auto w = window();
        QVERIFY(open_dialog(*w));
        UpdateCheckerGUI& u = *w->updater();
        prompts_.clear();

        server_->enqueue_response(404, {}, "no such file");
        u.download_btn->click();
        QVERIFY(!u.download_btn->isEnabled() && !u.later_btn->isEnabled());
        QVERIFY(!hidden(u.progress_bar));
        QCOMPARE(u.status_label->text(), QString("Downloading..."));
        QTRY_COMPARE_WITH_TIMEOUT(prompts_.size(), 1u, 20000);
        QCOMPARE(prompts_[0].kind, QString("error"));
        QCOMPARE(prompts_[0].title, QString("Download Failed"));
        QCOMPARE(prompts_[0].text, QString("Failed to download update. Please try again later."));
        QTRY_VERIFY(u.download_btn->isEnabled() && u.later_btn->isEnabled());
        QTRY_VERIFY(hidden(u.progress_bar));
        QVERIFY(shell_->list().empty());
        // The dialog itself says why.
        QVERIFY2(u.status_label->text().startsWith("Download failed: ") &&
                     u.status_label->text().contains("404"),
                 qPrintable(u.status_label->text()));

        // A file whose digest differs: the reason replaces the progress.
        prompts_.clear();
        server_->enqueue_response(200, {}, std::string(3 * 1024 * 1024, 'x'));
        u.download_btn->click();
        QTRY_COMPARE_WITH_TIMEOUT(prompts_.size(), 1u, 20000);
        QTRY_VERIFY2(u.status_label->text().startsWith("Download failed: Hash mismatch!"),
                     qPrintable(u.status_label->text()));
        QVERIFY(shell_->list().empty());

        // A second press downloads again with the same manifest, verifies
        // and starts the installer, then the program closes.
        prompts_.clear();
        w->show();
        serve_installer();
        u.download_btn->click();
        QTRY_COMPARE_WITH_TIMEOUT(prompts_.size(), 1u, 20000);
        QCOMPARE(prompts_[0].title, QString("Installing Update"));
        QCOMPARE(prompts_[0].text,
                 QString("The installer will now run. Nimbuswatch will close.\n\n"
                         "If nothing happens, click OK and the download folder will open."));
        const auto started = shell_->list();
        QCOMPARE(started.size(), 2u);
        QCOMPARE(std::filesystem::path(started[0].at(0)).filename().string(),
                 std::string("Setup.sh"));
        QCOMPARE(started[1].at(0), std::string("xdg-open"));
        QTRY_VERIFY(!w->updater()->dialog);
        QVERIFY(!visible(w.get()));
        QCOMPARE(requests_to("/update.json"), 2);  // the manifest and its signature, once
        QCOMPARE(requests_to("/dl/"), 3);          // 404, wrong digest, the good one
    }

    void an_installer_that_does_not_start_leaves_the_dialog_open() {
        auto w = window();
        w->show();
        QVERIFY(open_dialog(*w));
        UpdateCheckerGUI& u = *w->updater();
        prompts_.clear();
        shell_->fail_first = true;
        answer_ = true;
        serve_installer();
        u.download_btn->click();
        QTRY_COMPARE_WITH_TIMEOUT(prompts_.size(), 1u, 20000);
        QCOMPARE(prompts_[0].kind, QString("question"));
        QCOMPARE(prompts_[0].title, QString("Installation Issue"));
        QVERIFY2(prompts_[0].text.startsWith("Could not automatically run the installer.\n\n"
                                             "The update was downloaded to:\n/"),
                 qPrintable(prompts_[0].text));
        QVERIFY(prompts_[0].text.contains("Setup.sh\n\nWould you like to open the folder"));
        const auto started = shell_->list();
        QCOMPARE(started.size(), 2u);
        QCOMPARE(started[1].at(0), std::string("xdg-open"));
        QVERIFY(visible(u.dialog));
        QVERIFY(!u.download_btn->isEnabled() && !u.later_btn->isEnabled());
        QCOMPARE(u.status_label->text(), QString("Installing..."));
        QVERIFY(visible(w.get()));
    }

    void closing_the_dialog_cancels_download_and_launch() {
        auto w = window();
        QVERIFY(open_dialog(*w));
        UpdateCheckerGUI& u = *w->updater();
        prompts_.clear();
        // The answer comes 4 s after the request (the server records the
        // request only once it has answered); close while the download waits.
        serve_installer(4.0);
        u.download_btn->click();
        QTest::qWait(300);
        QVERIFY(u.busy());
        u.dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(!u.busy(), 10000);
        QTest::qWait(4500);
        QVERIFY(prompts_.empty());
        QVERIFY(shell_->list().empty());
        // The transfer was abandoned, not finished and verified.
        for (const auto& entry : std::filesystem::directory_iterator(dir_->path())) {
            QVERIFY2(entry.path().filename().string().rfind("nimbuswatch-update-", 0) != 0,
                     entry.path().c_str());
        }
    }

    void installer_starts_only_after_monitoring_stopped() {
        auto inputs = std::make_shared<testing::InputCounter>();
        auto holder = std::make_shared<RecorderHolder>();
        auto w = window([holder, inputs](MonitorRun& run) {
            on_start(*holder, run, [&](MonitorRun& r) {
                return std::make_shared<monitor::NWRRecorder>(r.settings(), &r.window(),
                                                              testing::idle_options(inputs));
            });
        });
        w->start_btn->click();
        QTRY_COMPARE_WITH_TIMEOUT(inputs->open.load(), 1, 10000);
        std::atomic<int> inputs_open_at_start{-1};
        shell_->on_start = [&] {
            if (inputs_open_at_start.load() < 0) {
                inputs_open_at_start = inputs->open.load();
            }
        };
        QVERIFY(open_dialog(*w));
        prompts_.clear();
        serve_installer();
        w->updater()->download_btn->click();
        QTRY_COMPARE_WITH_TIMEOUT(prompts_.size(), 1u, 20000);
        QCOMPARE(prompts_[0].title, QString("Installing Update"));
        QCOMPARE(inputs_open_at_start.load(), 0);
        QVERIFY(!w->is_running());
    }
};

QTEST_MAIN(UpdateDialogTest)
#include "update_dialog_test.moc"
