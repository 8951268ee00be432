// A stand-in for the pay page's helper program, for the desktop tests: it speaks the
// helper's line protocol with a plain window of its own (no web engine) and writes the
// platform it runs on to the file named by NORVELA_STUB_REPORT, so a test can tell where
// and whether it ran.
#include "ui/main/pay_view_protocol.h"

#include <QApplication>
#include <QFile>
#include <QJsonValue>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

using namespace norvela;

namespace {

// Messages leave through stdout, one encoded line each. The flush matters because stdout on a pipe
// is fully buffered: without it a reply would sit in the buffer while the reader waits.
void send(const QJsonObject& message)
{
    const QByteArray line = encodePayMessage(message);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The program's life follows its input, not its window: it ends on "quit" or when stdin
    // closes, so closing the window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    if (const QString report = qEnvironmentVariable("NORVELA_STUB_REPORT"); !report.isEmpty()) {
        QFile file(report);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write("started " + QGuiApplication::platformName().toUtf8() + '\n');
    }
    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window.setStyleSheet(QStringLiteral("background: #2e7d32; color: white; font-size: 24px;"));
    auto* layout = new QVBoxLayout(&window);
    auto* text = new QLabel(QStringLiteral("stub pay page"), &window);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    window.setGeometry(0, 0, 400, 300);
    // winId() makes the native window if there is none yet, so the id can be named before "show"
    // has made anything visible.
    send({{QStringLiteral("op"), QStringLiteral("window")}, {QStringLiteral("id"), QString::number(quint64(window.winId()))}});

    PayLineSplitter lines;
    int loads = 0;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // End of input or a read error. A closed pipe stays readable, so the notifier is
            // switched off or it would keep firing.
            input.setEnabled(false);
            app.quit();
            return;
        }
        // One read may hold part of a message or several; lines keeps the unfinished rest for the
        // next read.
        readPayMessages(lines, QByteArray(buffer, static_cast<qsizetype>(n)), "stub helper", [&](const QJsonObject& m) {
            const QString op = m.value(QLatin1String("op")).toString();
            if (op == QLatin1String("show")) {
                window.show();
                // "shown" goes out from the event loop, after the whole chunk has been handled:
                // with "show" and "ping" in one read, "pong" is written before "shown".
                QTimer::singleShot(0, &app, [] { send({{QStringLiteral("op"), QStringLiteral("shown")}}); });
            } else if (op == QLatin1String("ping")) {
                send({{QStringLiteral("op"), QStringLiteral("pong")}, {QStringLiteral("seq"), m.value(QLatin1String("seq"))}});
            } else if (op == QLatin1String("load")) {
                send({{QStringLiteral("op"), QStringLiteral("loaded")},
                      {QStringLiteral("url"), m.value(QLatin1String("url"))},
                      {QStringLiteral("count"), ++loads},
                      {QStringLiteral("seq"), m.value(QLatin1String("seq"))}});
            } else if (op == QLatin1String("quit")) {
                app.quit();
            }
            return true;
        });
    });
    return app.exec();
}
