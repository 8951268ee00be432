// Where the user's files go: the program folder, or the user's own folder when the program
// folder cannot be written (a system-wide installation).
#include "app/app_folder.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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
