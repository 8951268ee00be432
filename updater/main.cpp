// norvela-update: the update wizard the client starts from its program folder after writing
// "update.ini" beside it.
#include "common/update_key.h"
#include "platform/platform.h"
#include "updater/program_replace.h"
#include "updater/update_wizard.h"

#include <QApplication>
#include <QMessageBox>

#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>

namespace {

long envNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (*end == '\0' && value > 0) ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace norvela;
    curl_global_init(CURL_GLOBAL_ALL);
    // The layout loader brings Qt's designer plugins, the web view's among them, which wants
    // shared contexts set before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("norvela-update"));

    const std::filesystem::path folder = platform::programDir();
    // An update that was interrupted is finished or undone before anything else looks at
    // the folder, unless another updater is at work there (the install then says so).
    {
        platform::ExclusiveFileLock lock;
        if (updater::lockUpdates(lock, folder.string(), platform::userDataDir()) !=
            platform::ExclusiveFileLock::Result::Busy)
            updater::recoverInterruptedUpdate(folder.string());
    }

    updater::WizardOptions options;
    options.resourceFolder = (folder / "update-res").string();
    options.programFolder = folder.string();
    // The hand-over and the log are in the one folder of the user's files that the client
    // chose by the same rule: beside the program when that folder is the user's alone.
    const std::filesystem::path own = platform::userFilesFolder(folder.string());
    options.manifestPath = (own / "update.ini").string();
    options.logPath = (own / "norvela-update.log").string();
#ifdef NORVELA_TEST_UPDATE_PUBLIC_KEY
    // The tests' own build of the updater (never installed): it trusts their key pair, so
    // the update tests run whatever key this build was configured with.
    options.publicKey = NORVELA_TEST_UPDATE_PUBLIC_KEY;
#else
    options.publicKey = build::kUpdatePublicKey;
#endif
    // Tests shorten the stall limit; the transfer settings otherwise stay as built.
    options.download.lowSpeedSeconds = envNumber("NORVELA_UPDATE_LOW_SPEED_SECONDS", 10);
    // 1: install and start the client unattended; 2: install and stay on the last page.
    const long automatic = envNumber("NORVELA_UPDATE_AUTO", 0);
    options.automatic = automatic == 1 || automatic == 2;
    options.stayAtEnd = automatic == 2;

    int code = 0;
    {
        updater::UpdateWizard wizard(options);
        QString error;
        if (!wizard.create(&error)) {
            QMessageBox::critical(nullptr, QStringLiteral("诺维拉加速器 更新"), error);
            curl_global_cleanup();
            return 2;
        }
        wizard.show();
        QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
        app.exec();
        code = wizard.succeeded() ? 0 : 1;
    }
    curl_global_cleanup();
    return code;
}
