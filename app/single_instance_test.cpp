#include "app/single_instance.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nv_instance_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(m_dir);
    }

    // Runs a later copy's check on another thread while this thread's event loop lets
    // the first copy answer; returns the later copy's verdict and the messages it showed.
    std::pair<bool, std::vector<std::string>> laterCopy(QCoreApplication& app) {
        std::vector<std::string> shown;
        auto verdict = std::async(std::launch::async, [&] {
            norvela::SingleInstance later(m_name);
            const bool run = later.check([&](const std::string& text) { shown.push_back(text); }, 2000);
            QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection);
            return run;
        });
        app.exec();
        return {verdict.get(), shown};
    }

    std::string m_dir;
    std::string m_name = "nvtk_{6DEF3CBD-A730-46E3-A84C-4735EA7584E0}";
};

TEST_F(SingleInstanceTest, LaterCopiesRaiseTheFirstOrSayItHasNoWindow) {
    int argc = 1;
    char arg0[] = "app_tests";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);

    norvela::SingleInstance first(m_name);
    std::vector<std::string> firstShown;
    ASSERT_TRUE(first.check([&](const std::string& t) { firstShown.push_back(t); }));
    EXPECT_TRUE(firstShown.empty());

    // Still starting: not listening yet.
    auto [run1, shown1] = laterCopy(app);
    EXPECT_FALSE(run1);
    EXPECT_EQ(shown1, std::vector<std::string>{"已有一个实例在运行，但找不到它的主窗口！"});

    // Listening, but its main window does not exist.
    bool haveWindow = false;
    int raised = 0;
    ASSERT_TRUE(first.listen([&] {
        if (haveWindow) ++raised;
        return haveWindow;
    }));
    auto [run2, shown2] = laterCopy(app);
    EXPECT_FALSE(run2);
    EXPECT_EQ(shown2, std::vector<std::string>{"已有一个实例在运行，但找不到它的主窗口！"});
    EXPECT_EQ(raised, 0);

    // Window up: it is raised and the later copy ends quietly.
    haveWindow = true;
    auto [run3, shown3] = laterCopy(app);
    EXPECT_FALSE(run3);
    EXPECT_TRUE(shown3.empty());
    EXPECT_EQ(raised, 1);

    // After the first copy's exit the next start runs.
    first.release();
    norvela::SingleInstance next(m_name);
    EXPECT_TRUE(next.check({}));
}

TEST_F(SingleInstanceTest, ALockThatCannotBeCreatedEndsWithTheStartError) {
    norvela::SingleInstance broken("bad/name");
    std::vector<std::string> shown;
    EXPECT_FALSE(broken.check([&](const std::string& t) { shown.push_back(t); }));
    EXPECT_EQ(shown, std::vector<std::string>{"启动出错，程序退出！"});
}

}  // namespace
