// The update from end to end: the development service offers a package built from this
// tree, the client hands over to the real updater in a temporary install folder, and the
// updater downloads, checks, installs and starts the new client; and a client without an
// updater stays usable.
#include "app/client_state.h"
#include "platform/process_list.h"
#include "ui/tests/support/feature_test_support.h"
#include "updater/test_package.h"
#include "updater/update_manifest.h"

#include <QCoreApplication>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace norvela {
namespace {

using namespace norvela::testing;
namespace fs = std::filesystem;

const fs::path kBin = NORVELA_BIN_DIR;

// Program files of this build, as a package and as an installation lay them out (the
// client with the pay page's library beside it).
const std::vector<std::string> kProgramFiles = {"norvela", "norvela-payview", "norvela-update"};
const std::vector<std::string> kProgramFolders = {"func", "tovasker", "update-res"};

// The updater is the tests' own build of it, which trusts the key pair the service is
// given here (whatever key this build trusts).
void copyProgram(const fs::path& to) {
    fs::create_directories(to);
    for (const auto& f : kProgramFiles)
        fs::copy_file(kBin / (f == "norvela-update" ? "norvela-update-testkey" : f), to / f,
                      fs::copy_options::overwrite_existing);
    for (const auto& d : kProgramFolders)
        fs::copy(kBin / d, to / d, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A tar.gz of the program files, the programs without their debug sections so the
// download stays small under the updater's rate cap.
fs::path buildPackage(const fs::path& work) {
    const fs::path tree = work / "tree";
    copyProgram(tree);
    std::vector<std::string> programs = kProgramFiles;
    programs.push_back("func/Kestrune");
    for (const auto& f : programs) {
        const std::string cmd = "strip --strip-debug '" + (tree / f).string() + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "strip failed";
    }
    std::vector<updater::test::Member> members;
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), tree).generic_string();
        if (it->is_directory()) members.push_back({rel + "/", "", AE_IFDIR});
        else members.push_back({rel, updater::test::readAll(it->path())});
    }
    const fs::path package = work / "norvela-1.1.0-update.tar.gz";
    updater::test::writePackage(package, members);
    return package;
}

std::vector<std::uint32_t> clientsRunningFrom(const fs::path& folder) {
    std::vector<std::uint32_t> out;
    for (const auto& p : platform::processSnapshot())
        if (p.exeName == "norvela" && fs::path(platform::processExePath(p.pid)) == folder / "norvela")
            out.push_back(p.pid);
    return out;
}

class UpdateHandOver : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nv_handover_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_install = m_root / "install";
        m_runtime = m_root / "run";
        fs::create_directories(m_runtime);
        fs::permissions(m_runtime, fs::perms::owner_all, fs::perm_options::replace);
        // What the updater and the client it starts inherit.
        setenv("NORVELA_UPDATE_AUTO", "1", 1);
        setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("XDG_DESKTOP_DIR", (m_root / "desktop").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void TearDown() override {
        for (std::uint32_t pid : clientsRunningFrom(m_install)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        unsetenv("NORVELA_UPDATE_AUTO");
        ClientState::instance().programDir.clear();
        fs::remove_all(m_root);
    }
    fs::path m_root, m_install, m_runtime;
};

TEST_F(UpdateHandOver, ForcedUpdateInstallsThePackageAndStartsTheNewClient) {
    copyProgram(m_install);
    const std::string settings = "username keepme\nlinetype 3\nfirsttime 0\n";
    updater::test::writeTree(m_install, {{"norvela.version", "1.0.0\n"}, {"tovasker.ini", settings}, {"sp.bi", "x"}});
    const fs::path package = buildPackage(m_root / "package");
    DevServiceProcess service({QStringLiteral("--update"), QStringLiteral("forced"), QStringLiteral("--update-package"),
                               QString::fromStdString(package.string()), QStringLiteral("--update-version"),
                               QStringLiteral("1.1.0"), QStringLiteral("--signing-key"),
                               QStringLiteral(NORVELA_TEST_UPDATE_KEY_FILE)});
    ClientState::instance().programDir = m_install.string();
    TipAnswerer tips(2);
    WindowUnderTest w(service, false, false, [](CLoginDlg&, LoginDlgServices& s) { s.startProgram = nullptr; });
    // The client wrote the hand-over with the package's signed facts and ended.
    const auto manifest = [&] {
        std::string error;
        return updater::readUpdateManifest((m_install / "update.ini").string(), &error);
    }();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, "1.1.0") << updater::test::readAll(m_install / "update.ini") << service.log().toStdString();
    EXPECT_EQ(manifest->size, fs::file_size(package));
    EXPECT_EQ(manifest->signature.size(), 128u);
    EXPECT_FALSE(w->windowAlive());
    EXPECT_TRUE(tips.texts.isEmpty());
    EXPECT_TRUE(w.messageBoxes.isEmpty()) << w.messageBoxes.join(QStringLiteral(" | ")).toStdString();

    // The updater (a child of this test) installs and starts the new client.
    std::vector<std::uint32_t> started;
    ASSERT_TRUE(waitUntil(
        [&] {
            started = clientsRunningFrom(m_install);
            return !started.empty();
        },
        90000))
        << updater::test::readAll(m_install / "norvela-update.log");
    const std::string log = updater::test::readAll(m_install / "norvela-update.log");
    EXPECT_NE(log.find("installed version 1.1.0 over 1.0.0"), std::string::npos) << log;
    EXPECT_EQ(updater::installedVersion(m_install.string()), "1.1.0");
    EXPECT_EQ(updater::test::readAll(m_install / "tovasker.ini"), settings);
    EXPECT_EQ(updater::test::readAll(m_install / "sp.bi"), "x");
    EXPECT_FALSE(fs::exists(m_install / ".norvela-update"));
    // The service counted the install.
    EXPECT_TRUE(waitUntil([&] { return service.log().contains(QStringLiteral("update report: 1.0.0 -> 1.1.0 ok")); },
                          10000))
        << service.log().toStdString();
    // The installed client is the package's: the same bytes as the stripped build.
    EXPECT_EQ(updater::test::readAll(m_install / "norvela"), updater::test::readAll(m_root / "package/tree/norvela"));
    // Shortcuts for the user.
    EXPECT_TRUE(fs::exists(m_root / "data/applications/norvela.desktop"));

    for (std::uint32_t pid : started) ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return clientsRunningFrom(m_install).empty(); }, 20000));
}

TEST_F(UpdateHandOver, ClientWithoutUpdaterSaysSoAndStaysUsable) {
    fs::create_directories(m_install);  // no updater in it
    DevServiceProcess service({QStringLiteral("--update"), QStringLiteral("forced")});
    ClientState::instance().programDir = m_install.string();
    TipAnswerer tips(2);
    WindowUnderTest w(service, false, false, [](CLoginDlg&, LoginDlgServices& s) { s.startProgram = nullptr; });
    ASSERT_TRUE(w->windowAlive());
    EXPECT_EQ(w.messageBoxes, QStringList{QStringLiteral("启动更新程序失败")});
    EXPECT_TRUE(w->element(QStringLiteral("ID_Btn_LoginClick"))->isEnabled());
    EXPECT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    EXPECT_EQ(ClientState::instance().signedIn, 1);
}

}  // namespace
}  // namespace norvela
