// nimbuswatch-screenshot OUTPUT_DIR: renders the main window (with a few
// sample lines) and every tab of the settings dialog to PNG files. Runs
// under any Qt platform, offscreen included; settings come from
// "config.ini" in the working directory (created with defaults).

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>
#include <cstdio>
#include <exception>

#include "gui/nwr_recorder_gui.h"
#include "gui/settings_window.h"

using nimbuswatch::gui::NWRRecorderGUI;
using nimbuswatch::gui::SettingsWindow;

namespace {

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

bool save(QWidget& w, const QString& path) {
    settle();
    const bool ok = w.grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nimbuswatch-screenshot OUTPUT_DIR\n");
        return 2;
    }
    try {
        QApplication app(argc, argv);
        nimbuswatch::gui::apply_application_style();
        const QDir out(QString::fromLocal8Bit(argv[1]));
        QDir().mkpath(out.path());
        bool ok = true;

        NWRRecorderGUI window;
        window.show();
        window.log("Configuration saved");
        window._start_monitoring();
        for (const double level : {0.05, 0.1, 0.2, 0.3, 0.3, 0.3, 0.3}) {
            window.update_vu_meter(level);
        }
        window.set_recording_state("eas", "TOR");
        window.add_issue("Icecast", "Could not connect to 127.0.0.1:8000");
        ok &= save(window, out.filePath("main-window.png"));

        SettingsWindow dialog(&window, window.config(), {});
        dialog.show();
        for (int i = 0; i < dialog.tabs->count(); ++i) {
            dialog.tabs->setCurrentIndex(i);
            QString name = dialog.tabs->tabText(i).toLower().replace(' ', '-');
            ok &= save(dialog, out.filePath("settings-" + name + ".png"));
        }
        dialog.close();
        window._stop_monitoring();
        settle();
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
