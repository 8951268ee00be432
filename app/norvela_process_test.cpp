// Runs the real client program twice in a private folder: the second copy must hand over
// to the first and end, and a terminated first copy must still run its exit sequence.
#include <QCoreApplication>
#include <QProcess>

#include "common/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const kSocketName = "nvtk_{6DEF3CBD-A730-46E3-A84C-4735EA7584E0}.sock";

using norvela::test::readFile;

class ClientProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nv_client_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_bin = m_root / "bin";
        m_run = m_root / "run";
        fs::create_directories(m_bin);
        fs::create_directory(m_run);
        fs::permissions(m_run, fs::perms::owner_all, fs::perm_options::replace);
        // The program keeps its files beside itself, so it runs from a copy in the folder.
        std::error_code ec;
        fs::create_hard_link(NORVELA_CLIENT_PROGRAM, m_bin / "norvela", ec);
        if (ec) fs::copy_file(NORVELA_CLIENT_PROGRAM, m_bin / "norvela");
        // Its window is built from the resource folder beside it.
        fs::create_directory_symlink(fs::path(NORVELA_CLIENT_PROGRAM).parent_path() / "tovasker", m_bin / "tovasker");
    }
    void TearDown() override {
        for (auto& p : m_started) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        fs::remove_all(m_root);
    }

    QProcess& start(const QStringList& args = {}) {
        m_started.push_back(std::make_unique<QProcess>());
        QProcess& p = *m_started.back();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(m_run.string()));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(QString::fromStdString(m_bin.string()));
        p.start(QString::fromStdString((m_bin / "norvela").string()), args);
        EXPECT_TRUE(p.waitForStarted(10000));
        return p;
    }

    // The running copy answers once its main window is up.
    bool waitUntilAnswering() const {
        for (int i = 0; i < 600; ++i) {
            if (fs::exists(m_run / kSocketName)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static bool waitForOutput(QProcess& p, const std::string& needle, std::string& seen) {
        for (int i = 0; i < 100 && seen.find(needle) == std::string::npos; ++i) {
            p.waitForReadyRead(100);
            seen += p.readAllStandardError().toStdString();
        }
        return seen.find(needle) != std::string::npos;
    }

    fs::path m_root, m_bin, m_run;
    std::vector<std::unique_ptr<QProcess>> m_started;
};

TEST_F(ClientProgram, SecondCopyRaisesTheFirstAndATerminatedFirstCopyStillSaves) {
    int argc = 1;
    char arg0[] = "norvela_process_tests";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);

    std::ofstream(m_bin / "tovasker.ini") << "username keepme\nlinetype 3\nfirsttime 1\n";
    QProcess& first = start();
    ASSERT_TRUE(waitUntilAnswering());

    QProcess& second = start({"-test"});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    std::string firstErr;
    EXPECT_TRUE(waitForOutput(first, "main window raised for a second copy", firstErr)) << firstErr;
    // The start-up marks the UI benchmark reads: the window's thread's first four in order,
    // with times since the start and monotonic clock readings that never go back; the
    // loader's thread marks its start beside them.
    {
        std::istringstream lines(firstErr);
        const std::vector<std::string> windowMarks{"main", "qt-ready", "layout-loaded", "window-shown"};
        std::vector<std::string> names;
        std::vector<long long> times;
        std::vector<long long> clockReadings;
        bool loaderStarted = false;
        const std::regex mark(R"(startup-phase ([a-z-]+) (\d+) at (\d+))");
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, mark)) continue;
            if (m[1] == "loader-start") loaderStarted = true;
            if (std::find(windowMarks.begin(), windowMarks.end(), m[1].str()) == windowMarks.end()) continue;
            names.push_back(m[1]);
            times.push_back(std::stoll(m[2]));
            clockReadings.push_back(std::stoll(m[3]));
        }
        EXPECT_EQ(names, windowMarks) << firstErr;
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << firstErr;
        EXPECT_TRUE(std::is_sorted(clockReadings.begin(), clockReadings.end())) << firstErr;
        EXPECT_TRUE(loaderStarted) << firstErr;
    }
    // The second copy touched nothing of the first's.
    EXPECT_FALSE(fs::exists(m_bin / "errorlog.txt"));
    EXPECT_EQ(readFile(m_bin / "tovasker.ini"), "username keepme\nlinetype 3\nfirsttime 1\n");

    ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), SIGTERM), 0);
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);

    // One block: the head line, then whatever failed before the exit wrote it (the
    // automatic sign-in against no service may or may not have given up by then).
    EXPECT_TRUE(std::regex_match(readFile(m_bin / "errorlog.txt"),
                                 std::regex(R"(\[\d{4,}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\n([^\[\n][^\n]*\n)*)")))
        << readFile(m_bin / "errorlog.txt");
    const std::string settings = readFile(m_bin / "tovasker.ini");
    EXPECT_NE(settings.find("username keepme\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("linetype 3\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("reuseip 0\n"), std::string::npos) << settings;

    // The lock went with the first copy: the next start runs, and SIGINT ends it the same way.
    QProcess& third = start();
    ASSERT_TRUE(waitUntilAnswering());
    ASSERT_EQ(::kill(static_cast<pid_t>(third.processId()), SIGINT), 0);
    ASSERT_TRUE(third.waitForFinished(20000));
    EXPECT_EQ(third.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(third.exitCode(), 0);
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(m_bin / "errorlog.txt")),
                         std::istreambuf_iterator<char>(), '['),
              2);
}

TEST_F(ClientProgram, TerminatedDuringTheFirstStartGuideStillEndsAndSaves) {
    int argc = 1;
    char arg0[] = "norvela_process_tests";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);

    // No settings file: this is the first start, and the guide waits for the user.
    QProcess& first = start();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), SIGTERM), 0);
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(fs::exists(m_bin / "errorlog.txt"));
    EXPECT_NE(readFile(m_bin / "tovasker.ini").find("firsttime 1\n"), std::string::npos);
}

TEST_F(ClientProgram, SecondCopyFindsTheFirstWhileItsGuideIsOpen) {
    int argc = 1;
    char arg0[] = "norvela_process_tests";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);

    // No settings file: the first-start guide is open and waits for the user.
    QProcess& first = start();
    ASSERT_TRUE(waitUntilAnswering());
    QProcess& second = start();
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), 0);
    std::string firstErr;
    EXPECT_TRUE(waitForOutput(first, "main window raised for a second copy", firstErr)) << firstErr;
    ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), SIGTERM), 0);
    ASSERT_TRUE(first.waitForFinished(20000));
}

}  // namespace
