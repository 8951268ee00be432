// The line page and the program page against the development service: the three region
// lists and their "全部" rows, OK, the kind radios, refresh and the discard question, the
// program catalogue, choosing, deleting, searching and the run modes, and what reaches the
// engine after a restart.
#include "ui/tests/support/feature_test_support.h"

#include "app/client_state.h"
#include "common/text_codec.h"
#include "engine/app_catalogue.h"
#include "engine/engine_process.h"
#include "engine/line_catalogue.h"
#include "platform/platform.h"
#include "service/endpoints.h"
#include "ui/kit/item_model.h"
#include "ui/main/engine_link.h"
#include "ui/tests/support/feature_test_engine.h"
#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace norvela::testing {
namespace {

// Reads one column of the top-level rows in the order shown. Children of grouped models are not
// visited, so for the program catalogues names() is the helper to use. The line page's lists carry
// their caption in "name1", the chosen programs in "name2".
QStringList texts(const ui::ItemModel& model, const char* column = "name1")
{
    QStringList out;
    for (int r = 0; r < model.topCount(); ++r) out << model.field(model.index(r, 0), QString::fromLatin1(column));
    return out;
}

// Gives the first row with that caption, or -1 when the text is not listed; clickRow turns -1 into
// a failed assertion before any handler is called.
int rowOf(const ui::ItemModel& model, const QString& text)
{
    return static_cast<int>(texts(model).indexOf(text));
}

bool checkedAt(const ui::ItemModel& model, int row)
{
    return model.index(row, 0).data(ui::ItemModel::CheckedRole).toBool();
}

// ClientState is shared by the whole test process, so choices of one test would otherwise show up
// in the next. Call it before a window is built: the window takes its kind, run mode and chosen
// names from this state while starting. A test that restores a saved choice fills chosenAppNames
// after this call, because the call clears it.
void resetLineAndProgramState()
{
    auto& st = ClientState::instance();
    st.lineType = GameLines;
    st.runMode = Games;
    st.appCatalogue.clear();
    st.chosenApps.clear();
    st.chosenAppNames.clear();
    resetSelectionTracking();
}

// Each test gets a new window on the suite's shared service, with the engine restart replaced by a
// counter. Nothing reports the engine ready here, so a restart leaves its overlay up unless the
// test itself ends it.
class LinePageTest : public DevServiceSuite {
protected:
    void SetUp() override
    {
        resetLineAndProgramState();
        window = std::make_unique<WindowUnderTest>(*s_service, false, false, [this](CLoginDlg&, LoginDlgServices& s) {
            s.restartEngine = [this] { ++restarts; };
        });
        dlg().makePage(QStringLiteral("ID_ui_lineSelect"));  // its lists are listed once it is made
    }
    // The replaced restart service captures the fixture, so the window goes here, while the
    // fixture and its counter still exist.
    void TearDown() override { window.reset(); }

    CLoginDlg& dlg() { return window->dlg(); }
    const ui::ItemModel& provinces() { return dlg().linePage().provinces(); }
    const ui::ItemModel& cities() { return dlg().linePage().cities(); }
    const ui::ItemModel& lines() { return dlg().linePage().lines(); }
    // Picks the window's handler by the address of the model, so a model that is neither the
    // provinces nor the cities is taken for the lines. A failed assertion leaves just this helper;
    // the calling test goes on with the failure recorded.
    void clickRow(const ui::ItemModel& model, int row)
    {
        ASSERT_GE(row, 0);
        if (&model == &provinces()) dlg().OnListSelProvince(model.index(row, 0));
        else if (&model == &cities()) dlg().OnListSelCity(model.index(row, 0));
        else dlg().OnListSelLine(model.index(row, 0));
    }
    // Without a saved choice everything is chosen: the "全部" rows clear it through the page.
    void chooseNothing()
    {
        // A click on "全部" toggles, so from an unknown state one click could just as well choose
        // everything. The row is first brought to checked and then clicked once more, which ends
        // in "off" from either start.
        if (!checkedAt(provinces(), 0)) clickRow(provinces(), 0);
        if (!checkedAt(cities(), 0)) clickRow(cities(), 0);
        // The cities are cleared before the provinces. With no province chosen the city list is
        // empty, without even its "全部" row, so there would be nothing left to click, and city
        // marks are kept when the list is rebuilt for other provinces.
        clickRow(cities(), 0);
        clickRow(provinces(), 0);
        ASSERT_EQ(cities().topCount(), 0);
    }
    // 北京 with its first district chosen and none of its lines.
    void chooseFirstDistrict()
    {
        chooseNothing();
        clickRow(provinces(), rowOf(provinces(), QStringLiteral("北京")));
        clickRow(cities(), rowOf(cities(), QStringLiteral("东城区")));
        // The same two steps for the lines: whatever marks they come in with, "全部" is made checked
        // and then switched off. The rows stay listed with none chosen, so a test can pick its
        // own.
        if (!checkedAt(lines(), 0)) clickRow(lines(), 0);
        clickRow(lines(), 0);
    }
    bool okEnabled() { return dlg().element(QStringLiteral("@ID_btn_sellineok"))->isEnabled(); }

    std::unique_ptr<WindowUnderTest> window;
    int restarts = 0;
};

TEST_F(LinePageTest, LoaderPutsTheStoredKindInForceWithItsRadio)
{
    ASSERT_GT(provinces().topCount(), 10);
    EXPECT_EQ(texts(provinces()).first(), QStringLiteral("全部"));
    EXPECT_EQ(texts(provinces()).at(1), QStringLiteral("北京"));
    // With no saved choice every province and city is chosen.
    EXPECT_TRUE(checkedAt(provinces(), 1));
    // The city list holds the cities of the chosen provinces. A count above 300 therefore shows
    // that the default choice covers the provinces as a whole and not just the first one.
    EXPECT_GT(cities().topCount(), 300);
    EXPECT_TRUE(dlg().elementAs<QAbstractButton>(QStringLiteral("ID_rad_linegame"))->isChecked());
    EXPECT_EQ(LineCatalogue::instance().currentType(), GameLines);
}

TEST_F(LinePageTest, RowsShowCityCarrierAndMaskedAddressWithTheLineId)
{
    chooseFirstDistrict();
    ASSERT_GT(lines().topCount(), 4);
    EXPECT_EQ(texts(lines()).first(), QStringLiteral("全部"));
    // The "name2" column carries the line's id. "全部" is no line and has -1 there, which keeps it
    // apart from real ids.
    EXPECT_EQ(lines().field(lines().index(0, 0), QStringLiteral("name2")), QStringLiteral("-1"));
    EXPECT_EQ(texts(lines()).at(1), QStringLiteral("东城区电信(127.**.**.1)"));
    EXPECT_EQ(lines().field(lines().index(1, 0), QStringLiteral("name2")), QStringLiteral("1"));
}

TEST_F(LinePageTest, AllRowsOfProvincesAndCitiesRebuildTheListsBelow)
{
    chooseFirstDistrict();
    const int beijingCities = cities().topCount();
    EXPECT_EQ(beijingCities, 9);  // "全部" and eight districts
    EXPECT_TRUE(checkedAt(cities(), rowOf(cities(), QStringLiteral("东城区"))));

    clickRow(provinces(), 0);  // "全部" on: every province's cities, old marks kept
    EXPECT_TRUE(checkedAt(provinces(), 0));
    EXPECT_GT(cities().topCount(), beijingCities);
    EXPECT_TRUE(checkedAt(cities(), rowOf(cities(), QStringLiteral("东城区"))));
    EXPECT_GT(lines().topCount(), 0);

    clickRow(provinces(), 0);  // "全部" off: nothing chosen, nothing below
    EXPECT_FALSE(checkedAt(provinces(), rowOf(provinces(), QStringLiteral("北京"))));
    EXPECT_EQ(cities().topCount(), 0);
    EXPECT_EQ(lines().topCount(), 0);

    // Starts from an empty choice, so the cities listed next belong to this one province and the
    // line count below is not mixed with leftovers of the first half.
    clickRow(provinces(), rowOf(provinces(), QStringLiteral("天津")));
    clickRow(cities(), 0);  // the cities' "全部": every line of 天津
    EXPECT_TRUE(checkedAt(cities(), 1));
    const int tianjinLines = lines().topCount();
    EXPECT_GT(tianjinLines, 6);
    clickRow(cities(), 0);
    EXPECT_EQ(lines().topCount(), 0);
    // OK follows the fact that the choice was edited, not how many lines remain. It is enabled
    // here although the line list is empty.
    EXPECT_TRUE(okEnabled());
}

TEST_F(LinePageTest, AllLinesRowChecksEveryRowWithoutARebuild)
{
    chooseFirstDistrict();
    // Rebuilding a list resets its model, which would throw away the view's scroll position and
    // the indexes held on it. A count of zero after the click shows that the rows were changed in
    // place.
    QSignalSpy resets(&lines(), &QAbstractItemModel::modelReset);
    clickRow(lines(), 0);
    EXPECT_EQ(resets.count(), 0);
    for (int r = 0; r < lines().topCount(); ++r) EXPECT_TRUE(checkedAt(lines(), r)) << r;
    EXPECT_EQ(lines().index(1, 0).data(ui::ItemModel::RowDataRole).toInt(), 1);
    // With "全部" on, a click on a single line takes off that line and leaves its neighbours chosen.
    clickRow(lines(), 2);  // one line off again
    EXPECT_FALSE(checkedAt(lines(), 2));
    EXPECT_TRUE(checkedAt(lines(), 1));
}

TEST_F(LinePageTest, OkCommitsOnlyTheChosenLinesAndRestartsOnce)
{
    // Showing the page disables OK, so the enabled state seen further down can come from nothing
    // but the clicks in between.
    dlg().showPage(3);
    EXPECT_FALSE(okEnabled());
    chooseFirstDistrict();
    clickRow(lines(), 1);
    clickRow(lines(), 3);
    EXPECT_TRUE(okEnabled());
    click(dlg(), "@ID_btn_sellineok");
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(okEnabled());
    EXPECT_FALSE(LineCatalogue::instance().isModified());
    std::set<int> committed;
    for (const LineInfo& l : LineCatalogue::instance().committedLines()) committed.insert(l.id);
    // The expected ids are read back from rows 1 and 3 of the list, so the test doesn't depend on
    // the service's numbering. Comparing whole sets catches an extra committed line as well as a
    // missing one.
    EXPECT_EQ(committed, (std::set<int>{lines().field(lines().index(1, 0), QStringLiteral("name2")).toInt(),
                                        lines().field(lines().index(3, 0), QStringLiteral("name2")).toInt()}));
    // The restart was only counted and no engine reports ready, so the progress overlay raised by
    // OK is still up.
    EXPECT_TRUE(dlg().element(QStringLiteral("ID_ui_runpicbk"))->isVisible());
}

// An empty choice is a valid one to commit: OK neither refuses it nor falls back to the earlier
// lines, and the engine is restarted just the same.
TEST_F(LinePageTest, OkWithNothingChosenStillCommitsAndRestarts)
{
    dlg().showPage(3);
    chooseNothing();
    click(dlg(), "@ID_btn_sellineok");
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(LineCatalogue::instance().committedLines().empty());
}

TEST_F(LinePageTest, RadiosSwitchTheKindAndRestartButNotForTheKindInForce)
{
    struct Case {
        const char* radio;
        int type;
        int restartsAfter;
    };
    const Case cases[] = {
        {"ID_rad_linegame", GameLines, 0},  // already in force
        {"ID_rad_linetime", TimeLines, 1},
        {"ID_btn_linestatic", StaticLines, 2},
        {"ID_rad_linegame", GameLines, 3},
    };
    for (const Case& c : cases) {
        auto* radio = dlg().elementAs<QAbstractButton>(QString::fromLatin1(c.radio));
        radio->setChecked(false);
        radio->click();
        EXPECT_EQ(ClientState::instance().lineType, c.type) << c.radio;
        EXPECT_EQ(LineCatalogue::instance().currentType(), c.type) << c.radio;
        EXPECT_EQ(restarts, c.restartsAfter) << c.radio;
        EXPECT_TRUE(radio->isChecked());
    }
    // The time lines have their own provinces.
    dlg().elementAs<QAbstractButton>(QStringLiteral("ID_rad_linetime"))->click();
    // Row 0 is "全部", so more than one row means that at least one real province is listed.
    EXPECT_GT(provinces().topCount(), 1);
}

TEST_F(LinePageTest, RefreshWithPendingEditsAsksAndReloadsOnlyWhenConfirmed)
{
    dlg().showPage(3);
    chooseFirstDistrict();
    ASSERT_TRUE(LineCatalogue::instance().isModified());
    auto* refresh = dlg().elementAs<QAbstractButton>(QStringLiteral("ID_btn_refreshline"));
    // Watches the signal that ends a reload. The spy is in place before the first click, so a
    // reload wrongly started by the declined question would be counted too and the later wait for
    // exactly one would fail.
    QSignalSpy reloaded(&dlg(), &CLoginDlg::lineListsReloaded);
    {
        // The answerer replies 0, which declines, and records the text asked. Its block ends
        // before the next click, so the two answerers are never active together.
        TipAnswerer decline(0);
        QTest::mouseClick(refresh, Qt::LeftButton);
        ASSERT_EQ(decline.texts, QStringList{QStringLiteral("是否放弃修改当前选中地区!")});
    }
    // Declining must leave everything as it was: no request under way, the edits still pending and
    // the city list still filled.
    EXPECT_FALSE(dlg().linePage().reloadBusy());
    EXPECT_TRUE(LineCatalogue::instance().isModified());
    EXPECT_GT(cities().topCount(), 0);
    {
        TipAnswerer confirm(1);
        QTest::mouseClick(refresh, Qt::LeftButton);
        EXPECT_EQ(confirm.texts.size(), 1);
    }
    // The requests run off the window's thread; the page comes back with the reply.
    EXPECT_TRUE(waitUntil([&] { return reloaded.count() == 1; }, 15000));
    EXPECT_FALSE(LineCatalogue::instance().isModified());
    EXPECT_TRUE(checkedAt(provinces(), rowOf(provinces(), QStringLiteral("北京"))));
    // The reload drops the pending edits. With no saved choice the default applies again and
    // everything is chosen, so the single district picked above gives way to the full city list.
    EXPECT_GT(cities().topCount(), 300);
}

TEST_F(LinePageTest, PageButtonsAskAboutPendingEditsExceptTheLinePageItself)
{
    const char* const asking[] = {"ID_Btn_ProcSel", "@ID_appSetPage", "@ID_btn_payweb", "@ID_btn_optionpage",
                                  "@ID_btn_msgpage"};
    chooseFirstDistrict();
    for (const char* id : asking) {
        TipAnswerer decline(0);
        // Declining keeps both the page and the pending edits, which is why a single edit at the
        // top is enough for each button in turn to ask.
        QTest::mouseClick(dlg().elementAs<QAbstractButton>(QString::fromLatin1(id)), Qt::LeftButton);
        EXPECT_EQ(decline.texts.size(), 1) << id;
    }
    // The line page's own button doesn't leave the page, so no edits are at stake and no question
    // may appear. The button must still end up checked after the click.
    TipAnswerer never(0);
    QTest::mouseClick(dlg().elementAs<QAbstractButton>(QStringLiteral("@ID_btn_areaSetPage")), Qt::LeftButton);
    EXPECT_TRUE(never.texts.isEmpty());
    EXPECT_TRUE(dlg().element(QStringLiteral("ID_ui_lineSelect"))->isVisible());
    EXPECT_TRUE(dlg().elementAs<QAbstractButton>(QStringLiteral("@ID_btn_areaSetPage"))->isChecked());
}

TEST_F(LinePageTest, AnEngineThatCannotStartIsToldAndTheOverlayCloses)
{
    // A path that does not exist makes the start itself fail. The engine then posts
    // kMsgEngineStartFailed to the window, which is the route this test follows: failed start,
    // posted message, message box, overlay closed.
    TestEngine engine("/nonexistent-norvela/func/Kestrune");
    engine.reportStartErrorsToWindow(wm::kMsgEngineStartFailed);
    // The window was built by SetUp with the counting service, so the service is exchanged in
    // place. It refers to the local engine and is good just until this body ends; nothing may ask
    // for a restart after that.
    const_cast<LoginDlgServices&>(dlg().services()).restartEngine = [&engine] { engine.restart(); };
    dlg().linePage().restartEngineWithProgress();
    EXPECT_TRUE(dlg().element(QStringLiteral("ID_ui_runpicbk"))->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !window->messageBoxes.isEmpty(); }, 15000));
    EXPECT_TRUE(window->messageBoxes.first().startsWith(QStringLiteral("错误码： "))) << window->messageBoxes.first().toStdString();
    // The prefix "错误码： " is five characters long, counting the full-width colon and the space, so
    // mid(5) is the number alone. toInt() gives 0 for text that is no number, which this check
    // rejects as well.
    EXPECT_GT(window->messageBoxes.first().mid(5).toInt(), 0);
    EXPECT_FALSE(dlg().element(QStringLiteral("ID_ui_runpicbk"))->isVisible());
}

// A plain TCP listener on a free loopback port, for the latency column.
class Listener {
public:
    // The address is zeroed, so bind asks for port 0 and the system picks a free one, which
    // getsockname reads back. If any step fails the port stays 0, which the test checks. Nothing
    // calls accept: the system completes the connection for a listening socket by itself, and that
    // is enough for a connect time.
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(m_fd, 16) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port on which nothing listens: bound once and closed again.
int closedPort()
{
    // The number is copied out before the listener is destroyed at the end of the function. The
    // port is not reserved afterwards, so use it soon after the call.
    Listener l;
    return l.port();
}

// Builds a line list reply with one province and one city. Each pair is port and carrier, and the
// ids count from 1 in the order given. All lines share one address and differ by port, which keeps
// their latencies apart because those are kept by ip:port. The texts go in unescaped, so a carrier
// must not contain quotes or backslashes.
std::string oneCityList(const std::vector<std::pair<int, std::string>>& lines)
{
    std::string out = R"({"ret":0,"msg":"ok","ret_data":[{"province":"四川","data":[{"city":"成都","data":[)";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += ',';
        out += R"({"id":)" + std::to_string(i + 1) + R"(,"region_id":1,"city_id":1,"region":"四川","ip":"127.0.0.1","city":"成都","port":")" +
               std::to_string(lines[i].first) + R"(","app_port":"1","isp":")" + lines[i].second + R"("})";
    }
    return out + "]}]}]}";
}

// Builds its own window instead of using the line page fixture, because the prepared reply has to
// be in place before the window loads its lists at start-up.
TEST_F(DevServiceSuite, LatencyColumnShowsConnectTimesAndADashForLinesThatAreDown)
{
    resetLineAndProgramState();
    Listener up;
    ASSERT_GT(up.port(), 0);
    // Taken while the first listener still holds its port, so the two lines cannot end up with the
    // same number.
    const int down = closedPort();
    // The line that is down comes first on purpose: sorting by latency then has to swap the two
    // rows, which an already sorted reply would not show.
    const std::string reply = oneCityList({{down, "移动"}, {up.port(), "电信"}});
    WindowUnderTest w(*s_service, false, false, [&](CLoginDlg&, LoginDlgServices& s) {
        // The lists are fetched off the window's thread, so the service keeps its own copy of the
        // reply. It ignores the kind and answers the same for each.
        s.fetchLineList = [reply](int) { return reply; };
    });
    CLoginDlg& dlg = w.dlg();
    dlg.showPage(3);  // everything is chosen: both lines are listed
    const ui::ItemModel& lines = dlg.linePage().lines();
    ASSERT_EQ(lines.topCount(), 3);
    EXPECT_EQ(texts(lines).at(1), QStringLiteral("成都移动(127.**.**.1)"));
    // An empty cell means not measured yet. A line that cannot be reached gets a dash, so the wait
    // ends for both lines and does not hang on the one that is down.
    ASSERT_TRUE(waitUntil(
        [&] { return !lines.field(lines.index(1, 0), QStringLiteral("name3")).isEmpty() &&
                     !lines.field(lines.index(2, 0), QStringLiteral("name3")).isEmpty(); },
        10000));
    EXPECT_EQ(lines.field(lines.index(1, 0), QStringLiteral("name3")), QStringLiteral("—"));
    EXPECT_TRUE(lines.field(lines.index(2, 0), QStringLiteral("name3")).endsWith(QStringLiteral(" ms")));
    // "全部" stands for no single address, so nothing is measured for it and its cell stays empty
    // even when the lines below are done.
    EXPECT_TRUE(lines.field(lines.index(0, 0), QStringLiteral("name3")).isEmpty());

    // Sorted by latency, the line that answers comes first and "全部" stays on top.
    dlg.elementAs<QAbstractButton>(QStringLiteral("ID_btn_lineSortLatency"))->click();
    EXPECT_EQ(texts(lines), (QStringList{QStringLiteral("全部"), QStringLiteral("成都电信(127.**.**.1)"),
                                         QStringLiteral("成都移动(127.**.**.1)")}));
    // A second click switches the sorting off and brings back the order of the reply, with the
    // line that is down in row 1 again.
    dlg.elementAs<QAbstractButton>(QStringLiteral("ID_btn_lineSortLatency"))->click();
    EXPECT_EQ(texts(lines).at(1), QStringLiteral("成都移动(127.**.**.1)"));
}

// Calls a function before every event of the window's thread is delivered.
class EveryEvent : public QObject {
public:
    explicit EveryEvent(std::function<void()> f) : m_f(std::move(f)) { QCoreApplication::instance()->installEventFilter(this); }

protected:
    // Qt shows an application-wide filter the events of the objects in the main thread before
    // their receivers get them. Returning false lets each one go on, so watching changes nothing
    // in the delivery.
    bool eventFilter(QObject*, QEvent*) override
    {
        m_f();
        return false;
    }

private:
    std::function<void()> m_f;
};

// The window takes the start-up catalogue, the line lists and message 2068 in one turn of
// its loop, so its first paint never comes between them: what the window's thread takes up
// next after the catalogue went in finds 2068 already handled. The line lists are held
// back until the shown window's loop has turned, so the catalogue is in before them.
TEST_F(DevServiceSuite, StartUpListsAndMessage2068ReachTheWindowInOneTurn)
{
    resetLineAndProgramState();
    CLoginDlg* watched = nullptr;
    // Written on the window's thread and read by the threads that fetch the line lists, hence
    // atomic.
    std::atomic<bool> turnedWhileShown{false};
    bool probing = false;
    // Has three states: empty until the first catalogue has gone in after the window was shown,
    // then false as a placeholder, then the answer of the queued check. The placeholder also keeps
    // later resets from starting a second check.
    std::optional<bool> readyAfterCatalogue;
    // Receiver of the connection and of the queued call. It is declared before the window and so
    // outlives it.
    QObject context;
    // The sign-in button is enabled once message 2068 has been handled, so its state stands for
    // that message here.
    auto ready = [&] {
        QWidget* login = watched->element(QStringLiteral("ID_Btn_LoginClick"));
        return login && login->isEnabled();
    };
    EveryEvent probe([&] {
        if (!watched || !watched->window()) return;
        if (watched->window()->isVisible()) turnedWhileShown = true;
        // The catalogue can be connected only once the window exists, so this is tried at each
        // event and done a single time. Without the flag every event would add another connection.
        if (probing) return;
        probing = true;
        QObject::connect(&watched->programPage().catalogue(Games), &QAbstractItemModel::modelReset, &context, [&] {
            if (readyAfterCatalogue || !turnedWhileShown) return;
            readyAfterCatalogue = false;  // set once, by the first catalogue's reset
            // The check is queued, not made on the spot: at the moment of the reset the window is
            // still in the middle of its turn. The queued call runs as a later event, after that
            // turn has ended, and sees whether 2068 was part of it.
            QMetaObject::invokeMethod(&context, [&] { readyAfterCatalogue = ready(); }, Qt::QueuedConnection);
        });
    });
    WindowUnderTest w(*s_service, false, false, [&](CLoginDlg& dlg, LoginDlgServices& s) {
        watched = &dlg;
        s.fetchLineList = [&turnedWhileShown](int type) {
            // Holds the reply back in steps of 10 ms until the shown window has taken an event.
            // After 500 steps, about five seconds, it goes ahead anyway, so a window that never
            // shows makes the test fail and not hang.
            for (int i = 0; i < 500 && !turnedWhileShown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return requestLineList(type);
        };
    });
    // The probe looks at the window: it stops before the window goes (declared after it, so
    // gone first, on every way out of the test).
    const struct StopProbe {
        EveryEvent& probe;
        ~StopProbe() { QCoreApplication::instance()->removeEventFilter(&probe); }
    } stopProbe{probe};
    // Delivers the queued check if it is still waiting when the window's construction returns.
    QCoreApplication::processEvents();
    ASSERT_TRUE(readyAfterCatalogue.has_value());
    EXPECT_TRUE(*readyAfterCatalogue);
    EXPECT_GT(w.dlg().programPage().catalogue(Games).topCount(), 0);
    EXPECT_GT(LineCatalogue::instance().provinceRows().size(), 10u);
    EXPECT_TRUE(ready());
}

// The pages other than the home page are made when first shown. Until then what their
// handlers do is kept as state, and each page shows that state when it is made.
TEST_F(DevServiceSuite, PagesNobodyOpenedAreMadeWhenFirstShownWithWhatTheirHandlersKept)
{
    resetLineAndProgramState();
    auto& st = ClientState::instance();
    int restarts = 0;
    WindowUnderTest w(*s_service, false, false,
                      [&](CLoginDlg&, LoginDlgServices& s) { s.restartEngine = [&] { ++restarts; }; });
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    CLoginDlg& dlg = w.dlg();
    const QStringList pages = CLoginDlg::pagesMadeOnDemand();
    ASSERT_EQ(pages.size(), 5);
    auto made = [&] {
        QStringList out;
        for (const QString& page : pages)
            if (dlg.pageMade(page)) out << page;
        return out;
    };
    EXPECT_EQ(made(), QStringList());
    for (const QString& page : pages) {
        // An unopened page is already there as an element without children, so code that shows or
        // hides it finds a widget, while its contents cost nothing until the first showing.
        ASSERT_NE(dlg.element(page), nullptr) << page.toStdString();
        EXPECT_TRUE(dlg.element(page)->findChildren<QWidget*>().isEmpty()) << page.toStdString();
    }

    // Their handlers run meanwhile.
    ASSERT_GT(dlg.programPage().catalogue(Games).topCount(), 0);
    EXPECT_EQ(dlg.linePage().lines().topCount(), 0);  // listed when the page is made
    dlg.programPage().applyRunMode(Simulators);
    // True because the reset put the game lines in force, so this is a real change of kind. It has
    // to work without the page's radios, which do not exist yet.
    EXPECT_TRUE(dlg.linePage().switchLineType(TimeLines, false));
    dlg.onEngineReady();
    // These options are set directly in the shared state, as no option page exists yet to click
    // on. Page 5 must pick them up when it is made.
    st.hideToTask = true;
    st.useVirtualMac = true;
    st.reuseIp = false;
    EXPECT_EQ(made(), QStringList());

    dlg.showPage(2);
    EXPECT_EQ(made(), QStringList{QStringLiteral("ID_ui_procSel")});
    auto* simulators = dlg.elementAs<QTreeView>(QStringLiteral("ID_lv_simulator"));
    ASSERT_NE(simulators, nullptr);
    EXPECT_EQ(simulators->model(), &dlg.programPage().catalogue(Simulators));
    EXPECT_TRUE(simulators->isVisible());
    EXPECT_FALSE(dlg.element(QStringLiteral("ID_lv_ProcSel"))->isVisible());
    EXPECT_TRUE(dlg.elementAs<QAbstractButton>(QStringLiteral("ID_btn_simulatorMode"))->isChecked());
    EXPECT_FALSE(dlg.elementAs<QAbstractButton>(QStringLiteral("ID_btn_GameMode"))->isChecked());
    EXPECT_TRUE(dlg.element(QStringLiteral("ID_ui_ProcSelTip"))->isHidden());
    EXPECT_TRUE(dlg.element(QStringLiteral("ID_edt_procSearch"))->isVisible());
    const ui::ItemModel& simulatorList = dlg.programPage().catalogue(Simulators);
    if (simulatorList.topCount() > 0) {
        EXPECT_TRUE(simulators->isExpanded(simulatorList.index(0, 0)));
    }

    dlg.showPage(3);
    EXPECT_TRUE(dlg.pageMade(QStringLiteral("ID_ui_lineSelect")));
    EXPECT_TRUE(dlg.elementAs<QAbstractButton>(QStringLiteral("ID_rad_linetime"))->isChecked());
    EXPECT_FALSE(dlg.elementAs<QAbstractButton>(QStringLiteral("ID_rad_linegame"))->isChecked());
    auto* provinces = dlg.elementAs<QAbstractItemView>(QStringLiteral("ID_lst_Province"));
    ASSERT_NE(provinces, nullptr);
    EXPECT_EQ(provinces->model(), &dlg.linePage().provinces());
    EXPECT_EQ(static_cast<size_t>(dlg.linePage().provinces().topCount()), LineCatalogue::instance().provinceRows().size());
    EXPECT_GT(dlg.linePage().lines().topCount(), 1);
    EXPECT_TRUE(provinces->isVisible());
    // Showing the page disables OK. The change of kind made earlier through the handler is in
    // force already and doesn't count as an edit waiting for OK.
    EXPECT_FALSE(dlg.element(QStringLiteral("@ID_btn_sellineok"))->isEnabled());
    EXPECT_TRUE(dlg.element(QStringLiteral("ID_BtnLastPage"))->isHidden());

    dlg.showPage(5);
    EXPECT_TRUE(dlg.elementAs<QAbstractButton>(QStringLiteral("@ID_btn_hidetotask"))->isChecked());
    EXPECT_TRUE(dlg.elementAs<QAbstractButton>(QStringLiteral("@ID_btn_virtualmac"))->isChecked());
    EXPECT_FALSE(dlg.elementAs<QAbstractButton>(QStringLiteral("@ID_btn_reuseLastIP"))->isChecked());
    click(dlg, "@ID_btn_reuseLastIP");  // bound when made
    EXPECT_TRUE(st.reuseIp);

    dlg.showPage(6);
    auto* notices = dlg.elementAs<QAbstractItemView>(QStringLiteral("@ID_lst_msginfo"));
    ASSERT_NE(notices, nullptr);
    EXPECT_EQ(notices->model(), &dlg.noticeBoard().messages());
    EXPECT_TRUE(notices->isVisible());
    click(dlg, "@ID_btn_msgclose");  // bound when made: back to the home page
    EXPECT_FALSE(notices->isVisible());
    EXPECT_TRUE(dlg.element(QStringLiteral("ID_Ele_LineList"))->isVisible());
    EXPECT_EQ(made().size(), 4);  // the pay page was never shown
    // Counted over the whole test, handlers and page openings together, so a page that restarted
    // the engine while being made would show up here.
    EXPECT_EQ(restarts, 1);
}

// ---------------------------------------------------------------------------------
// The program page

class ProgramPageTest : public DevServiceSuite {
protected:
    void SetUp() override
    {
        resetLineAndProgramState();
        open();
    }
    void open(const std::function<void(LoginDlgServices&)>& more = {})
    {
        // The new window is built before the assignment destroys an old one. A test that opens a
        // second time therefore resets the pointer first, so two windows never work on the shared
        // state at once. The extra services are set last and can override the counter.
        window = std::make_unique<WindowUnderTest>(*s_service, false, false, [this, more](CLoginDlg&, LoginDlgServices& s) {
            s.restartEngine = [this] { ++restarts; };
            if (more) more(s);
        });
    }
    void TearDown() override { window.reset(); }

    CLoginDlg& dlg() { return window->dlg(); }
    const ui::ItemModel& games() { return dlg().programPage().catalogue(Games); }
    const ui::ItemModel& chosen() { return dlg().programPage().chosen(); }
    QStringList groups(const ui::ItemModel& model)
    {
        QStringList out;
        for (int g = 0; g < model.topCount(); ++g) out << model.field(model.index(g, 0), QStringLiteral("name0"));
        return out;
    }
    // Searches the programs one level below the groups and returns the first match, or an invalid
    // index when there is none. The index is a plain one and holds only as long as the model is
    // not reset.
    QModelIndex item(const ui::ItemModel& model, const QString& name)
    {
        for (int g = 0; g < model.topCount(); ++g) {
            const QModelIndex group = model.index(g, 0);
            for (int r = 0; r < model.rowCount(group); ++r) {
                const QModelIndex i = model.index(r, 0, group);
                if (model.field(i, QStringLiteral("name0")) == name) return i;
            }
        }
        return {};
    }
    // Lists the programs group after group and keeps duplicates, which the test of a program under
    // two groups needs in order to count them.
    QStringList names(const ui::ItemModel& model)
    {
        QStringList out;
        for (int g = 0; g < model.topCount(); ++g) {
            const QModelIndex group = model.index(g, 0);
            for (int r = 0; r < model.rowCount(group); ++r) out << model.field(model.index(r, 0, group), QStringLiteral("name0"));
        }
        return out;
    }
    // Asks whether the element itself is hidden, not whether it can be seen: isVisible() would
    // also be false when merely the page around it is not the one shown.
    bool visible(const char* id) { return !dlg().element(QString::fromLatin1(id))->isHidden(); }

    std::unique_ptr<WindowUnderTest> window;
    int restarts = 0;
};

TEST_F(ProgramPageTest, CatalogueIsGroupedInByteOrderPerKind)
{
    QStringList sorted = groups(games());
    ASSERT_GE(sorted.size(), 3);
    const QStringList shown = sorted;
    // The expected order compares the names as bytes in the ANSI encoding, which can differ from
    // the order of their Unicode text. The displayed order was copied before this sort so the two
    // can be compared.
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return utf8ToAnsi(a.toStdString()) < utf8ToAnsi(b.toStdString()); });
    EXPECT_EQ(shown, sorted);
    EXPECT_TRUE(item(games(), QStringLiteral("英雄联盟")).isValid());
    EXPECT_FALSE(item(games(), QStringLiteral("谷歌浏览器")).isValid());
    EXPECT_TRUE(item(dlg().programPage().catalogue(Browsers), QStringLiteral("谷歌浏览器")).isValid());
    EXPECT_EQ(groups(dlg().programPage().catalogue(Simulators)), QStringList{QStringLiteral("安卓模拟器")});
    EXPECT_TRUE(visible("ID_ui_gamelist"));
    EXPECT_FALSE(visible("ID_ui_browserlist"));
    EXPECT_TRUE(dlg().elementAs<QAbstractButton>(QStringLiteral("ID_btn_GameMode"))->isChecked());
    EXPECT_TRUE(dlg().elementAs<QAbstractButton>(QStringLiteral("ID_btn_GameMode1"))->isChecked());
    EXPECT_TRUE(visible("ID_AddUI"));
}

TEST_F(ProgramPageTest, AProgramUnderTwoGroupsIsListedOnceUnderTheFirst)
{
    window.reset();
    resetLineAndProgramState();
    // The reply names group B before A, each with the same program but another exe. The groups are
    // taken in byte order, so A comes first and keeps the program with a.exe. B is left with
    // nothing to list and does not appear as a group at all.
    const std::string reply =
        R"({"ret":0,"ret_data":{"B组":[{"name":"双栖","type":1,"true_name":["b.exe"],"exe_name":["b.exe"]}],)"
        R"("A组":[{"name":"双栖","type":1,"true_name":["a.exe"],"exe_name":["a.exe"]},)"
        R"({"name":"别的","type":1,"true_name":["c.exe"],"exe_name":["c.exe"]}]}})";
    open([reply](LoginDlgServices& s) { s.fetchAppCatalogue = [reply] { return reply; }; });
    EXPECT_EQ(groups(games()), (QStringList{QStringLiteral("A组")}));
    EXPECT_EQ(names(games()).count(QStringLiteral("双栖")), 1);
    EXPECT_EQ(ClientState::instance().appCatalogue.at(utf8ToAnsi("双栖")).exeNames, std::vector<std::string>{"a.exe"});
}

TEST_F(ProgramPageTest, ChoosingAndDroppingFollowTheCheckAndTellTheEngine)
{
    // The index is kept across both clicks, so choosing a program has to change its row in place.
    // A reset of the catalogue would make the index stale.
    const QModelIndex lol = item(games(), QStringLiteral("英雄联盟"));
    ASSERT_TRUE(lol.isValid());
    dlg().OnListViewSelect(lol);
    EXPECT_TRUE(lol.data(ui::ItemModel::CheckedRole).toBool());
    EXPECT_EQ(ClientState::instance().chosenApps.count(utf8ToAnsi("英雄联盟")), 1u);
    EXPECT_EQ(texts(chosen(), "name2"), QStringList{QStringLiteral("英雄联盟")});
    EXPECT_FALSE(visible("ID_AddUI"));
    EXPECT_TRUE(visible("ID_AddUI2"));
    // The engine is told the names of the program's exe files, not the name shown in the list.
    const auto registered = engineRegisteredNames();
    EXPECT_NE(std::find(registered.begin(), registered.end(), "League of Legends.exe"), registered.end());

    dlg().OnListViewSelect(lol);  // second click drops it
    EXPECT_FALSE(lol.data(ui::ItemModel::CheckedRole).toBool());
    EXPECT_TRUE(ClientState::instance().chosenApps.empty());
    EXPECT_EQ(chosen().topCount(), 0);
    EXPECT_TRUE(visible("ID_AddUI"));
    // A choice emptied by the user is still one to save. That differs from a choice that is empty
    // because the catalogue did not load, where saving is held back.
    EXPECT_TRUE(selectionMayBeSaved());
}

TEST_F(ProgramPageTest, DeleteButtonDropsTheProgramAndClearsItsCheck)
{
    const QModelIndex dnf = item(games(), QStringLiteral("地下城与勇士"));
    dlg().OnListViewSelect(dnf);
    dlg().OnListViewSelect(item(games(), QStringLiteral("原神")));
    ASSERT_EQ(chosen().topCount(), 2);
    // The row is looked up by name because the order of the chosen list is not what this test is
    // about.
    const int row = static_cast<int>(texts(chosen(), "name2").indexOf(QStringLiteral("地下城与勇士")));
    dlg().OnBtn_BtnLV_ItemDelete(chosen().index(row, 0));
    EXPECT_EQ(texts(chosen(), "name2"), QStringList{QStringLiteral("原神")});
    EXPECT_FALSE(dnf.data(ui::ItemModel::CheckedRole).toBool());
    EXPECT_EQ(ClientState::instance().chosenApps.count(utf8ToAnsi("地下城与勇士")), 0u);
    // The text of chosen names is what a later run restores from, so it has to follow the map on
    // each removal; otherwise the deleted program would come back.
    EXPECT_EQ(ClientState::instance().chosenAppNames, chosenNamesText(ClientState::instance().chosenApps));
    EXPECT_EQ(ClientState::instance().chosenApps.size(), 1u);
    // Shows that no trace of the deleted program is left: with a stale check or map entry this
    // click would drop it again instead of choosing it.
    dlg().OnListViewSelect(dnf);  // one click chooses it again
    EXPECT_TRUE(dnf.data(ui::ItemModel::CheckedRole).toBool());
    EXPECT_EQ(chosen().topCount(), 2);
}

TEST_F(ProgramPageTest, SearchMatchesBytesOfTheCurrentKindAndAnEmptyBoxShowsAll)
{
    const int all = static_cast<int>(names(games()).size());
    struct Case {
        QString text;
        QStringList expected;
    };
    const Case cases[] = {
        {QStringLiteral("DOTA"), {QStringLiteral("DOTA2")}},
        {QStringLiteral("dota"), {}},  // upper and lower case differ
        {QStringLiteral("传"), {QStringLiteral("炉石传说"), QStringLiteral("热血传奇")}},
        {QStringLiteral("浏览器"), {}},  // another kind
    };
    auto* edit = dlg().elementAs<QLineEdit>(QStringLiteral("ID_edt_procSearch"));
    for (const Case& c : cases) {
        edit->setText(c.text);
        click(dlg(), "ID_btn_procSearch");
        QStringList got = names(games());
        // Matches can lie in different groups, whose order is tested elsewhere, so both sides are
        // sorted and the contents alone are compared.
        got.sort();
        QStringList want = c.expected;
        want.sort();
        EXPECT_EQ(got, want) << c.text.toStdString();
    }
    edit->clear();  // no button needed
    EXPECT_EQ(names(games()).size(), all);
}

TEST_F(ProgramPageTest, ModeButtonsNeedASignInAndRestartOnlyOnARealChange)
{
    auto* browsers = dlg().elementAs<QAbstractButton>(QStringLiteral("ID_btn_browserMode"));
    browsers->click();  // signed out: the sign-in panel, the mode stays
    EXPECT_EQ(ClientState::instance().runMode, Games);
    EXPECT_TRUE(visible("ID_Ele_BeforLogin"));
    EXPECT_FALSE(browsers->isChecked());
    EXPECT_TRUE(dlg().elementAs<QAbstractButton>(QStringLiteral("ID_btn_GameMode"))->isChecked());
    EXPECT_EQ(restarts, 0);

    ASSERT_TRUE(window->signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    ASSERT_EQ(ClientState::instance().signedIn, 1);
    // Signing in may restart the engine by itself, so the later checks count from here and not
    // from zero.
    const int afterSignIn = restarts;
    dlg().elementAs<QAbstractButton>(QStringLiteral("ID_btn_GameMode1"))->click();  // the mode in force
    EXPECT_EQ(restarts, afterSignIn);
    EXPECT_TRUE(dlg().elementAs<QAbstractButton>(QStringLiteral("ID_btn_GameMode1"))->isChecked());

    // Leaves a search active in the games list, so that the change of mode has something to reset.
    // The last check then finds the full list again.
    dlg().elementAs<QLineEdit>(QStringLiteral("ID_edt_procSearch"))->setText(QStringLiteral("DOTA"));
    click(dlg(), "ID_btn_procSearch");
    browsers->click();
    EXPECT_EQ(ClientState::instance().runMode, Browsers);
    EXPECT_EQ(restarts, afterSignIn + 1);
    EXPECT_TRUE(visible("ID_ui_browserlist"));
    EXPECT_FALSE(visible("ID_ui_gamelist"));
    EXPECT_TRUE(dlg().elementAs<QAbstractButton>(QStringLiteral("ID_btn_browserMode1"))->isChecked());
    EXPECT_FALSE(dlg().elementAs<QAbstractButton>(QStringLiteral("ID_btn_GameMode"))->isChecked());
    // The old mode's search was reset on the way.
    EXPECT_TRUE(dlg().elementAs<QLineEdit>(QStringLiteral("ID_edt_procSearch"))->text().isEmpty());
    EXPECT_GT(names(games()).size(), 5);
}

TEST_F(ProgramPageTest, ProcessTableShowsChineseTextsAndThePurchasedCount)
{
    ProcessEntry e;
    e.pid = 4242;
    e.name = "game.exe";
    e.ip = "127.0.1.1";
    // The engine's texts arrive in the ANSI encoding. The table has to convert them, both for a
    // new entry and for a change.
    e.city = utf8ToAnsi("成都");
    e.carrier = utf8ToAnsi("电信");
    dlg().onProcessAdded(e, false);
    const ui::ItemModel& table = dlg().programPage().processes();
    ASSERT_EQ(table.topCount(), 1);
    EXPECT_EQ(table.field(table.index(0, 0), QStringLiteral("name3")), QStringLiteral("成都"));
    EXPECT_EQ(table.field(table.index(0, 0), QStringLiteral("name4")), QStringLiteral("电信"));
    e.city = utf8ToAnsi("重庆");
    dlg().onProcessChanged(e);
    EXPECT_EQ(table.field(table.index(0, 0), QStringLiteral("name3")), QStringLiteral("重庆"));
    ClientState::instance().purchasedCount = 5;
    // The total in the label comes from the purchased count set above, 5, and the arguments supply
    // the used count, 2.
    dlg().onUsageCount(2, 2);
    EXPECT_EQ(labelText(dlg(), "ID_sht_userDevCount"), QStringLiteral("总数量:5    已使用:2  "));
    dlg().onProcessGone(e);
    EXPECT_EQ(table.topCount(), 0);
}

// End to end with an engine program: the choice on the page reaches the engine's command
// line after the restart, and the choice survives the client's restart.
TEST_F(ProgramPageTest, ChosenProgramReachesTheEngineAndSurvivesARestartOfTheClient)
{
    QTemporaryDir dir;
    const std::string enginePath = (dir.path() + QStringLiteral("/fake-engine")).toStdString();
    {
        std::ofstream script(enginePath);
        script << "#!/bin/sh\n[ \"$1\" = stop ] && exit 0\nprintf '%s\\n' \"$2\" > \"$(dirname \"$0\")/app.txt\"\n";
    }
    std::filesystem::permissions(enginePath, std::filesystem::perms::owner_all);
    TestEngine engine(enginePath);
    const_cast<LoginDlgServices&>(dlg().services()).restartEngine = [&engine] { engine.restart(); };

    dlg().OnListViewSelect(item(games(), QStringLiteral("英雄联盟")));
    dlg().showPage(3);
    click(dlg(), "@ID_btn_sellineok");
    engine.waitForRestart();
    const auto appFile = dir.path().toStdString() + "/app.txt";
    // The engine runs as a process of its own, so the file turns up some time after the restart
    // was issued and is waited for.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(appFile); }, 10000));
    std::ifstream in(appFile);
    std::string app;
    std::getline(in, app);
    EXPECT_EQ(app, "League of Legends.exe LeagueClient.exe Client.exe test.exe");

    // The exit writes the choice; the next run restores it from the file.
    const std::string selection = (dir.path() + QStringLiteral("/brevornproxy.txt")).toStdString();
    ASSERT_TRUE(saveSelection(selection, ClientState::instance().chosenApps));
    window.reset();
    resetLineAndProgramState();
    // The saved names go into the state after the reset and before the window opens. The window
    // matches them against its catalogue while loading, so setting them later would leave the
    // choice empty.
    ClientState::instance().chosenAppNames = loadSelection(selection);
    open();
    EXPECT_EQ(texts(chosen(), "name2"), QStringList{QStringLiteral("英雄联盟")});
    EXPECT_TRUE(item(games(), QStringLiteral("英雄联盟")).data(ui::ItemModel::CheckedRole).toBool());

    // A run whose catalogue does not load keeps the saved file as it is.
    window.reset();
    resetLineAndProgramState();
    ClientState::instance().chosenAppNames = loadSelection(selection);
    // An empty reply stands for a catalogue that did not load. The saved names cannot be matched
    // to programs then, so nothing is chosen, and saving is barred so that this empty choice does
    // not overwrite the file.
    open([](LoginDlgServices& s) { s.fetchAppCatalogue = [] { return std::string(); }; });
    EXPECT_EQ(chosen().topCount(), 0);
    EXPECT_FALSE(selectionMayBeSaved());
}

}  // namespace
}  // namespace norvela::testing

// Pictures of the program page and the line page from a run against the development
// service (with its line listeners), for a person to look at. Runs only when
// NORVELA_SHOTS_DIR names a folder.
namespace norvela::testing {
namespace {

TEST(Screenshots, ProgramPageAndLinePage)
{
    const QString dir = qEnvironmentVariable("NORVELA_SHOTS_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "NORVELA_SHOTS_DIR not set";
    resetLineAndProgramState();
    // Starts a service of its own, with listeners for the lines, so that the latency column has
    // connect times to show.
    DevServiceProcess service({QStringLiteral("--line-listeners")});
    WindowUnderTest w(service, false);
    CLoginDlg& dlg = w.dlg();
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    auto settle = [&](int ms) {
        // The condition never holds, so this waits the full time and lets the window work
        // meanwhile. The overlay's timer is stopped afterwards, before the overlay is hidden, or
        // its next tick could go on with the progress.
        waitUntil([] { return false; }, ms);
        // No engine runs here: the restart overlay would stay over every page.
        dlg.timers().stop(1105);
        dlg.elements().setVisible(QStringLiteral("ID_ui_runpicbk"), false);
        QCoreApplication::processEvents();
    };
    QWidget* window = dlg.window();
    window->move(0, 0);

    QTest::mouseClick(dlg.elementAs<QAbstractButton>(QStringLiteral("@ID_appSetPage")), Qt::LeftButton);
    const ui::ItemModel& games = dlg.programPage().catalogue(Games);
    for (const char* name : {"英雄联盟", "原神", "绝地求生"}) {
        for (int g = 0; g < games.topCount(); ++g) {
            const QModelIndex group = games.index(g, 0);
            for (int r = 0; r < games.rowCount(group); ++r) {
                const QModelIndex i = games.index(r, 0, group);
                if (games.field(i, QStringLiteral("name0")) == QString::fromUtf8(name)) dlg.OnListViewSelect(i);
            }
        }
    }
    settle(300);
    EXPECT_TRUE(window->grab().save(dir + QStringLiteral("/programs_page.png")));

    QTest::mouseClick(dlg.elementAs<QAbstractButton>(QStringLiteral("@ID_btn_areaSetPage")), Qt::LeftButton);
    const ui::ItemModel& provinces = dlg.linePage().provinces();
    const ui::ItemModel& cities = dlg.linePage().cities();
    // Nothing chosen first (without a saved choice everything is), then 北京's two districts.
    if (!checkedAt(provinces, 0)) dlg.OnListSelProvince(provinces.index(0, 0));
    if (!checkedAt(cities, 0)) dlg.OnListSelCity(cities.index(0, 0));
    // The cities are switched off before the provinces, since their list empties once no province
    // is chosen.
    dlg.OnListSelCity(cities.index(0, 0));
    dlg.OnListSelProvince(provinces.index(0, 0));
    dlg.OnListSelProvince(provinces.index(static_cast<int>(texts(provinces).indexOf(QStringLiteral("北京"))), 0));
    for (const char* city : {"东城区", "西城区"})
        dlg.OnListSelCity(cities.index(static_cast<int>(texts(cities).indexOf(QString::fromUtf8(city))), 0));
    const ui::ItemModel& lines = dlg.linePage().lines();
    for (int r : {1, 2, 3, 6}) dlg.OnListSelLine(lines.index(r, 0));
    // Waits for the latencies of rows 1 to 11 at most, leaving out "全部", whose cell stays empty.
    // The result is not checked: a slow line costs up to ten seconds but the picture is still
    // taken.
    waitUntil([&] {
        for (int r = 1; r < std::min(lines.topCount(), 12); ++r)
            if (lines.field(lines.index(r, 0), QStringLiteral("name3")).isEmpty()) return false;
        return true;
    }, 10000);
    settle(300);
    EXPECT_TRUE(window->grab().save(dir + QStringLiteral("/lines_page.png")));
    dlg.elementAs<QAbstractButton>(QStringLiteral("ID_btn_lineSortLatency"))->click();
    settle(300);
    EXPECT_TRUE(window->grab().save(dir + QStringLiteral("/lines_by_latency.png")));

    // Commits the choice before the page is left and raises the overlay again, which the next
    // settle() takes away. The answerer below confirms a question, should one come up, so the run
    // doesn't wait for a person.
    click(dlg, "@ID_btn_sellineok");
    TipAnswerer tips(1);
    QTest::mouseClick(dlg.elementAs<QAbstractButton>(QStringLiteral("ID_Btn_ProcSel")), Qt::LeftButton);
    settle(300);
    EXPECT_TRUE(window->grab().save(dir + QStringLiteral("/home_with_programs.png")));
}

}  // namespace
}  // namespace norvela::testing
