// norvela-payview: the pay page's web view in a process of its own, so the client never
// maps the web engine; the client starts it when the pay page is shown, embeds its window
// and ends it a while after the page was left. It ends by itself when its input closes, so
// it never outlives the client.
#include "ui/payview/pay_helper.h"
#include "ui/payview/stdin_reader.h"
#include "ui/payview/web_sandbox.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    using namespace norvela;
    if (!prepareWebSandbox()) return 2;
    // The web engine hands its pictures to Qt through contexts that share with this one.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("norvela-payview"));
    QApplication::setQuitOnLastWindowClosed(false);

    PayHelper helper(stdout);
    StdinReader input;
    QObject::connect(&input, &StdinReader::received, &helper, &PayHelper::receive);
    QObject::connect(&input, &StdinReader::closed, &app, &QCoreApplication::quit);
    QObject::connect(&helper, &PayHelper::quitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    helper.announceWindowSoon();
    return app.exec();
}
