// Where the user's files go: the program folder when it is the user's alone, or the user's
// own private folder; files of earlier versions taken over; the logs' safe appends.
#include "app/app_folder.h"
#include "platform/file_replace.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(AppFolder, UserDataDirFollowsXdgAndIsPrivate) {
    char tmpl[] = "/tmp/nv_userdata_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", tmpl, 1);
    const std::string dir = norvela::platform::userDataDir();
    EXPECT_EQ(dir, std::string(tmpl) + "/norvela");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    fs::remove_all(tmpl);
}

TEST(AppFolder, WritableFolderIsToldFromOneThatIsNot) {
    char tmpl[] = "/tmp/nv_writable_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    EXPECT_TRUE(norvela::folderWritable(tmpl));
    EXPECT_TRUE(fs::is_empty(tmpl));  // the probe is gone
    EXPECT_FALSE(norvela::folderWritable(std::string(tmpl) + "/missing"));
    if (::geteuid() != 0) {  // root writes through permission bits
        fs::permissions(tmpl, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
        EXPECT_FALSE(norvela::folderWritable(tmpl));
        fs::permissions(tmpl, fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::remove_all(tmpl);
}

namespace {

struct TempTree {
    TempTree() {
        char tmpl[] = "/tmp/nv_userfolder_XXXXXX";
        root = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path dir(const std::string& name, fs::perms perms = fs::perms::owner_all | fs::perms::group_read |
                                                                fs::perms::group_exec | fs::perms::others_read |
                                                                fs::perms::others_exec) const {
        fs::create_directories(root / name);
        fs::permissions(root / name, perms, fs::perm_options::replace);
        return root / name;
    }
    static void write(const fs::path& file, const std::string& text) {
        FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    static std::string read(const fs::path& file) {
        auto text = norvela::platform::readOwnFile(file.string(), 1 << 20);
        return text ? *text : "<none>";
    }
    fs::path root;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) setenv(m_name, m_old->c_str(), 1);
        else unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

}  // namespace

// Only a folder that no one else can change keeps the user's files beside the program.
TEST(AppFolder, ProgramFolderIsUsedOnlyWhenItIsTheUsersAlone) {
    TempTree t;
    const auto p = fs::perms::owner_all;
    const auto shared = p | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
    const auto world = p | fs::perms::group_all | fs::perms::others_all;
    struct Case {
        fs::path folder;
        bool alone;
    };
    fs::create_directory_symlink(t.dir("own"), t.root / "link");
    const Case cases[] = {
        {t.dir("own"), true},                // 0755, this user's: a per-user installation
        {t.dir("private", p), true},         // 0700
        {t.dir("group", shared), false},     // others of the group may swap files
        {t.dir("world", world), false},      // anyone may
        {t.root / "link", false},            // not the folder itself
        {t.root / "missing", false},
    };
    for (const Case& c : cases) EXPECT_EQ(norvela::platform::folderIsUsersAlone(c.folder.string()), c.alone) << c.folder;
    if (::geteuid() != 0) {  // root writes anyway; another owner needs root to make
        EXPECT_FALSE(norvela::platform::folderIsUsersAlone("/usr/bin"));
        const fs::path readOnly = t.dir("readonly", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(norvela::platform::folderIsUsersAlone(readOnly.string()));
    }

    ScopedEnv data("XDG_DATA_HOME", (t.root / "data").string());
    EXPECT_EQ(norvela::platform::userFilesFolder(t.dir("own").string()), t.dir("own").string());
    EXPECT_EQ(norvela::platform::userFilesFolder((t.root / "group").string()), (t.root / "data/norvela").string());
    EXPECT_EQ(fs::status(t.root / "data/norvela").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A per-user folder that is a link or not a folder is not used; a too-open one is closed.
TEST(AppFolder, UserDataDirRefusesALinkAndClosesAnOpenFolder) {
    TempTree t;
    ScopedEnv data("XDG_DATA_HOME", t.root.string());
    fs::create_directory(t.root / "elsewhere");
    fs::create_directory_symlink(t.root / "elsewhere", t.root / "norvela");
    EXPECT_EQ(norvela::platform::userDataDir(), "");
    fs::remove(t.root / "norvela");
    TempTree::write(t.root / "norvela", "a file");
    EXPECT_EQ(norvela::platform::userDataDir(), "");
    fs::remove(t.root / "norvela");
    t.dir("norvela", fs::perms::all);
    EXPECT_EQ(norvela::platform::userDataDir(), (t.root / "norvela").string());
    EXPECT_EQ(fs::status(t.root / "norvela").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Files an earlier version left in the current folder or beside the program come over once,
// the user's alone; links, other people's files and files already there are left alone.
TEST(AppFolder, EarlierFilesAreTakenOverOnce) {
    TempTree t;
    const fs::path folder = t.dir("user", fs::perms::owner_all);
    const fs::path program = t.dir("program");
    const fs::path current = t.dir("current");
    TempTree::write(current / "sp.bi", "region from the current folder");
    TempTree::write(program / "sp.bi", "region beside the program");
    TempTree::write(program / "tovasker.ini", "username keepme\n");
    fs::permissions(program / "tovasker.ini", fs::perms::all, fs::perm_options::replace);
    TempTree::write(t.root / "secret", "not the client's");
    fs::create_symlink(t.root / "secret", program / "brevornproxy.txt");
    TempTree::write(folder / "errorlog.txt", "kept");

    auto sources = norvela::earlierFileSources(folder.string(), program.string(), current.string());
    ASSERT_EQ(sources.size(), 2u);
    auto adopted = norvela::adoptEarlierUserFiles(folder.string(), sources);
    std::sort(adopted.begin(), adopted.end());
    EXPECT_EQ(adopted, (std::vector<std::string>{"sp.bi", "tovasker.ini"}));
    EXPECT_EQ(TempTree::read(folder / "sp.bi"), "region from the current folder");
    EXPECT_EQ(TempTree::read(folder / "tovasker.ini"), "username keepme\n");
    EXPECT_FALSE(fs::exists(folder / "brevornproxy.txt"));  // a link is not taken
    for (const char* name : {"sp.bi", "tovasker.ini"})
        EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    // The program folder's copies are gone; the current folder's file stays where it was.
    EXPECT_FALSE(fs::exists(program / "tovasker.ini"));
    EXPECT_TRUE(fs::exists(current / "sp.bi"));
    EXPECT_EQ(TempTree::read(folder / "errorlog.txt"), "kept");

    // A second start finds the files in place and takes nothing.
    TempTree::write(current / "sp.bi", "changed later");
    EXPECT_TRUE(norvela::adoptEarlierUserFiles(folder.string(), sources).empty());
    EXPECT_EQ(TempTree::read(folder / "sp.bi"), "region from the current folder");
    // The program folder that is the user's folder itself is no source.
    EXPECT_EQ(norvela::earlierFileSources(folder.string(), folder.string(), current.string()).size(), 1u);
}

// The logs are appended to through no link and are the user's alone.
TEST(AppFolder, AppendedFilesAreTheUsersAloneAndNeverFollowALink) {
    TempTree t;
    const fs::path log = t.root / "yx.li";
    std::uint64_t size = 0;
    ASSERT_TRUE(norvela::platform::appendFileContent(log.string(), "one\n", &size));
    ASSERT_TRUE(norvela::platform::appendFileContent(log.string(), "two\n", &size));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(TempTree::read(log), "one\ntwo\n");
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    TempTree::write(t.root / "target", "x");
    fs::create_symlink(t.root / "target", t.root / "errorlog.txt");
    EXPECT_FALSE(norvela::platform::appendFileContent((t.root / "errorlog.txt").string(), "y"));
    EXPECT_EQ(TempTree::read(t.root / "target"), "x");
    EXPECT_FALSE(norvela::platform::readOwnFile((t.root / "errorlog.txt").string(), 100));
    EXPECT_FALSE(norvela::platform::readOwnFile(log.string(), 3));  // longer than allowed
}
