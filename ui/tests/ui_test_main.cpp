// Test main for the window tests: one QApplication on the offscreen platform and the
// resource folder built beside the test program.
#include "ui/kit/layout_loader.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    norvela::ui::setResourceFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/tovasker"));
    norvela::ui::loadResourceBundle();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
