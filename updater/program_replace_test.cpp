// The journalled swap: a stop at every point leaves the old or the new version after the
// next start's recovery, never a mix; hostile packages are refused before anything moves.
#include "updater/program_replace.h"
#include "updater/test_package.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvela::updater {
namespace {

using namespace test;

const Tree kOld = {{"norvela", "old client"},
                   {"tovasker", "<dir>"},
                   {"tovasker/main.xml", "old layout"},
                   {"tovasker/old-only.png", "old picture"},
                   {"tovasker.ini", "username keepme\n"},
                   {"yx.li", "log"},
                   {"DumpDemo_v1.0-20260101-000000.dmp", "dump"}};

class ProgramReplace : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nv_replace_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_program = m_root / "program";
        writeTree(m_program, kOld);
        m_package = m_root / "package.tar.gz";
        writePackage(m_package, {{"norvela", "new client"},
                                 {"tovasker/", "", AE_IFDIR},
                                 {"tovasker/main.xml", "new layout"},
                                 {"func/Kestrune", "new engine"},
                                 // A package never overwrites the user's files.
                                 {"tovasker.ini", "username evil\n"}});
    }
    void TearDown() override {
        setSwapStepHookForTests({});
        fs::remove_all(m_root);
    }

    // The new version as a whole: the old-only picture stays (packages add and replace).
    Tree newTree() const {
        Tree t = kOld;
        t["norvela"] = "new client";
        t["tovasker/main.xml"] = "new layout";
        t["func"] = "<dir>";
        t["func/Kestrune"] = "new engine";
        return t;
    }

    UnpackResult stage() {
        return unpackPackage(m_package.string(), (m_program / kWorkFolderName / "staging").string(), {});
    }

    fs::path m_root, m_program, m_package;
};

TEST_F(ProgramReplace, SwapInstallsTheNewVersionAndKeepsUserFiles) {
    const UnpackResult staged = stage();
    ASSERT_TRUE(staged.ok) << staged.error;
    EXPECT_EQ(staged.entries, (std::vector<std::string>{"norvela", "tovasker", "func"}));
    std::string error;
    ASSERT_TRUE(replaceProgramFiles(m_program.string(), (m_program / kWorkFolderName / "staging").string(),
                                    staged.entries, &error))
        << error;
    // The old-only picture went with the old "tovasker" folder: a folder is replaced whole.
    Tree expected = newTree();
    expected.erase("tovasker/old-only.png");
    EXPECT_EQ(readTree(m_program), expected);
    EXPECT_TRUE(fs::perms::owner_exec == (fs::status(m_program / "norvela").permissions() & fs::perms::owner_exec));
}

TEST_F(ProgramReplace, StopAtEveryStepLeavesOldOrNewAfterRecovery) {
    Tree expectedNew = newTree();
    expectedNew.erase("tovasker/old-only.png");
    // Three entries: two moves each, then the committed journal.
    for (int stopAt = 0; stopAt <= 6; ++stopAt) {
        SCOPED_TRACE("stopped before step " + std::to_string(stopAt));
        fs::remove_all(m_program);
        writeTree(m_program, kOld);
        const UnpackResult staged = stage();
        ASSERT_TRUE(staged.ok) << staged.error;
        setSwapStepHookForTests([stopAt](int step) { return step < stopAt; });
        std::string error;
        EXPECT_FALSE(replaceProgramFiles(m_program.string(), (m_program / kWorkFolderName / "staging").string(),
                                         staged.entries, &error));
        setSwapStepHookForTests({});
        ASSERT_TRUE(fs::exists(m_program / kWorkFolderName / "journal"));
        // The client's start sees the journal too, and leaves the work of the updater.
        const Recovery r = recoverInterruptedUpdate(m_program.string(), false);
        EXPECT_EQ(r, stopAt == 6 ? Recovery::Completed : Recovery::RolledBack);
        EXPECT_EQ(readTree(m_program), stopAt == 6 ? expectedNew : kOld);
        // A second recovery (a kill during the first) finds nothing more to do.
        EXPECT_EQ(recoverInterruptedUpdate(m_program.string()), Recovery::Nothing);
    }
}

TEST_F(ProgramReplace, KilledProcessLeavesOldOrNewAfterRecovery) {
    Tree expectedNew = newTree();
    expectedNew.erase("tovasker/old-only.png");
    for (int killAt : {1, 3, 4, 6}) {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        fs::remove_all(m_program);
        writeTree(m_program, kOld);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The swap runs in a process of its own and is killed for real at that step.
            close(ready[0]);
            const UnpackResult staged = stage();
            setSwapStepHookForTests([&](int step) {
                if (step == killAt) {
                    const char c = 'k';
                    (void)!write(ready[1], &c, 1);
                    for (;;) pause();
                }
                return true;
            });
            std::string error;
            replaceProgramFiles(m_program.string(), (m_program / kWorkFolderName / "staging").string(), staged.entries,
                                &error);
            _exit(3);
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        recoverInterruptedUpdate(m_program.string());
        EXPECT_EQ(readTree(m_program), killAt == 6 ? expectedNew : kOld);
    }
}

TEST_F(ProgramReplace, HostilePackagesAreRefusedBeforeAnythingMoves) {
    struct Case {
        const char* what;
        std::vector<Member> members;
    };
    const std::vector<Case> cases = {
        {"parent folder", {{"../escape", "x"}}},
        {"nested parent folder", {{"tovasker/../../escape", "x"}}},
        {"absolute name", {{"/tmp/nv-absolute-escape", "x"}}},
        {"symbolic link", {{"norvela", "/etc/passwd", AE_IFLNK}}},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writePackage(m_package, c.members);
        fs::remove_all(m_program / kWorkFolderName);
        const UnpackResult staged = stage();
        EXPECT_FALSE(staged.ok);
        EXPECT_FALSE(staged.error.empty());
        EXPECT_FALSE(fs::exists(m_root / "escape"));
        EXPECT_FALSE(fs::exists("/tmp/nv-absolute-escape"));
        EXPECT_EQ(recoverInterruptedUpdate(m_program.string()), Recovery::Nothing);
        EXPECT_EQ(readTree(m_program), kOld);
    }
    // Not an archive at all.
    std::ofstream(m_package, std::ios::binary | std::ios::trunc) << "this is not a tar file";
    fs::remove_all(m_program / kWorkFolderName);
    EXPECT_FALSE(stage().ok);
}

// One updater at a time: while one holds the folder's lock, a client's start leaves its
// half-done swap alone and a second updater refuses before it touches anything.
TEST_F(ProgramReplace, AnUpdaterAtWorkIsLeftAlone) {
    const UnpackResult staged = stage();
    ASSERT_TRUE(staged.ok) << staged.error;
    setSwapStepHookForTests([](int step) { return step < 3; });
    std::string error;
    EXPECT_FALSE(replaceProgramFiles(m_program.string(), (m_program / kWorkFolderName / "staging").string(),
                                     staged.entries, &error));
    setSwapStepHookForTests({});
    const Tree halfDone = readTree(m_program);

    platform::ExclusiveFileLock updater;
    ASSERT_EQ(lockUpdates(updater, m_program.string(), {}), platform::ExclusiveFileLock::Result::Acquired);
    // The lock is held per open file, so a second holder in this process stands for another updater.
    platform::ExclusiveFileLock second;
    EXPECT_EQ(lockUpdates(second, m_program.string(), {}), platform::ExclusiveFileLock::Result::Busy);
    EXPECT_EQ(recoverUnlessUpdating(m_program.string()), Recovery::Busy);
    EXPECT_EQ(readTree(m_program), halfDone);
    // A child process is turned away the same way.
    const pid_t child = fork();
    if (child == 0) {
        platform::ExclusiveFileLock other;
        _exit(lockUpdates(other, m_program.string(), {}) == platform::ExclusiveFileLock::Result::Busy ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    updater.release();
    EXPECT_EQ(recoverUnlessUpdating(m_program.string()), Recovery::RolledBack);
    EXPECT_EQ(readTree(m_program), kOld);
}

// A journal that cannot be read is no guide to what moved: nothing is rolled back and the
// old files stay for a person to look at.
TEST_F(ProgramReplace, UnreadableJournalKeepsEverything) {
    const UnpackResult staged = stage();
    ASSERT_TRUE(staged.ok) << staged.error;
    setSwapStepHookForTests([](int step) { return step < 2; });
    std::string error;
    EXPECT_FALSE(replaceProgramFiles(m_program.string(), (m_program / kWorkFolderName / "staging").string(),
                                     staged.entries, &error));
    setSwapStepHookForTests({});
    std::ofstream(m_program / kWorkFolderName / "journal", std::ios::trunc) << "garbage\n";
    const Tree damaged = readTree(m_program);
    ASSERT_TRUE(fs::exists(m_program / kWorkFolderName / "old" / "norvela"));
    EXPECT_EQ(recoverInterruptedUpdate(m_program.string()), Recovery::Failed);
    EXPECT_EQ(recoverUnlessUpdating(m_program.string()), Recovery::Failed);
    EXPECT_EQ(readTree(m_program), damaged);
}

TEST(UserFiles, NamesThatNeverComeFromAPackage) {
    for (const char* name : {"tovasker.ini", "sp.bi", "brevornproxy.txt", "update.ini", "errorlog.txt", "yx.li",
                             "DumpDemo_v1.0-20260101-000000.dmp", ".norvela-update"})
        EXPECT_TRUE(isUserFileName(name)) << name;
    for (const char* name : {"norvela", "norvela-update", "tovasker", "func", "norvela.version"})
        EXPECT_FALSE(isUserFileName(name)) << name;
}

}  // namespace
}  // namespace norvela::updater
