// The main window as it is used: menus and shortcuts, the layout on a
// large window, the glyphs of disabled buttons.

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QtTest>

#include "gui/nwr_recorder_gui.h"
#include "gui_test_support.h"

using namespace nimbuswatch;
using namespace nimbuswatch::gui;

class WindowLayoutTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<testing::PrivateDir> dir_;

  private slots:
    void init() {
        dir_ = std::make_unique<testing::PrivateDir>();
        config::save_config(testing::quiet_config(dir_->path()), "config.ini");
    }
    void cleanup() { dir_.reset(); }

    void menus_have_mnemonics_and_shortcuts() {
        NWRRecorderGUI w;
        QStringList menus;
        for (QAction* a : w.menuBar()->actions()) {
            menus << a->text();
        }
        QCOMPARE(menus, (QStringList{"&File", "&Help"}));
        QCOMPARE(w.settings_action->shortcut(), QKeySequence("Ctrl+,"));
        QCOMPARE(w.quit_action->shortcut(), QKeySequence("Ctrl+Q"));
        QCOMPARE(w.start_action->shortcut(), QKeySequence("F5"));
        QCOMPARE(w.stop_action->shortcut(), QKeySequence("Shift+F5"));

        // The keys act as the buttons do.
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(&w, Qt::Key_F5);
        QVERIFY(w.is_running());
        QVERIFY(!w.start_btn->isEnabled());
        QTest::keyClick(&w, Qt::Key_F5, Qt::ShiftModifier);
        QVERIFY(!w.is_running());
        QCOMPARE(w.status_text(), QString("Stopped"));
        QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY(!w.isVisible());
    }

    void a_large_window_gives_its_height_to_the_log() {
        NWRRecorderGUI w;
        w.resize(1000, 1400);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCoreApplication::processEvents();
        // The three buttons share the row alike.
        QVERIFY(std::abs(w.start_btn->width() - w.stop_btn->width()) <= 1);
        QVERIFY(std::abs(w.stop_btn->width() - w.save_btn->width()) <= 1);
        QVERIFY(w.save_btn->width() > 250);
        // The log reaches down to the bottom of the section area.
        const int log_bottom =
            w.log_text->mapTo(w.section_area->viewport(), QPoint(0, w.log_text->height())).y();
        QVERIFY2(w.section_area->viewport()->height() - log_bottom < 40,
                 qPrintable(QString("log ends at %1 of %2")
                                .arg(log_bottom)
                                .arg(w.section_area->viewport()->height())));
        QVERIFY(w.log_text->height() > w.log_text->height_for_lines(8));

        // Collapsed, it leaves the space to the others (no blank header).
        const int header_only = w.log_section->toggle_btn()->height() + 40;
        w.log_section->toggle();
        QCoreApplication::processEvents();
        QVERIFY2(w.log_section->height() < header_only,
                 qPrintable(QString::number(w.log_section->height())));
        w.log_section->toggle();
        QCoreApplication::processEvents();
        QVERIFY(w.log_text->height() > w.log_text->height_for_lines(8));
    }

    void the_hint_wraps_at_300_pixels() {
        NWRRecorderGUI w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QLabel* hint = nullptr;
        for (QLabel* l : w.scrollable_frame->findChildren<QLabel*>()) {
            if (l->text().contains("All settings are now in File > Settings")) {
                hint = l;
            }
        }
        QVERIFY(hint != nullptr);
        QCOMPARE(hint->width(), 300);
    }

    void disabled_buttons_grey_their_glyphs() {
        NWRRecorderGUI w;
        QVERIFY(!w.stop_btn->isEnabled());
        for (QPushButton* b : {w.start_btn, w.stop_btn, w.save_btn}) {
            QVERIFY(!b->icon().isNull());
            const QImage normal = b->icon().pixmap(16, QIcon::Normal).toImage();
            const QImage disabled = b->icon().pixmap(16, QIcon::Disabled).toImage();
            QVERIFY2(normal != disabled, qPrintable(b->text()));
        }
    }
};

QTEST_MAIN(WindowLayoutTest)
#include "window_layout_test.moc"
