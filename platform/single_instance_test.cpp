/*
 * Checks the private runtime folder, the instance lock and the raise request against the real file
 * system and, for the killed holder, a forked process. The fixture points XDG_RUNTIME_DIR at a
 * fresh folder for each test and removes it afterwards. Tests then loosen that folder's mode or
 * drop the variable to reach the fallbacks. The environment belongs to the whole process, so these
 * tests must not run in parallel threads.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace norvela::platform;

namespace {

class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template must be a writable array. It
        // creates the folder with mode 0700, which the privacy check accepts.
        char tmpl[] = "/tmp/nv_runtime_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string m_dir;
};

mode_t modeOf(const std::string& p) {
    struct stat st{};
    // lstat looks at the path itself, not at a link's target. The mask keeps the set-id and sticky
    // bits, so a comparison with 0700 also rules those out.
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(RuntimeFolder, PrivateFolderIsCreatedOrRefused) {
    const std::string fresh = m_dir + "/fresh";
    EXPECT_TRUE(ensurePrivateFolder(fresh));
    EXPECT_EQ(modeOf(fresh), 0700u);
    EXPECT_TRUE(ensurePrivateFolder(fresh)) << "an existing private folder is fine";

    const std::string open = m_dir + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), so the wide mode is set with
    // chmod, which ignores it.
    chmod(open.c_str(), 0777);
    EXPECT_FALSE(ensurePrivateFolder(open)) << "others could plant a lock or socket there";
    chmod(open.c_str(), 0770);
    EXPECT_FALSE(ensurePrivateFolder(open)) << "group-writable";

    const std::string link = m_dir + "/link";
    // The link leads to a folder that was accepted above, so being a link is the only ground for
    // refusal.
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_FALSE(ensurePrivateFolder(link));

    const std::string file = m_dir + "/file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(ensurePrivateFolder(file));

    EXPECT_FALSE(ensurePrivateFolder("relative/folder"));
    EXPECT_FALSE(ensurePrivateFolder(""));

    if (geteuid() == 0) {  // only root can hand a folder to someone else
        const std::string foreign = m_dir + "/foreign";
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        // The mode stays 0700, leaving the foreign owner as the only reason to refuse.
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(ensurePrivateFolder(foreign));
    }
}

TEST_F(RuntimeFolder, RuntimeFolderComesFromTheEnvironmentWhenItIsPrivate) {
    EXPECT_EQ(sessionRuntimeFolder(), m_dir);
    EXPECT_EQ(instanceServerName("nvtk_x"), m_dir + "/nvtk_x.sock");
    chmod(m_dir.c_str(), 0777);
    const std::string fallback = "/tmp/norvela-" + std::to_string(geteuid());
    EXPECT_EQ(sessionRuntimeFolder(), fallback);
    EXPECT_EQ(modeOf(fallback), 0700u);
    chmod(m_dir.c_str(), 0700);
}

TEST_F(RuntimeFolder, FolderTakenBySomeoneElseFallsBackToAPrivateOne) {
    const std::string taken = m_dir + "/norvela-taken";
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    chmod(taken.c_str(), 0777);  // as a folder another user made would be to us: not ours to trust
    const std::string own = m_dir + "/home-run";
    // The second candidate doesn't exist yet, so this also shows that the fallback is created on
    // the way.
    EXPECT_EQ(firstPrivateFolder({taken, own}), own);
    EXPECT_EQ(modeOf(own), 0700u);
    EXPECT_EQ(firstPrivateFolder({taken}), "");
    EXPECT_EQ(firstPrivateFolder({}), "");

    // Without a runtime folder the client still finds one when the /tmp one is not usable:
    // HOME leads to it.
    unsetenv("XDG_RUNTIME_DIR");
    const char* oldHome = std::getenv("HOME");
    // The text is copied because setenv may invalidate the pointer from getenv. A null pointer
    // means HOME was unset, and the end of the test unsets it again.
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", m_dir.c_str(), 1);
    const std::string folder = sessionRuntimeFolder();
    const std::string tmpFolder = "/tmp/norvela-" + std::to_string(geteuid());
    const std::string homeFolder = m_dir + "/.norvela-run-" + std::to_string(geteuid());
    // Which folder wins depends on the state of /tmp on this machine, so both are accepted.
    EXPECT_TRUE(folder == tmpFolder || folder == homeFolder) << folder;
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
    else unsetenv("HOME");
}

TEST_F(RuntimeFolder, SecondLockOfTheSessionSeesTheFirst) {
    InstanceLock first;
    InstanceLock second;
    EXPECT_EQ(first.acquire("nvtk_test"), InstanceLockResult::Acquired);
    // Both locks live in one process, so the lock must belong to the opened file, not to the
    // process: with classic fcntl record locks the second would succeed too.
    EXPECT_EQ(second.acquire("nvtk_test"), InstanceLockResult::AlreadyRunning);
    EXPECT_FALSE(second.held());
    // A refused object holds nothing and can be used again for another name.
    EXPECT_EQ(second.acquire("nvtk_other"), InstanceLockResult::Acquired);
    first.release();
    InstanceLock third;
    EXPECT_EQ(third.acquire("nvtk_test"), InstanceLockResult::Acquired);
    EXPECT_EQ(InstanceLock().acquire("bad/name"), InstanceLockResult::Failed);
}

TEST_F(RuntimeFolder, LockOfAKilledHolderDoesNotBlockTheNextStart) {
    // The pipe orders the two processes: the parent's read blocks until the child has tried for
    // the lock and written the outcome.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        InstanceLock lock;
        const char ok = lock.acquire("nvtk_killed") == InstanceLockResult::Acquired ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        // The child keeps the lock until it is killed; _exit would end it without running the rest
        // of the test a second time.
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    EXPECT_EQ(InstanceLock().acquire("nvtk_killed"), InstanceLockResult::AlreadyRunning);
    kill(pid, SIGKILL);
    // kill only sends the signal. Waiting for the child makes sure its descriptors are closed, and
    // the lock with them, before the next acquire.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(InstanceLock().acquire("nvtk_killed"), InstanceLockResult::Acquired);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(RuntimeFolder, NobodyListeningMeansNoWindow) {
    EXPECT_EQ(askRunningCopyToRaise(instanceServerName("nvtk_nobody"), 200), RaiseReply::NoWindow);
    EXPECT_EQ(askRunningCopyToRaise("", 200), RaiseReply::NoWindow);
    // A Unix socket address holds 108 bytes of path on Linux, so a name of 200 characters can't
    // fit and must give NoWindow as well.
    EXPECT_EQ(askRunningCopyToRaise(m_dir + "/" + std::string(200, 'n'), 200), RaiseReply::NoWindow);
}

}  // namespace
