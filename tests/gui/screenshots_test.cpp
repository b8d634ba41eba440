// The pictures in docs/screenshots (the README's and the AppStream
// metadata's) show the window as it is: nimbuswatch-screenshot renders them
// again, and each must match its stored picture pixel for pixel, apart from
// the sample issue's clock time. When the window changes on purpose,
// `cmake --build build --target screenshots` renders them anew.

#include <QImage>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "support/child_process.h"
#include "support/nimbuswatch_program.h"
#include "support/temp_dir.h"
#include "util/paths.h"

using namespace nimbuswatch;
using namespace nimbuswatch::test;
using namespace std::chrono_literals;

namespace {

std::set<std::string> png_names(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".png") {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// The smallest rectangle holding every pixel in which the two differ
// (empty when they are equal).
QRect difference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    QRect box;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            if (x.pixel(col, row) != y.pixel(col, row)) {
                box |= QRect(col, row, 1, 1);
            }
        }
    }
    return box;
}

}  // namespace

class ScreenshotsTest : public QObject {
    Q_OBJECT

  private slots:
    void the_stored_screenshots_show_the_window_as_it_is() {
        const std::filesystem::path stored = source_dir() / "docs" / "screenshots";
        TempDir dir;
        ChildOptions options = program_options(dir.path(), {(dir.path() / "out").string()});
        options.env.emplace_back("QT_QPA_PLATFORM", "offscreen");
        const RunResult result =
            run_program(util::program_dir() / "nimbuswatch-screenshot", options, 120s);
        QVERIFY2(result.status.exit_code == 0, (result.out + result.err).c_str());

        const std::set<std::string> rendered = png_names(dir.path() / "out");
        QVERIFY(rendered.contains("main-window.png"));
        QVERIFY(rendered.size() > 1);
        QCOMPARE(png_names(stored), rendered);
        for (const std::string& name : rendered) {
            const QImage now(QString::fromStdString((dir.path() / "out" / name).string()));
            const QImage kept(QString::fromStdString((stored / name).string()));
            QVERIFY2(!now.isNull() && !kept.isNull(), name.c_str());
            const std::string what = name + " differs from docs/screenshots/" + name +
                                     " (cmake --build build --target screenshots)";
            QVERIFY2(now.size() == kept.size(), what.c_str());
            // The sample issue's "[HH:MM:SS]" is the only text that changes
            // from run to run; it fits in 100 x 30 pixels.
            const QRect box = difference(now, kept);
            QVERIFY2(box.isEmpty() || (box.width() <= 100 && box.height() <= 30),
                     (what + ", in " + std::to_string(box.width()) + " x " +
                      std::to_string(box.height()) + " pixels at " + std::to_string(box.x()) + "," +
                      std::to_string(box.y()))
                         .c_str());
        }
    }
};

QTEST_GUILESS_MAIN(ScreenshotsTest)
#include "screenshots_test.moc"
