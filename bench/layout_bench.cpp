// Making the main window from its layout (a benchmark, not a test):
//   layout_bench [--repeat N (20)] [--no-style] [--layout FILE (tovasker_main.xml)]
// Offscreen, without a service: the resource bundle (pictures, style sheet, font), then the
// layout made N times, each shown and painted once. Prints the first making (what a start
// pays) and the median of the others, split into loading the layout and showing it.
#include "ui/kit/layout_loader.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    int repeat = 20;
    bool style = true;
    QString layout = QStringLiteral("tovasker_main.xml");
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--no-style")) style = false;
        else if (!std::strcmp(argv[i], "--layout") && i + 1 < argc) layout = QString::fromLocal8Bit(argv[++i]);
        else {
            std::fprintf(stderr, "usage: layout_bench [--repeat N (20)] [--no-style] [--layout FILE]\n");
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    const double appMs = clock.nsecsElapsed() / 1e6;
    norvela::ui::setResourceFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/tovasker"));
    clock.restart();
    if (!norvela::ui::loadResourceBundle()) {
        std::fprintf(stderr, "no resource bundle beside the program\n");
        return 1;
    }
    if (!style) app.setStyleSheet(QString());
    const double bundleMs = clock.nsecsElapsed() / 1e6;

    std::vector<double> load, show;
    for (int i = 0; i < repeat; ++i) {
        clock.restart();
        auto window = norvela::ui::loadLayout(layout, nullptr, Qt::Window | Qt::FramelessWindowHint);
        if (!window) {
            std::fprintf(stderr, "layout %s did not load\n", qPrintable(layout));
            return 1;
        }
        load.push_back(clock.nsecsElapsed() / 1e6);
        clock.restart();
        window->show();
        window->repaint();
        QCoreApplication::processEvents();
        show.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::printf("QApplication %.1f ms, resource bundle %.1f ms%s\n", appMs, bundleMs, style ? "" : " (style sheet off)");
    std::printf("first making: load %.1f ms, show and paint %.1f ms\n", load.front(), show.front());
    if (repeat > 1) {
        load.erase(load.begin());
        show.erase(show.begin());
        std::printf("later makings (median of %d): load %.1f ms, show and paint %.1f ms\n", repeat - 1, median(load),
                    median(show));
    }
    return 0;
}
