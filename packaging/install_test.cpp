// The packages as users install them. The .deb is laid out by dpkg-deb in a root-owned
// tree (the machine's own folders are never touched) and the per-user archive is put in
// place by its install-user.sh; each installed client runs as an ordinary user with a
// scratch home against the development service, in a network namespace of the test's own
// (the client's service address is fixed at 127.0.0.1:18080). It signs in with saved
// credentials, loads the saved region and program choice, ends normally and starts again:
// every choice is still there, nothing was written under a root-owned program folder and
// nothing the client made is readable by other users. The per-user install is then updated
// to a newer signed package built here, when the build trusts the development key that
// signs the service's packages.
#include "common/scramble.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvela::scrambleText;
using norvela::unscrambleText;

const fs::path kBuild = NORVELA_BUILD_DIR;
const std::string kDevService = NORVELA_DEVSERVICE_PROGRAM;
const bool kTrustsDevKey = std::string(NORVELA_TRUSTED_UPDATE_KEY) == NORVELA_DEV_UPDATE_KEY;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A shell command's exit code, its output in `log`.
int sh(const std::string& command, const fs::path& log) {
    const int status = std::system((command + " >>" + quoted(log.string()) + " 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// A network namespace that lives as long as its holder process; everything the test starts
// runs inside it, so the fixed port cannot meet anything else on the machine.
class NetNamespace {
public:
    NetNamespace() {
        int ready[2];
        if (pipe(ready) != 0) return;
        m_holder = fork();
        if (m_holder == 0) {
            close(ready[0]);
            const char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 'n';
        if (m_holder < 0 || read(ready[0], &ok, 1) != 1 || ok != 'y') m_holder = -1;
        close(ready[0]);
        if (m_holder > 0 && std::system(("nsenter -t " + std::to_string(m_holder) + " -n ip link set lo up").c_str()) != 0)
            stop();
    }
    ~NetNamespace() { stop(); }
    bool ok() const { return m_holder > 0; }
    std::vector<std::string> enter() const { return {"nsenter", "-t", std::to_string(m_holder), "-n"}; }

private:
    void stop() {
        if (m_holder > 0) {
            kill(m_holder, SIGKILL);
            waitpid(m_holder, nullptr, 0);
        }
        m_holder = -1;
    }
    pid_t m_holder = -1;
};

// A started program: its output goes to a log file; ended (TERM, then KILL) with the object.
class Started {
public:
    Started(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log) : m_log(log) {
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0 || chdir(cwd.c_str()) != 0) _exit(126);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Started() { end(); }
    // SIGTERM to the program (the client then runs its exit sequence), waits for the end.
    int end(std::chrono::milliseconds limit = 30s) {
        if (m_pid <= 0) return m_status;
        kill(m_pid, SIGTERM);
        // nsenter and setpriv exec the program, so the pid is the program's own.
        int status = 0;
        const bool ended = waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit);
        if (!ended) {
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        m_status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }
    bool running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    std::string output() const { return readAll(m_log); }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
        return waitFor([&] { return output().find(text) != std::string::npos; }, limit);
    }

private:
    fs::path m_log;
    pid_t m_pid = -1;
    int m_status = -1;
};

// Everything below `root` as "path mode owner" lines, to see what a run changed.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        if (lstat(it->path().c_str(), &st) != 0) continue;
        out[fs::relative(it->path(), root).string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) +
                                                       " " + std::to_string(st.st_size) + " " +
                                                       std::to_string(st.st_mtim.tv_sec) + "." +
                                                       std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

// Files and folders of `uid` below `root` that others may read or write.
std::vector<std::string> openToOthers(const fs::path& root, uid_t uid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        if (lstat(it->path().c_str(), &st) != 0 || st.st_uid != uid || S_ISLNK(st.st_mode)) continue;
        const mode_t open = S_ISDIR(st.st_mode) ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
        if (st.st_mode & open) out.push_back(it->path().string());
    }
    return out;
}

std::set<std::string> jsonStrings(const std::string& text, const char* member) {
    Json::Value root;
    std::istringstream in(text);
    std::set<std::string> out;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) return out;
    const Json::Value& array = member ? root[member] : root;
    if (array.isArray())
        for (const auto& v : array) out.insert(v.asString());
    return out;
}

const std::string kRegionChoice = "{\"gprovince\": [\"北京\"], \"gcity\": [\"东城区\"]}\n";
const std::set<std::string> kPrograms = {"英雄联盟", "穿越火线"};

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: an ordinary user for the client, a network namespace";
        for (const char* tool : {"setpriv", "nsenter", "dpkg-deb", "ip"})
            if (!haveTool(tool)) GTEST_SKIP() << tool << " is missing";
        if (std::string(NORVELA_TRUSTED_UPDATE_KEY).empty())
            GTEST_SKIP() << "this build trusts no update key, and cpack refuses to package it "
                            "(NORVELA_UPDATE_PUBLIC_KEY or NORVELA_DEV_UPDATE_KEY)";
        char tmpl[] = "/tmp/nv_install_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        chmod(m_root.c_str(), 0755);  // the ordinary user walks through it to its home
        m_log = m_root / "commands.log";
        // A user of this test alone: the client ends every engine of its own user at start.
        // The two tests may run at once, in two processes: odd and even ids keep them apart.
        const bool perUser = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find(
                                 "PerUser") != std::string::npos;
        m_uid = 61000 + 2 * static_cast<uid_t>(getpid() % 3000) + (perUser ? 1 : 0);
        m_home = m_root / "home";
        m_runtime = m_root / "run";
        for (const fs::path& own : {m_home, m_runtime}) {
            fs::create_directories(own);
            chmod(own.c_str(), 0700);
            ASSERT_EQ(chown(own.c_str(), m_uid, m_uid), 0);
        }
        m_ns = std::make_unique<NetNamespace>();
        if (!m_ns->ok()) GTEST_SKIP() << "cannot make a network namespace here";
    }
    void TearDown() override {
        endProcessesOfTheUser();
        m_service.reset();
        m_ns.reset();
        if (!m_root.empty() && !HasFailure()) fs::remove_all(m_root);
        else if (!m_root.empty()) std::cerr << "kept " << m_root << " for a look\n";
    }

    // What the client started as the test's user (its engine, an updater, a new client):
    // the user is this test's alone, so these are all the test's own processes.
    void endProcessesOfTheUser() const {
        if (m_uid == 0) return;
        for (int round = 0; round < 2; ++round) {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
                struct stat st{};
                if (pid <= 0 || stat(entry.path().c_str(), &st) != 0 || st.st_uid != m_uid) continue;
                kill(pid, round == 0 ? SIGTERM : SIGKILL);
            }
            if (round == 0) std::this_thread::sleep_for(2s);
        }
    }

    // cpack's package of this build, made in a folder of the test's own.
    fs::path makePackage(const std::string& generator) {
        const fs::path out = m_root / ("cpack-" + generator);
        fs::create_directories(out);
        const int code = sh("cd " + quoted(out.string()) + " && NORVELA_PACKAGE_WITH_DEV_KEY=1 cpack -G " + generator +
                                " --config " + quoted((kBuild / "CPackConfig.cmake").string()),
                            m_log);
        if (code != 0) return {};
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().extension() == (generator == "DEB" ? ".deb" : ".gz")) return entry.path();
        return {};
    }

    void startService(const std::vector<std::string>& extra = {}) {
        m_service.reset();
        std::vector<std::string> argv = m_ns->enter();
        for (const std::string& a : {kDevService, std::string("--port"), std::string("18080"), std::string("--db"),
                                     (m_root / "service.db").string(), std::string("--line-listeners")})
            argv.push_back(a);
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_service = std::make_unique<Started>(argv, m_root, m_root / "service.log");
        ASSERT_TRUE(m_service->waitForOutput("demo accounts", 20s)) << m_service->output();
    }

    // The installed client as the ordinary user, from `cwd`.
    std::unique_ptr<Started> startClient(const fs::path& client, const fs::path& cwd, const std::string& logName,
                                         const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = m_ns->enter();
        for (const std::string& a :
             {std::string("setpriv"), "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_uid),
              std::string("--clear-groups"), std::string("env"), std::string("-i"), "HOME=" + m_home.string(),
              "XDG_RUNTIME_DIR=" + m_runtime.string(), std::string("QT_QPA_PLATFORM=offscreen"),
              std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), std::string("LANG=C.UTF-8")})
            argv.push_back(a);
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(client.string());
        return std::make_unique<Started>(argv, cwd, m_root / logName);
    }

    // The user's files as this user makes them, before the first start.
    void seedAsUser(const fs::path& folder, const std::map<std::string, std::string>& files) {
        fs::create_directories(folder);
        for (const auto& [name, text] : files) {
            writeAll(folder / name, text);
            chmod((folder / name).c_str(), 0600);
            ASSERT_EQ(chown((folder / name).c_str(), m_uid, m_uid), 0);
        }
    }

    std::string savedSettings() const {
        return "savepass 1\nusername demo_vip\npasswd " + scrambleText("Nv-vip-2026") + "\nfirsttime 1\n";
    }
    static std::string savedPrograms() {
        Json::Value array(Json::arrayValue);
        for (const auto& p : kPrograms) array.append(p);
        return scrambleText(Json::writeString(Json::StreamWriterBuilder(), array));
    }

    // One run: signed in, the catalogues loaded, then ended the normal way.
    void runOnce(const fs::path& client, const fs::path& cwd, const std::string& name) {
        const size_t rightsBefore = timesSaid(kNoRights);
        auto run = startClient(client, cwd, name + ".log");
        // "ready": the loader handed over the program catalogue and the line lists, which
        // restored the saved choices; "signed-in": the saved credentials were taken.
        ASSERT_TRUE(run->waitForOutput("startup-phase ready", 60s)) << run->output();
        ASSERT_TRUE(run->waitForOutput("startup-phase signed-in", 60s)) << run->output();
        // The engine was started for the saved programs and lines; without the rights the
        // package's postinst would give it, it says so (state 4, cause "rights") and the
        // client goes on unrouted.
        const bool toldRights = waitFor([&] { return timesSaid(kNoRights) > rightsBefore; }, 20s);
        EXPECT_TRUE(toldRights) << engineLog() << run->output();
        EXPECT_EQ(engineLog().find("routing unavailable, nothing is routed: kernel"), std::string::npos) << engineLog();
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(run->running()) << run->output();
        EXPECT_EQ(run->end(), 0) << run->output();
    }

    static constexpr const char* kNoRights = "routing unavailable, nothing is routed: rights";

    size_t timesSaid(const std::string& line) const {
        const std::string text = engineLog();
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }

    // Everything the engines of this user logged so far (their private state folder).
    std::string engineLog() const {
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_runtime / "kestrune", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) text += readAll(entry.path());
        }
        return text;
    }

    // The saved choices as the client wrote them in `folder`, checked against what was chosen.
    void expectChoices(const fs::path& folder) {
        const std::string region = readAll(folder / "sp.bi");
        EXPECT_EQ(jsonStrings(region, "gcity"), (std::set<std::string>{"东城区"})) << region;
        EXPECT_EQ(jsonStrings(region, "gprovince"), (std::set<std::string>{"北京"})) << region;
        EXPECT_EQ(jsonStrings(unscrambleText(readAll(folder / "brevornproxy.txt")), nullptr), kPrograms);
        const std::string settings = readAll(folder / "tovasker.ini");
        EXPECT_NE(settings.find("username demo_vip"), std::string::npos) << settings;
        EXPECT_NE(settings.find("savepass 1"), std::string::npos) << settings;
    }

    void expectPrivate(const fs::path& folder) {
        struct stat st{};
        ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, m_uid);
        for (const char* name : {"tovasker.ini", "sp.bi", "brevornproxy.txt", "errorlog.txt", "yx.li"}) {
            struct stat f{};
            if (lstat((folder / name).c_str(), &f) != 0) {
                // The debug log is written only when there is something to say.
                if (std::string(name) != "yx.li") ADD_FAILURE() << name << " was not written in " << folder;
                continue;
            }
            EXPECT_EQ(f.st_mode & 0777, 0600u) << name;
            EXPECT_EQ(f.st_uid, m_uid) << name;
        }
    }

    fs::path m_root, m_log, m_home, m_runtime;
    uid_t m_uid = 0;
    std::unique_ptr<NetNamespace> m_ns;
    std::unique_ptr<Started> m_service;
};

// The .deb: /opt/norvela is root's; the user's files go to ~/.local/share/norvela.
TEST_F(InstallTest, SystemPackageKeepsEveryChoiceInTheUsersFolder) {
    const fs::path deb = makePackage("DEB");
    ASSERT_FALSE(deb.empty()) << readAll(m_log);
    const fs::path tree = m_root / "system";
    ASSERT_EQ(sh("dpkg-deb -x " + quoted(deb.string()) + " " + quoted(tree.string()), m_log), 0) << readAll(m_log);
    ASSERT_EQ(sh("chown -R root:root " + quoted(tree.string()) + " && chmod -R go-w " + quoted(tree.string()), m_log),
              0);
    chmod(tree.c_str(), 0755);
    const fs::path program = tree / "opt/norvela";
    ASSERT_TRUE(fs::exists(program / "norvela")) << readAll(m_log);
    ASSERT_TRUE(fs::exists(program / "func/Kestrune"));
    EXPECT_TRUE(fs::exists(program / "norvela.package"));
    // The package's postinst would give the engine its rights; here they stay ungiven (they
    // act on the machine's cgroups), so the engine routes nothing and the client at most
    // says so once. What is looked at is the client's files.
    const auto programBefore = listing(tree);

    // An earlier version's region choice in the folder the user starts from (the menu
    // entry's Path is the program folder, where it could not be written: here a folder of
    // the user's); settings and program choice as the user left them.
    const fs::path cwd = m_home / "work";
    seedAsUser(cwd, {{"sp.bi", kRegionChoice}});
    const fs::path own = m_home / ".local/share/norvela";
    const std::string seededPrograms = savedPrograms();
    seedAsUser(own, {{"tovasker.ini", savedSettings()}, {"brevornproxy.txt", seededPrograms}});
    ASSERT_EQ(sh("chown -R " + std::to_string(m_uid) + ":" + std::to_string(m_uid) + " " + quoted(m_home.string()), m_log),
              0);
    startService();

    runOnce(program / "norvela", cwd, "deb-first");
    expectChoices(own);
    // Written again by the client (the scrambler's output differs at every save).
    const std::string firstPrograms = readAll(own / "brevornproxy.txt");
    EXPECT_NE(firstPrograms, seededPrograms);
    const std::string firstRegion = readAll(own / "sp.bi");

    EXPECT_EQ(readAll(cwd / "sp.bi"), kRegionChoice);  // the old file is left where it was

    // Started again, from the program folder as the menu entry does.
    runOnce(program / "norvela", program, "deb-second");
    expectChoices(own);
    EXPECT_EQ(readAll(own / "sp.bi"), firstRegion);
    EXPECT_NE(readAll(own / "brevornproxy.txt"), firstPrograms);

    EXPECT_EQ(listing(tree), programBefore) << "something was written under the program folder";
    expectPrivate(own);
    struct stat st{};
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(openToOthers(own, m_uid), std::vector<std::string>{});
    EXPECT_EQ(openToOthers(cwd, m_uid), std::vector<std::string>{});
}

// The per-user archive: install-user.sh puts the program in ~/.local/share/norvela, the
// user's alone, and the user's files live beside it; then an update to a newer signed
// package keeps them.
TEST_F(InstallTest, PerUserArchiveKeepsEveryChoiceAndUpdates) {
    const fs::path archive = makePackage("TGZ");
    ASSERT_FALSE(archive.empty()) << readAll(m_log);
    const fs::path unpacked = m_home / "download";
    fs::create_directories(unpacked);
    ASSERT_EQ(sh("chown -R " + std::to_string(m_uid) + ":" + std::to_string(m_uid) + " " + quoted(m_home.string()) +
                     " && chmod 0644 " + quoted(archive.string()),
                 m_log),
              0);
    const std::string asUser = "setpriv --reuid=" + std::to_string(m_uid) + " --regid=" + std::to_string(m_uid) +
                               " --clear-groups env -i HOME=" + quoted(m_home.string()) + " PATH=/usr/bin:/bin ";
    ASSERT_EQ(sh(asUser + "tar xzf " + quoted(archive.string()) + " -C " + quoted(unpacked.string()), m_log), 0)
        << readAll(m_log);
    fs::path top;
    for (const auto& entry : fs::directory_iterator(unpacked)) top = entry.path();
    ASSERT_TRUE(fs::exists(top / "install-user.sh")) << top;
    ASSERT_EQ(sh(asUser + "sh " + quoted((top / "install-user.sh").string()), m_log), 0) << readAll(m_log);
    const fs::path program = m_home / ".local/share/norvela";
    ASSERT_TRUE(fs::exists(program / "norvela"));
    ASSERT_TRUE(fs::exists(program / "func/Kestrune"));
    EXPECT_TRUE(fs::exists(m_home / ".local/share/applications/norvela.desktop"));
    seedAsUser(program, {{"tovasker.ini", savedSettings()},
                         {"sp.bi", kRegionChoice},
                         {"brevornproxy.txt", savedPrograms()}});
    startService();

    runOnce(program / "norvela", m_home, "user-first");
    expectChoices(program);
    runOnce(program / "norvela", program, "user-second");
    expectChoices(program);
    expectPrivate(program);
    for (const std::string& path : openToOthers(program, m_uid)) {
        // Program files are the user's to share; only what the client wrote must be private.
        const std::string name = fs::path(path).filename().string();
        EXPECT_FALSE(name == "tovasker.ini" || name == "sp.bi" || name == "brevornproxy.txt" || name == "yx.li" ||
                     name == "errorlog.txt" || name == "update.ini" || name == "norvela-update.log")
            << path;
    }

    if (!kTrustsDevKey) {
        GTEST_SKIP() << "the update needs a build that trusts the development key (NORVELA_DEV_UPDATE_KEY), "
                        "whose private half signs the service's packages";
    }
    // A newer version: this build's archive, offered and signed as 1.1.0. The client hands
    // over to the installed updater, which installs it and starts the new client.
    EXPECT_EQ(readAll(program / "norvela.version"), "1.0.0\n");
    const std::string settingsBefore = readAll(program / "tovasker.ini");
    startService({"--update", "forced", "--update-package", archive.string(), "--update-version", "1.1.0"});
    auto run = startClient(program / "norvela", m_home, "user-update.log", {"NORVELA_UPDATE_AUTO=1"});
    const bool updated = waitFor([&] { return readAll(program / "norvela.version") == "1.1.0\n"; }, 120s);
    EXPECT_TRUE(updated) << readAll(program / "norvela-update.log") << run->output();
    // The new client was started by the updater (outside the run's process); it signs in.
    const bool newClient = waitFor(
        [&] {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                std::error_code ec;
                if (fs::read_symlink(entry.path() / "exe", ec) == program / "norvela") return true;
            }
            return false;
        },
        30s);
    EXPECT_TRUE(newClient) << readAll(program / "norvela-update.log");
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) != program / "norvela") continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (pid > 0) kill(pid, SIGTERM);
    }
    waitFor(
        [&] {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                std::error_code ec;
                if (fs::read_symlink(entry.path() / "exe", ec) == program / "norvela") return false;
            }
            return true;
        },
        30s);
    run->end();
    EXPECT_EQ(readAll(program / "tovasker.ini").find("username demo_vip"), settingsBefore.find("username demo_vip"));
    expectChoices(program);
    EXPECT_FALSE(fs::exists(program / ".norvela-update"));
    EXPECT_FALSE(fs::exists(program / top.filename()));  // the archive's top folder was taken as the top
    for (const char* name : {"update.ini", "norvela-update.log"}) {
        struct stat f{};
        ASSERT_EQ(lstat((program / name).c_str(), &f), 0) << name;
        EXPECT_EQ(f.st_mode & 0777, 0600u) << name;
    }
    EXPECT_NE(readAll(program / "norvela-update.log").find("installed version 1.1.0 over 1.0.0"), std::string::npos)
        << readAll(program / "norvela-update.log");
}

}  // namespace
