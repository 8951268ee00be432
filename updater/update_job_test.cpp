// The whole update against a real HTTP server on loopback: a good package installs; every
// kind of bad package or transfer is refused with a message and leaves the folder as it was.
#include "updater/update_job.h"

#include "common/update_signature.h"
#include "updater/program_replace.h"
#include "updater/test_package.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

namespace norvela::updater {
namespace {

using namespace test;

constexpr char kSeed[] = "8f1e0d2c3b4a59687766554433221100ffeeddccbbaa99887766554433221100";

// SetUp writes this tree into the program folder, and a refused update has to leave it just so.
// "<dir>" marks a folder. The good package does not contain tovasker.ini or sp.bi: they stand for
// files an update has to keep.
const Tree kOld = {{"norvela", "old client"},
                   {"norvela.version", "1.0.0\n"},
                   {"tovasker", "<dir>"},
                   {"tovasker/main.xml", "old layout"},
                   {"tovasker.ini", "username keepme\n"},
                   {"sp.bi", "region"}};

// The program folder after the 1.1.0 package went in: the user's files as they were.
Tree installedNew() {
    // Starting from kOld puts the kept files into the expectation. SetUp's package does not list
    // norvela.version, yet it has to read 1.1.0 afterwards, the version the manifest signs.
    Tree t = kOld;
    t["norvela"] = "new client";
    t["norvela.version"] = "1.1.0\n";
    t["tovasker/main.xml"] = "new layout";
    t["func"] = "<dir>";
    t["func/Kestrune"] = "new engine";
    return t;
}

// Serves the package and collects the install reports on a loopback port the system picks. The
// handlers run on httplib's threads while the test thread calls serve and reports, so m_package
// and m_reports are touched under m_lock. The package is read at request time, so a serve call
// between two runs takes effect without a restart.
class PackageServer {
public:
    PackageServer() {
        m_server.Get("/download/pkg", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard guard(m_lock);
            res.set_content(m_package, "application/octet-stream");
        });
        m_server.Get("/download/stall", [this](const httplib::Request&, httplib::Response& res) {
            // A chunked reply states no length, so the client learns of the missing rest by
            // waiting. The handler idles for up to 300 x 20 ms = 6 s, well beyond the one second
            // that run sets as lowSpeedSeconds, so it is the client that gives up.
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                sink.write("0123456789abcdef", 16);
                // Then nothing, until the client gives up or the test ends.
                for (int i = 0; i < 300 && !m_stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                sink.done();
                return true;
            });
        });
        // Redirects: two hops to the package, one to a scheme that is not http(s), and a
        // chain longer than the updater follows.
        m_server.Get("/download/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/download/moved-again", 302);
        });
        m_server.Get("/download/moved-again", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/download/pkg", 301);
        });
        m_server.Get("/download/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd", 302);
        });
        m_server.Get(R"(/download/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect("/download/loop/" + std::to_string(std::stoi(req.matches[1]) + 1), 302);
        });
        // A portal's page in place of the package.
        m_server.Get("/download/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>sign in to the network</html>", "text/html");
        });
        // run leaves job.reportUrl empty, so the updater derives this address from the download
        // address; that is why the same server has to answer it.
        m_server.Post("/hang/newpc/update_report", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(m_lock);
            m_reports.push_back(req.body);
            res.set_content("{\"ret\":0}", "application/json");
        });
        // Binding comes first so that the port is known before a url is built. listen_after_bind
        // blocks, hence its own thread, and the loop waits up to 5000 x 1 ms for it to run: a stop
        // sent before that could be lost and leave the destructor waiting in join.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        for (int i = 0; i < 5000 && !m_server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The order matters: the flag gets a stalled handler out of its wait after at most one 20 ms
    // nap, then stop ends the listening, and join waits for the thread. Without the flag the end
    // could take the full 6 s.
    ~PackageServer() {
        m_stopping = true;
        m_server.stop();
        m_thread.join();
    }
    void serve(std::string bytes) {
        std::lock_guard guard(m_lock);
        m_package = std::move(bytes);
    }
    std::vector<std::string> reports() {
        std::lock_guard guard(m_lock);
        return m_reports;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    std::mutex m_lock;  // guards m_package and m_reports
    std::string m_package;
    std::vector<std::string> m_reports;
    std::atomic<bool> m_stopping{false};
    int m_port = 0;
};

// Gives each test its own temporary folder, old program and server. A typical test signs a
// manifest, chooses the served bytes with serve, calls run and then compares the folder with kOld
// or installedNew.
class UpdateJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nv_update_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_program = m_root / "program";
        writeTree(m_program, kOld);
        writePackage(m_root / "good.tar.gz", {{"norvela", "new client"},
                                              {"tovasker/main.xml", "new layout"},
                                              {"func/Kestrune", "new engine"}});
        m_good = readAll(m_root / "good.tar.gz");
        m_server.serve(m_good);
    }
    void TearDown() override {
        // The test for an unwritable folder takes the write bit away, and the folder is still
        // read-only here if that test ends early. Entries of such a folder cannot be deleted, so
        // the bit comes back before remove_all.
        chmod(m_program.c_str(), 0755);
        fs::remove_all(m_root);
    }

    // A manifest that signs what it says with the test key.
    UpdateManifest signedManifest(const std::string& version, std::uint64_t size, const std::string& sha,
                                  const std::string& path = "/download/pkg") const {
        UpdateManifest m;
        m.title = "软件升级";
        m.content = "IP行业领跑者";
        m.downloadUrl = m_server.url(path);
        m.version = version;
        m.size = size;
        m.sha256 = sha;
        // Signs version, size and hash just as passed, true or not, so a case can announce size +
        // 1 under a valid signature and reach the size check. The address is not part of the
        // signed text, so the path can vary freely.
        m.signature = signUpdateText(updateSignedText(version, size, sha), kSeed);
        return m;
    }

    UpdateOutcome run(const UpdateManifest& manifest, const std::string& folder = {}) {
        UpdateJob job;
        job.manifest = manifest;
        job.programFolder = folder.empty() ? m_program.string() : folder;
        job.publicKey = updatePublicKeyOf(kSeed);
        job.clientProgram = "norvela";
        job.clientWaitMs = 100;
        job.download.lowSpeedSeconds = 1;
        // Equal neighbours pass and a step back fails: 10, 10, 40 is fine, 40, 10 is not. If
        // nothing was reported, the loop starting at 1 checks nothing.
        std::vector<int> seen;
        UpdateOutcome outcome = runUpdate(
            job, [&](int percent, const std::string&) { seen.push_back(percent); },
            [&](const std::string& line) { m_log += line + "\n"; }, nullptr);
        // Progress only moves forward.
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
        m_progress = seen;
        return outcome;
    }

    PackageServer m_server;
    fs::path m_root, m_program;
    std::string m_good, m_log;
    std::vector<int> m_progress;
};

TEST_F(UpdateJobTest, GoodPackageInstallsKeepsUserFilesAndIsReported) {
    const UpdateOutcome outcome = run(signedManifest("1.1.0", m_good.size(), sha256HexOf(m_good)));
    ASSERT_TRUE(outcome.ok) << outcome.message << "\n" << m_log;
    const Tree expected = installedNew();
    EXPECT_EQ(readTree(m_program), expected);
    EXPECT_EQ(installedVersion(m_program.string()), "1.1.0");
    ASSERT_FALSE(m_progress.empty());
    EXPECT_EQ(m_progress.back(), 100);
    const auto reports = m_server.reports();
    // The count is asserted first because the next line indexes the list; it also shows that one
    // install sends one report. from_version must be 1.0.0, so the updater has to read
    // norvela.version before the swap replaces it.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("from_version=1.0.0&to_version=1.1.0&result=ok"), std::string::npos) << reports[0];
}

// Each case pairs a manifest with served bytes and a part of the message from the check meant to
// stop it, so a refusal for the wrong reason fails too. The folder is not rebuilt between cases: a
// run starts from what the one before left, which has to be kOld.
TEST_F(UpdateJobTest, RefusedPackagesChangeNothing) {
    std::string changedByte = m_good;
    // Flips the lowest bit of the middle byte. The length stays as signed, so it is the hash that
    // has to find the change.
    changedByte[changedByte.size() / 2] ^= 0x01;
    std::string longer = m_good + std::string(4096, 'x');
    const std::string sha = sha256HexOf(m_good);
    struct Case {
        const char* what;
        std::function<UpdateManifest()> manifest;
        std::string served;
        const char* message;  // part of what the user reads
    };
    const std::vector<Case> cases = {
        {"one byte changed", [&] { return signedManifest("1.1.0", m_good.size(), sha); }, changedByte, "SHA-256"},
        {"wrong size (signed)", [&] { return signedManifest("1.1.0", m_good.size() + 1, sha); }, m_good, "大小"},
        {"wrong signature",
         [&] {
             UpdateManifest m = signedManifest("1.1.0", m_good.size(), sha);
             // Swaps the eleventh digit for another hex digit, 'a' for 'b' and anything else for
             // 'a'. The signature is sure to change yet keeps its length and alphabet, so it is
             // not merely malformed text.
             m.signature[10] = m.signature[10] == 'a' ? 'b' : 'a';
             return m;
         },
         m_good, "签名"},
        {"signature by another key",
         [&] {
             UpdateManifest m = signedManifest("1.1.0", m_good.size(), sha);
             // A well-formed signature over the right text, but made with a seed of 64 sevens, so
             // it does not match job.publicKey.
             m.signature = signUpdateText(updateSignedText("1.1.0", m_good.size(), sha), std::string(64, '7'));
             return m;
         },
         m_good, "签名"},
        {"version changed after signing",
         [&] {
             // 9.0.0 would pass as newer, but the signature still covers 1.1.0, so the version
             // cannot be raised without the key.
             UpdateManifest m = signedManifest("1.1.0", m_good.size(), sha);
             m.version = "9.0.0";
             return m;
         },
         m_good, "签名"},
        {"older signed version", [&] { return signedManifest("0.9.0", m_good.size(), sha); }, m_good, "不高于"},
        {"same signed version", [&] { return signedManifest("1.0.0", m_good.size(), sha); }, m_good, "不高于"},
        {"larger than announced", [&] { return signedManifest("1.1.0", m_good.size(), sha); }, longer, "大小"},
        {"stalled download", [&] { return signedManifest("1.1.0", m_good.size(), sha, "/download/stall"); }, m_good,
         "下载更新包失败"},
        {"missing fields",
         [&] {
             UpdateManifest m = signedManifest("1.1.0", m_good.size(), sha);
             m.signature.clear();
             return m;
         },
         m_good, "不完整"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_server.serve(c.served);
        m_log.clear();
        const UpdateOutcome outcome = run(c.manifest());
        EXPECT_FALSE(outcome.ok);
        EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message << "\n" << m_log;
        EXPECT_EQ(readTree(m_program), kOld);
    }
}

// Only a program folder installs: the files at the top, or in the archive's one top folder
// (cpack's archives wrap them so). Anything else is refused before a file of the program
// is touched, and the version stays.
TEST_F(UpdateJobTest, OnlyAProgramFolderIsInstalled) {
    struct Case {
        const char* what;
        std::vector<Member> members;
    };
    // Besides missing parts, the cases cover right names in the wrong place. norvela/x turns the
    // client's name into a folder; with a/ and b/ side by side there is no single top folder to
    // strip; with a/b/ the program sits one level too deep.
    const std::vector<Case> refused = {
        {"a folder with a README", {{"norvela-1.1.0/README.md", "read me"}}},
        {"no engine", {{"norvela", "new client"}, {"tovasker/main.xml", "new layout"}}},
        {"no resource folder", {{"norvela", "new client"}, {"func/Kestrune", "new engine"}}},
        {"the client is a folder",
         {{"norvela/x", "x"}, {"tovasker/main.xml", "new layout"}, {"func/Kestrune", "new engine"}}},
        {"two top folders",
         {{"a/norvela", "new client"}, {"a/tovasker/main.xml", "l"}, {"a/func/Kestrune", "e"}, {"b/x", "x"}}},
        {"two folders deep", {{"a/b/norvela", "c"}, {"a/b/tovasker/main.xml", "l"}, {"a/b/func/Kestrune", "e"}}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        // Size and hash are taken from the package just written and then signed, so those checks
        // pass and the refusal comes from the contents.
        writePackage(m_root / "pkg.tar.gz", c.members);
        const std::string bytes = readAll(m_root / "pkg.tar.gz");
        m_server.serve(bytes);
        const UpdateOutcome outcome = run(signedManifest("1.1.0", bytes.size(), sha256HexOf(bytes)));
        EXPECT_FALSE(outcome.ok);
        EXPECT_NE(outcome.message.find("不是完整的程序包"), std::string::npos) << outcome.message;
        EXPECT_EQ(outcome.message.find("已更新到版本"), std::string::npos);
        EXPECT_EQ(readTree(m_program), kOld);
        EXPECT_EQ(installedVersion(m_program.string()), "1.0.0");
    }

    // The development service's own default package: a folder with a README.
    {
        const std::string bytes = readAll(NORVELA_DEVSERVICE_DEFAULT_PACKAGE);
        ASSERT_FALSE(bytes.empty());
        m_server.serve(bytes);
        const UpdateOutcome outcome = run(signedManifest("1.1.0", bytes.size(), sha256HexOf(bytes)));
        EXPECT_FALSE(outcome.ok);
        EXPECT_NE(outcome.message.find("不是完整的程序包"), std::string::npos) << outcome.message;
        EXPECT_EQ(readTree(m_program), kOld);
    }

    // The top folder is stripped, so norvela-1.1.0-Linux/norvela lands as norvela. This package
    // brings a tovasker.ini with "username someone", but the expected tree still has "username
    // keepme": a packaged settings file must not replace the user's.
    writePackage(m_root / "wrapped.tar.gz", {{"norvela-1.1.0-Linux/", "", AE_IFDIR},
                                             {"norvela-1.1.0-Linux/norvela", "new client"},
                                             {"norvela-1.1.0-Linux/tovasker/main.xml", "new layout"},
                                             {"norvela-1.1.0-Linux/func/Kestrune", "new engine"},
                                             {"norvela-1.1.0-Linux/tovasker.ini", "username someone\n"}});
    const std::string wrapped = readAll(m_root / "wrapped.tar.gz");
    m_server.serve(wrapped);
    const UpdateOutcome outcome = run(signedManifest("1.1.0", wrapped.size(), sha256HexOf(wrapped)));
    ASSERT_TRUE(outcome.ok) << outcome.message << "\n" << m_log;
    const Tree expected = installedNew();
    EXPECT_EQ(readTree(m_program), expected);  // the user's settings kept, no stray top folder
}

// A download that is redirected (within http and https, a few hops) still installs; a page
// in place of the package is refused with what answered.
TEST_F(UpdateJobTest, RedirectsAreFollowedAndAWrongReplyIsNamed) {
    const std::string sha = sha256HexOf(m_good);
    struct Case {
        const char* path;
        std::vector<std::string> details;  // parts of the log's reason; none: installs
    };
    // 35 is the length of the portal page: 6 for the opening tag, 22 for the sentence and 7 for
    // the closing tag. The text stops after the content type with the bracket open, so it matches
    // whatever the log adds behind it.
    const std::string page = "received 35 of " + std::to_string(m_good.size()) + " announced bytes: HTTP 200 from " +
                             m_server.url("/download/page") + " (text/html";
    // The redirect that installs has to come last: after it the folder holds 1.1.0, so a later
    // case would be refused as not newer and the comparison with kOld would fail.
    for (const Case& c : {Case{"/download/to-file", {"download failed", "file"}},
                          Case{"/download/loop/0", {"download failed", "redirect"}},
                          Case{"/download/page", {page}}, Case{"/download/moved", {}}}) {
        SCOPED_TRACE(c.path);
        m_log.clear();
        const UpdateOutcome outcome = run(signedManifest("1.1.0", m_good.size(), sha, c.path));
        EXPECT_EQ(outcome.ok, c.details.empty()) << outcome.message << "\n" << m_log;
        for (const std::string& detail : c.details) EXPECT_NE(m_log.find(detail), std::string::npos) << m_log;
        if (c.details.empty()) EXPECT_EQ(installedVersion(m_program.string()), "1.1.0");
        else EXPECT_EQ(readTree(m_program), kOld);
    }
}

// One updater at a time, and an unreadable journal stops the updater without a change.
TEST_F(UpdateJobTest, BusyFolderAndDamagedJournalAreRefusedWithoutAChange) {
    const UpdateManifest manifest = signedManifest("1.1.0", m_good.size(), sha256HexOf(m_good));
    {
        // Another updater's download in progress, and its lock.
        fs::create_directories(m_program / kWorkFolderName);
        // The half file belongs to the updater that holds the lock. It has to read the same after
        // the refused run, so the second updater may not clear or write the work folder before it
        // has the lock.
        std::ofstream(m_program / kWorkFolderName / "package.part") << "half";
        platform::ExclusiveFileLock other;
        ASSERT_EQ(lockUpdates(other, m_program.string(), {}), platform::ExclusiveFileLock::Result::Acquired);
        const UpdateOutcome outcome = run(manifest);
        EXPECT_FALSE(outcome.ok);
        EXPECT_NE(outcome.message.find("另一个更新程序"), std::string::npos) << outcome.message;
        EXPECT_EQ(readAll(m_program / kWorkFolderName / "package.part"), "half");
    }
    fs::remove_all(m_program / kWorkFolderName);
    // old/norvela stands for a file set aside by an interrupted swap. Without a readable journal
    // the updater cannot tell whether that copy is still needed, so it may neither delete nor
    // restore it.
    fs::create_directories(m_program / kWorkFolderName / "old");
    std::ofstream(m_program / kWorkFolderName / "old" / "norvela") << "the only copy";
    std::ofstream(m_program / kWorkFolderName / "journal") << "not a journal\n";
    const Tree before = readTree(m_program);
    const UpdateOutcome outcome = run(manifest);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.message.find("更新记录无法读取"), std::string::npos) << outcome.message;
    EXPECT_EQ(readTree(m_program), before);
    EXPECT_TRUE(m_server.reports().empty());
}

TEST_F(UpdateJobTest, UnwritableFolderIsRefusedAndChangesNothing) {
    const UpdateManifest manifest = signedManifest("1.1.0", m_good.size(), sha256HexOf(m_good));
    fs::path target = m_program;
    if (::geteuid() == 0) {
        // Root writes through permission bits: a folder below a plain file cannot be made.
        target = m_program / "norvela" / "sub";
    } else {
        ASSERT_EQ(chmod(m_program.c_str(), 0555), 0);
    }
    const UpdateOutcome outcome = run(manifest, target.string());
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.message.find("无法写入"), std::string::npos) << outcome.message;
    chmod(m_program.c_str(), 0755);
    EXPECT_EQ(readTree(m_program), kOld);
}

TEST_F(UpdateJobTest, SystemPackageGoesToThePackageInstallerOnlyWhenItChecksOut) {
    // The folder a .deb installed: the package installer, not the updater, replaces files.
    std::ofstream(m_program / kPackageMarker) << "deb\n";
    const Tree installed = readTree(m_program);
    const std::string deb = std::string("!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n") +
                            std::string(300, 'd');
    const fs::path handed = m_root / "handed.deb";
    // Builds its own job because run sets neither userWorkFolder nor packageInstaller. With sh -c
    // the first argument after the script becomes $0, so the package path that runUpdate appends
    // is what the script copies to handed. That file existing therefore means the installer was
    // called.
    auto runWith = [&](const UpdateManifest& manifest) {
        UpdateJob job;
        job.manifest = manifest;
        job.programFolder = m_program.string();
        job.publicKey = updatePublicKeyOf(kSeed);
        job.clientProgram = "norvela";
        job.clientWaitMs = 100;
        job.userWorkFolder = (m_root / "user").string();
        // Stands in for "pkexec apt-get install -y": keeps what it was handed.
        job.packageInstaller = {"/bin/sh", "-c", "cp \"$0\" '" + handed.string() + "'"};
        return runUpdate(job, {}, [&](const std::string& line) { m_log += line + "\n"; }, nullptr);
    };
    // The refused packages go first: until something has been installed, the absence of handed
    // proves that the installer was not called.
    m_server.serve(deb);
    // A changed byte never reaches the installer.
    UpdateManifest bad = signedManifest("1.1.0", deb.size(), sha256HexOf(deb + "x"));
    EXPECT_FALSE(runWith(bad).ok);
    EXPECT_FALSE(fs::exists(handed));
    // A good package that is not a .deb is refused too.
    m_server.serve(m_good);
    const UpdateOutcome notDeb = runWith(signedManifest("1.1.0", m_good.size(), sha256HexOf(m_good)));
    EXPECT_FALSE(notDeb.ok);
    EXPECT_NE(notDeb.message.find("不是系统安装包"), std::string::npos) << notDeb.message;
    EXPECT_FALSE(fs::exists(handed));

    m_server.serve(deb);
    const UpdateOutcome outcome = runWith(signedManifest("1.1.0", deb.size(), sha256HexOf(deb)));
    ASSERT_TRUE(outcome.ok) << outcome.message << "\n" << m_log;
    EXPECT_EQ(readAll(handed), deb);
    EXPECT_EQ(readTree(m_program), installed);
    EXPECT_FALSE(fs::exists(m_root / "user" / kWorkFolderName));
}

TEST_F(UpdateJobTest, OnlyTheClientOfThisFolderIsEnded) {
    // A stand-in client: a copy of "sleep" under the client's name, here and elsewhere.
    fs::create_directories(m_root / "elsewhere");
    for (const fs::path& dir : {m_program, m_root / "elsewhere"}) {
        // copy_file without options fails when the target exists, and SetUp has put a norvela into
        // the program folder.
        fs::remove(dir / "norvela");
        fs::copy_file("/bin/sleep", dir / "norvela");
    }
    // The child replaces itself with the copied program, which sleeps for 30 s and so is still
    // running when it is looked for. If the exec fails, _exit leaves at once; returning would let
    // the child carry on as a second copy of the test.
    auto start = [](const fs::path& program) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), "norvela", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    const pid_t here = start(m_program / "norvela");
    const pid_t there = start(m_root / "elsewhere" / "norvela");
    // Wait until both run the copied program (not the forked test any more).
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        // The exe link in /proc names the program a process runs, and right after fork that is
        // still the test binary. Looking too early would let endClientOf miss the client. The wait
        // is bounded at 200 x 10 ms = 2 s.
        if (fs::read_symlink("/proc/" + std::to_string(here) + "/exe", ec) == m_program / "norvela" &&
            fs::read_symlink("/proc/" + std::to_string(there) + "/exe", ec) == m_root / "elsewhere" / "norvela")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // sleep does not end by itself within the 100 ms, so it has to be ended and is counted; the
    // copy in elsewhere has the same name and must not be.
    EXPECT_EQ(endClientOf(m_program.string(), "norvela", 100), 1);
    int status = 0;
    EXPECT_EQ(waitpid(here, &status, 0), here);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(waitpid(there, &status, WNOHANG), 0);  // still running
    kill(there, SIGKILL);
    waitpid(there, &status, 0);
}

}  // namespace
}  // namespace norvela::updater
