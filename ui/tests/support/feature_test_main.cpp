// Test main for the sign-in, account and notices tests: one QApplication on the
// offscreen platform, the resource folder beside the test program, and a private
// working folder (the user's files of the client go there).
#include "app/app_folder.h"
#include "app/client_state.h"
#include "app/start_options.h"
#include "ui/kit/layout_loader.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    // Offscreen unless told otherwise (screenshots run on Xvfb with "xcb"); the desktop
    // tests (NORVELA_TEST_DESKTOP) choose as the client does.
    std::vector<char*> qtArgs(argv, argv + argc);
    qtArgs.push_back(nullptr);
    if (qEnvironmentVariableIsSet("NORVELA_TEST_DESKTOP"))
        norvela::addDesktopPlatform(qtArgs, [](const char* name) -> const char* { return std::getenv(name); });
    else if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer, Qt's own event dispatcher rather than GLib's main loop: GLib is
    // not built for the sanitizer either, and its allocator hands memory between Qt's
    // threads under locks the sanitizer cannot see.
    qputenv("QT_NO_GLIB", "1");
#endif
    // Run as root (as in CI), the window starts the pay page's helper only as the desktop
    // user who invoked it: here an unprivileged one, as if through sudo.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("SUDO_UID") && !qEnvironmentVariableIsSet("PKEXEC_UID")) {
        qputenv("SUDO_UID", "65534");
        qputenv("SUDO_GID", "65534");
    }
    curl_global_init(CURL_GLOBAL_ALL);
    int qtArgc = static_cast<int>(qtArgs.size()) - 1;
    QApplication app(qtArgc, qtArgs.data());
    const QString resources = QCoreApplication::applicationDirPath() + QStringLiteral("/tovasker");
    QTemporaryDir work;
    QDir::setCurrent(work.path());
    // The settings file a sign-in saves goes to the private folder, not beside the program.
    norvela::setAppFolderForTests(work.path().toStdString());
    norvela::ui::setResourceFolder(resources);
    norvela::ui::loadResourceBundle();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    curl_global_cleanup();
    return rc;
}
