// The NAT type column of the line page against real parts: Debian's danted on loopback as
// the line, the project's STUN responder on 127.0.0.1 and 127.0.0.2 as the server, the
// signed-in window of the development service.
#include "ui/tests/support/feature_test_support.h"

#include "app/client_state.h"
#include "app/settings.h"
#include "engine/app_catalogue.h"
#include "engine/line_catalogue.h"
#include "nattype/stun_responder.h"
#include "ui/kit/item_model.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <fstream>
#include <random>
#include <thread>

extern char** environ;

namespace norvela::testing {
namespace {

bool tcpAnswers(std::uint16_t port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000001);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// danted on 127.0.0.1 at a free port, without authentication (it picks "none" from the
// methods the client offers).
class LoopbackLine {
public:
    LoopbackLine()
    {
        // Returning here leaves port() at 0, which the test takes as the reason to skip.
        if (access("/usr/sbin/danted", X_OK) != 0 || !m_dir.isValid()) return;
        // danted's workers run as nobody and still read the folder.
        chmod(m_dir.path().toStdString().c_str(), 0755);
        std::mt19937 random(std::random_device{}());
        // Tries random ports from 30000 to 49999 and passes over those that already answer. The
        // loop ends as soon as a process is spawned, whether or not it comes to answer.
        for (int attempt = 0; attempt < 20 && m_pid < 0; ++attempt) {
            const auto port = static_cast<std::uint16_t>(30000 + random() % 20000);
            if (tcpAnswers(port)) continue;
            const std::string dir = m_dir.path().toStdString();
            const std::string conf = dir + "/danted.conf", pid = dir + "/danted.pid";
            // The temporary stream is destroyed at the end of the statement, so the file is
            // flushed and closed before danted is started with it. The user lines are written only
            // when the test runs as root.
            std::ofstream(conf) << "logoutput: " << dir << "/danted.log\n"
                                << "internal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
                                << "socksmethod: none\nclientmethod: none\n"
                                << (geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "")
                                << "udp.connectdst: no\n"
                                << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate udpreply }\n";
            const char* argv[] = {"/usr/sbin/danted", "-f", conf.c_str(), "-p", pid.c_str(), nullptr};
            // A failed spawn puts m_pid back to -1, so the loop tries another port and the
            // destructor has nothing to kill.
            if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
            // The port is published once it accepts connections. If that takes longer than the
            // wait, port() stays 0 while the destructor still ends the process.
            if (m_pid > 0 && waitUntil([&] { return tcpAnswers(port); }, 5000)) m_port = port;
        }
    }
    ~LoopbackLine()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        // Reaping the child leaves no zombie, and m_dir, destroyed after this body, removes the
        // folder only once the process has ended.
        waitpid(m_pid, nullptr, 0);
    }
    std::uint16_t port() const { return m_port; }

private:
    QTemporaryDir m_dir;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

std::string lineList(std::uint16_t up, std::uint16_t down)
{
    std::string out = R"({"ret":0,"msg":"ok","ret_data":[{"province":"四川","data":[{"city":"成都","data":[)";
    int id = 0;
    for (const auto& [port, isp] : {std::pair{up, "电信"}, std::pair{down, "移动"}}) {
        if (id) out += ',';
        ++id;
        out += R"({"id":)" + std::to_string(id) + R"(,"region_id":1,"city_id":1,"region":"四川","ip":"127.0.0.1","city":"成都","port":")" +
               std::to_string(port) + R"(","app_port":"1","isp":")" + isp + R"("})";
    }
    return out + "]}]}]}";
}

TEST_F(DevServiceSuite, NatColumnShowsTheTypeOfLinesThatCarryUdp)
{
    LoopbackLine line;
    if (!line.port()) GTEST_SKIP() << "needs Debian's danted (/usr/sbin/danted)";
    nattype::StunResponder stun;
    std::mt19937 random(std::random_device{}());
    std::uint16_t stunPort = 0;
    // The responder takes two addresses and the neighbouring ports p and p + 1, with p from 20000
    // to 29999. A pair that cannot be started is given up for another, up to 50 times.
    for (int i = 0; i < 50 && !stunPort; ++i) {
        const auto p = static_cast<std::uint16_t>(20000 + random() % 10000);
        if (stun.start(0x7f000001, 0x7f000002, p, static_cast<std::uint16_t>(p + 1))) stunPort = p;
    }
    ASSERT_NE(stunPort, 0);
    setStunServerSetting("127.0.0.1:" + std::to_string(stunPort));

    const std::uint16_t down = 1;  // nothing listens on port 1 of loopback
    const std::string reply = lineList(line.port(), down);
    auto& st = ClientState::instance();
    // The client state is a shared instance that outlives a single test, so the kind, the mode and
    // the choices are set before the window is made.
    st.lineType = GameLines;
    st.runMode = Games;
    st.appCatalogue.clear();
    st.chosenApps.clear();
    st.chosenAppNames.clear();
    resetSelectionTracking();
    WindowUnderTest w(*s_service, false, false, [&](CLoginDlg&, LoginDlgServices& s) {
        // Every kind of line gets the same canned reply. It is captured by value because the page
        // may call this from a thread of its own.
        s.fetchLineList = [reply](int) { return reply; };
    });
    CLoginDlg& dlg = w.dlg();
    dlg.showPage(3);
    const ui::ItemModel& lines = dlg.linePage().lines();
    // "全部" and the two lines of the reply: row 1 is the danted line, row 2 the one on port 1.
    ASSERT_EQ(lines.topCount(), 3);
    // Signed out, nothing is measured: every line is "—".
    EXPECT_EQ(lines.field(lines.index(1, 0), QStringLiteral("name4")), QStringLiteral("—"));

    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    dlg.showPage(3);
    const int nat = lines.columnOf(QStringLiteral("name4"));
    // The type arrives from background work, hence the polling; on a time-out the message shows
    // what the cell held.
    ASSERT_TRUE(waitUntil(
        [&] { return lines.field(lines.index(1, 0), QStringLiteral("name4")) == QStringLiteral("开放"); }, 20000))
        << lines.field(lines.index(1, 0), QStringLiteral("name4")).toStdString();
    EXPECT_TRUE(lines.index(1, nat).data(Qt::ToolTipRole).toString().contains(QStringLiteral("主机")));
    // The line that does not answer stays unknown; "全部" has no type.
    EXPECT_EQ(lines.field(lines.index(2, 0), QStringLiteral("name4")), QStringLiteral("—"));
    EXPECT_TRUE(lines.field(lines.index(0, 0), QStringLiteral("name4")).isEmpty());
    setStunServerSetting({});
}

}  // namespace
}  // namespace norvela::testing
