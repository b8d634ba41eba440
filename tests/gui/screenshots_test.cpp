// The pictures in docs/screenshots (the README's and the AppStream
// metadata's) show the window as it is: nimbuswatch-screenshot renders them
// again, and each must match its stored picture pixel for pixel, apart from
// the clock times of its log lines. When the window changes on purpose,
// `cmake --build build --target screenshots` renders them anew.

#include <QImage>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

// The pixels in which the two differ, as one rectangle per band of rows
// (a gap of more than 8 rows starts a new band).
std::vector<QRect> differences(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    std::vector<QRect> bands;
    int last_row = -100;
    for (int row = 0; row < x.height(); ++row) {
        QRect in_row;
        for (int col = 0; col < x.width(); ++col) {
            if (x.pixel(col, row) != y.pixel(col, row)) {
                in_row |= QRect(col, row, 1, 1);
            }
        }
        if (in_row.isEmpty()) {
            continue;
        }
        if (bands.empty() || row - last_row > 8) {
            bands.push_back(in_row);
        } else {
            bands.back() |= in_row;
        }
        last_row = row;
    }
    return bands;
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
            // The clock times "[HH:MM:SS]" of the sample issue and of the
            // activity log are the only texts that change from run to run;
            // each fits in 100 x 30 pixels.
            for (const QRect& band : differences(now, kept)) {
                QVERIFY2(band.width() <= 100 && band.height() <= 30,
                         (what + ", in " + std::to_string(band.width()) + " x " +
                          std::to_string(band.height()) + " pixels at " + std::to_string(band.x()) +
                          "," + std::to_string(band.y()))
                             .c_str());
            }
        }
    }
};

QTEST_GUILESS_MAIN(ScreenshotsTest)
#include "screenshots_test.moc"
