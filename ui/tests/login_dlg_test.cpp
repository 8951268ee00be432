// The main window on the offscreen platform: page table, keyboard, closing, page
// buttons, dragging, menu, timers, messages and the initialisation order.
#include "ui/main/login_dlg.h"

#include "app/client_state.h"
#include "app/message_bus.h"
#include "ui/dialogs/tray_icon.h"
#include "ui/kit/layout_loader.h"
#include "ui/main/window_messages.h"
#include "ui/tests/ui_test_support.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvela {
namespace {

// Every test gets a freshly built window, but ClientState and MessageBus are process-wide
// singletons that outlive it. SetUp therefore puts the state the window reads into a known form,
// and TearDown removes what the window left behind. A test that changes any other field of
// ClientState has to restore it itself.
class LoginDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These values are set before createWindow, because the window takes its initial look from
        // them, for instance the option boxes that are checked at start.
        auto& st = ClientState::instance();
        st.firstTime = 1;
        st.hideToTask = false;
        st.userName.clear();
        st.password.clear();
        // The callbacks only append their names to calls, so a test can compare both which
        // services ran and in what order. They must be set before the dialog is constructed; a
        // test that adds a callback later has to build a new dialog.
        services.stopEngine = [this] { calls.push_back("stopEngine"); };
        services.stopUsageRecord = [this] { calls.push_back("stopUsageRecord"); };
        services.deleteUsageLock = [this] { calls.push_back("deleteUsageLock"); };
        services.saveRegionChoice = [this] { calls.push_back("saveRegionChoice"); };
        dlg = std::make_unique<CLoginDlg>(services);
        // A fatal failure in SetUp makes googletest skip the test body, so the tests may use dlg
        // and window without checking them again.
        ASSERT_TRUE(dlg->createWindow());
        window = dlg->window();
        // Delivers the events queued while the window was being created, so that they do not fall
        // into the middle of a test.
        QApplication::processEvents();
    }

    void TearDown() override
    {
        // The dialog goes first, while the fixture members its callbacks write to still exist. The
        // bus handler is then cleared so that no message of a later test can reach this window.
        dlg.reset();
        MessageBus::instance().clearHandler();
        ClientState::instance().hideToTask = false;
    }

    // Uses isHidden, which reports the widget's own flag, and not isVisible, which is also false
    // when a parent is hidden. An element inside a hidden panel can thus still count as shown. An
    // id that is not found counts as not shown.
    bool shown(const char* id) const
    {
        QWidget* w = dlg->element(QString::fromLatin1(id));
        return w && !w->isHidden();
    }

    // The tests use the result without a null check, so the id must name an element that really is
    // a QAbstractButton.
    QAbstractButton* button(const char* id) const { return dlg->elementAs<QAbstractButton>(QString::fromLatin1(id)); }

    LoginDlgServices services;
    // Declared before dlg, so it is destroyed after it: a callback that runs while the dialog is
    // being destroyed still finds a valid vector.
    std::vector<std::string> calls;
    std::unique_ptr<CLoginDlg> dlg;
    // Fetched once in SetUp and not owned here. A test that replaces dlg must fetch it again
    // before using it, since this pointer belongs to the earlier dialog.
    QWidget* window = nullptr;
};

// ---- showPage ----

const char* const kPageElements[] = {"ID_Ele_LineList", "ID_Ele_PidList",    "ID_ui_subSelList", "ID_ui_procSel",
                                     "ID_ui_lineSelect", "@ID_ui_payPage",   "@ID_ui_optionpage", "@ID_ui_msgpage"};

// One row of the page table. An element that belongs to a page must be in kPageElements as well,
// otherwise the loop never looks at it.
struct PageCase {
    int page;
    std::vector<const char*> shown;  // of kPageElements; the rest must be hidden
};

// WithParamInterface adds GetParam to the ordinary fixture, so each row of the table runs as its
// own test with its own window.
class ShowPageTest : public LoginDlgTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ShowPageTest, ShowsExactlyThePageElements)
{
    const PageCase& c = GetParam();
    // Start from a page other than the one asked for, so every page changes something.
    dlg->showPage(c.page == 2 ? 3 : 2);
    // For page 2 the start is page 3, so ID_ui_lineSelect has to disappear and ID_ui_procSel has
    // to appear. The other pages start from page 2, so ID_ui_procSel has to disappear.
    dlg->showPage(c.page);
    for (const char* id : kPageElements) {
        // One side is turned into a std::string because comparing two const char pointers would
        // compare addresses and not the text.
        const bool expect = std::find_if(c.shown.begin(), c.shown.end(),
                                         [id](const char* s) { return std::string(s) == id; }) != c.shown.end();
        EXPECT_EQ(shown(id), expect) << "page " << c.page << " element " << id;
    }
}

// ID_Ele_PidList is the one element listed for two pages, 1 and 6. It cannot simply be hidden
// whenever page 1 is left.
INSTANTIATE_TEST_SUITE_P(
    Pages, ShowPageTest,
    ::testing::Values(PageCase{1, {"ID_Ele_LineList", "ID_Ele_PidList", "ID_ui_subSelList"}},
                      PageCase{2, {"ID_ui_procSel"}}, PageCase{3, {"ID_ui_lineSelect"}},
                      PageCase{4, {"@ID_ui_payPage"}}, PageCase{5, {"@ID_ui_optionpage"}},
                      PageCase{6, {"@ID_ui_msgpage", "ID_Ele_PidList"}}));

TEST_F(LoginDlgTest, ShowPageOutsideOneToSixChangesNothing)
{
    // Page 3 is not the page a new window starts on, so a bad number that fell back to page 1
    // would be noticed.
    dlg->showPage(3);
    std::vector<bool> before;
    for (const char* id : kPageElements) before.push_back(shown(id));
    // 0 and 7 are the direct neighbours of the valid range, -1 and 1000 lie further out. The
    // snapshot is taken once, so a change made by one number would also show in the rounds after
    // it.
    for (int n : {0, 7, -1, 1000}) {
        dlg->showPage(n);
        for (size_t i = 0; i < std::size(kPageElements); ++i) EXPECT_EQ(shown(kPageElements[i]), before[i]) << n;
    }
}

TEST_F(LoginDlgTest, LinePageDisablesItsOkButton)
{
    // The button is enabled by hand first, so the disabled state checked below must come from
    // showPage and not from the state at start.
    button("@ID_btn_sellineok")->setEnabled(true);
    dlg->showPage(3);
    EXPECT_FALSE(button("@ID_btn_sellineok")->isEnabled());
}

// ---- Page buttons and the discard question ----

TEST_F(LoginDlgTest, PageButtonsAskTheDiscardCheckAndStayWhenDeclined)
{
    int asked = 0;
    bool leave = false;
    // The callback captures both locals by reference, so the test can change the answer between
    // clicks without installing a new check. False means stay on the page.
    dlg->setDiscardCheck([&] {
        ++asked;
        return leave;
    });
    QTest::mouseClick(button("@ID_appSetPage"), Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(shown("ID_ui_procSel"));
    EXPECT_TRUE(shown("ID_Ele_LineList"));
    // A declined click must not leave the button looking pressed for a page that was never opened.
    EXPECT_FALSE(button("@ID_appSetPage")->isDown());

    leave = true;
    QTest::mouseClick(button("@ID_appSetPage"), Qt::LeftButton);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(shown("ID_ui_procSel"));

    // The line page's own button never asks.
    QTest::mouseClick(button("@ID_btn_areaSetPage"), Qt::LeftButton);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(shown("ID_ui_lineSelect"));
}

TEST_F(LoginDlgTest, EachPageButtonOpensItsPage)
{
    // Always agrees to leave, so the discard question cannot block any of the page changes below.
    dlg->setDiscardCheck([] { return true; });
    // The order matters: each click starts from the page opened by the one before. ID_Btn_ProcSel
    // comes last because page 1 is shown at start; by then ID_Ele_LineList has been hidden by the
    // other pages and has to come back.
    const std::pair<const char*, const char*> cases[] = {
        {"@ID_appSetPage", "ID_ui_procSel"},       {"@ID_btn_areaSetPage", "ID_ui_lineSelect"},
        {"@ID_btn_payweb", "@ID_ui_payPage"},      {"@ID_btn_optionpage", "@ID_ui_optionpage"},
        {"@ID_btn_msgpage", "@ID_ui_msgpage"},     {"ID_Btn_ProcSel", "ID_Ele_LineList"},
    };
    for (const auto& [btn, page] : cases) {
        QTest::mouseClick(button(btn), Qt::LeftButton);
        EXPECT_TRUE(shown(page)) << btn;
        EXPECT_TRUE(button(btn)->isChecked()) << btn;
    }
    // The close button of the message page leads back to page 1, so ID_Ele_LineList must return
    // and the message page must go.
    dlg->showPage(6);
    button("@ID_btn_msgclose")->click();
    EXPECT_TRUE(shown("ID_Ele_LineList"));
    EXPECT_FALSE(shown("@ID_ui_msgpage"));
}

// ---- Keyboard ----

TEST_F(LoginDlgTest, EnterOnTheAccountPanelStartsSignInAndEscapeDoesNothing)
{
    test::PopupAnswerer answerer;  // whatever the sign-in asks is answered
    // Only the clicks matter here: a real sign-in would run on after this test and show
    // its no-reply tip in a later one, where nothing answers it.
    ClientState::instance().signInState = "click";
    dlg->showSignInOverlay();
    auto* login = button("ID_Btn_LoginClick");
    // A new window has this button disabled, and click() on a disabled QAbstractButton does
    // nothing, so without this line no key press could be counted.
    login->setEnabled(true);
    QSignalSpy clicks(login, &QAbstractButton::clicked);

    // Qt::Key_Return is the main key and Qt::Key_Enter the one on the keypad. They are separate
    // codes, so both are tried: the count goes to 1, then 2, and has to stay at 2 for the rest of
    // the test.
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(clicks.count(), 1);
    QTest::keyClick(window, Qt::Key_Enter);
    EXPECT_EQ(clicks.count(), 2);

    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(clicks.count(), 2);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(dlg->windowAlive());

    // Without the overlay Enter does not sign in.
    dlg->OnBtnCloseLoginWindow(nullptr, nullptr);
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(clicks.count(), 2);
    // SetUp does not reset signInState, so leaving it at "click" would carry over into the tests
    // that follow.
    ClientState::instance().signInState = "unclick";
}

TEST_F(LoginDlgTest, EscapeIsHandledEnterIsNot)
{
    // True reports the key as handled. For Escape that means it is swallowed without effect, since
    // the test above shows the window staying open. Return is reported as not handled here, where
    // the overlay is closed.
    EXPECT_TRUE(dlg->OnKeyDown(Qt::Key_Escape));
    EXPECT_FALSE(dlg->OnKeyDown(Qt::Key_Return));
    EXPECT_FALSE(dlg->OnKeyDown(Qt::Key_A));
}

// ---- Closing ----

TEST_F(LoginDlgTest, CloseWithHideToTaskHidesWithoutAsking)
{
    test::PopupAnswerer answerer;
    ClientState::instance().hideToTask = true;
    QSignalSpy destroyed(dlg.get(), &CLoginDlg::windowDestroyed);
    button("ID_BtnLogined_Close")->click();
    // Gives a question or a destruction that was only queued the chance to happen before the
    // checks that neither did.
    QApplication::processEvents();
    EXPECT_TRUE(answerer.tips.empty());
    EXPECT_EQ(destroyed.count(), 0);
    EXPECT_TRUE(dlg->windowAlive());
    // Without a tray the window is minimised, never lost.
    if (CTrayEx::available()) EXPECT_FALSE(window->isVisible());
    else EXPECT_TRUE(window->isMinimized() || window->windowState() & Qt::WindowMinimized);
    // Hiding is not quitting: the engine keeps running and no step of the shutdown may have been
    // taken.
    EXPECT_TRUE(calls.empty());
}

TEST_F(LoginDlgTest, CloseWithoutHideToTaskAsksAndCancelKeepsRunning)
{
    test::PopupAnswerer answerer(QStringLiteral("ID_BtnTipCancel"));
    QSignalSpy destroyed(dlg.get(), &CLoginDlg::windowDestroyed);
    button("ID_BtnLogined_Close")->click();
    // This has to be an ASSERT, because the lines below index tips[0] and would read past the end
    // of an empty list.
    ASSERT_EQ(answerer.tips.size(), 1u);
    EXPECT_EQ(answerer.tips[0].text, QStringLiteral("是否确定退出程序？"));
    EXPECT_EQ(answerer.tips[0].confirm, QStringLiteral("确定"));
    EXPECT_EQ(answerer.tips[0].cancel, QStringLiteral("取消"));
    EXPECT_EQ(destroyed.count(), 0);
    EXPECT_TRUE(dlg->windowAlive());
    EXPECT_TRUE(window->isVisible());
    // The question comes before the shutdown, so after a cancel not even the region choice has
    // been saved again.
    EXPECT_TRUE(calls.empty());
}

TEST_F(LoginDlgTest, CloseConfirmedStopsTheEngineAndDestroysOnce)
{
    test::PopupAnswerer answerer(QStringLiteral("ID_BtnTipSure"));
    // Registers the dialog as the main object so that the check below can see the close resetting
    // that pointer to null.
    CLoginDlg::setMainObject(dlg.get());
    QSignalSpy destroyed(dlg.get(), &CLoginDlg::windowDestroyed);
    button("ID_BtnLogined_Close")->click();
    EXPECT_EQ(destroyed.count(), 1);
    EXPECT_FALSE(dlg->windowAlive());
    EXPECT_EQ(CLoginDlg::mainObject(), nullptr);
    EXPECT_FALSE(MessageBus::instance().hasHandler());
    // The region choice is on disk before the steps that may hang on the engine or the service.
    const std::vector<std::string> expected{"saveRegionChoice", "stopEngine",      "saveRegionChoice",
                                            "stopEngine",       "stopUsageRecord", "deleteUsageLock"};
    // The whole sequence is compared, so a reordered, missing or extra call fails the test. The
    // usage record is stopped and its lock deleted only after both rounds of saving and stopping.
    EXPECT_EQ(calls, expected);
    // A second close does nothing more.
    dlg->closeMainWindow();
    EXPECT_EQ(destroyed.count(), 1);
}

TEST_F(LoginDlgTest, QuitApplicationSignsOutAndCloses)
{
    std::u16string account;
    std::string session;
    int signOuts = 0;
    // The callback runs on another thread and writes to locals of this test. They may be read, or
    // go out of scope, only after waitForRequestsIdle has returned true.
    services.signOut = [&](const std::u16string& a, const std::string& s) {
        ++signOuts;
        account = a;
        session = s;
    };
    // The dialog from SetUp was given services without signOut, so a new one is needed. The new
    // object is constructed before the assignment destroys the old one, and its window is created
    // after that.
    dlg = std::make_unique<CLoginDlg>(services);
    ASSERT_TRUE(dlg->createWindow());
    ClientState::instance().accountName = u"player";
    ClientState::instance().setSessionId("sess-1");
    QSignalSpy destroyed(dlg.get(), &CLoginDlg::windowDestroyed);
    dlg->quitApplication();
    EXPECT_EQ(destroyed.count(), 1);  // the window closes without waiting for the service
    // The sign-out itself runs on a thread of its own.
    ASSERT_TRUE(waitForRequestsIdle(std::chrono::seconds(10)));
    EXPECT_EQ(signOuts, 1);
    EXPECT_EQ(account, u"player");
    EXPECT_EQ(session, "sess-1");
    EXPECT_EQ(destroyed.count(), 1);
    // SetUp resets neither the account name nor the session id, so they are cleared here to keep
    // later tests signed out.
    ClientState::instance().accountName.clear();
    ClientState::instance().setSessionId("");
}

// ---- Small handlers ----

TEST_F(LoginDlgTest, MenuButtonTogglesTheMenu)
{
    EXPECT_FALSE(shown("ID_Ele_Menu_Content"));
    button("ID_Btn_PopupMenu")->click();
    EXPECT_TRUE(shown("ID_Ele_Menu_Content"));
    button("ID_Btn_PopupMenu")->click();
    EXPECT_FALSE(shown("ID_Ele_Menu_Content"));
}

// The panel ends below its last shown entry (no blank band while "退出登录" is hidden)
// and each hover tip sits beside its entry.
TEST_F(LoginDlgTest, MenuFitsItsShownEntriesAndTipsSitBesideThem)
{
    QWidget* menu = dlg->element(QStringLiteral("ID_Ele_Menu_Content"));
    QWidget* list = dlg->element(QStringLiteral("ID_Layout_Menu"));
    ASSERT_TRUE(menu && list);
    for (bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "signed in" : "signed out");
        // Stands in for a sign-in by switching just the one entry. It has to happen before the
        // menu is opened, so that the opening lays the panel out for three entries in the first
        // round and four in the second.
        dlg->elements().setVisible(QStringLiteral("ID_ExitLogin"), signedIn);
        button("ID_Btn_PopupMenu")->click();
        ASSERT_TRUE(shown("ID_Ele_Menu_Content"));
        const char* const entries[][2] = {{"ID_UserInfo", "ID_userinfotip"}, {"ID_Shop", "ID_shoptip"},
                                          {"ID_mainPage", "ID_mainpagetip"}, {"ID_ExitLogin", "ID_exitlogintip"}};
        int lastBottom = 0;
        for (const auto& [entry, tipId] : entries) {
            QWidget* e = dlg->element(QString::fromLatin1(entry));
            // In the signed-out round this skips ID_ExitLogin, so lastBottom ends at the last
            // entry that can be seen.
            if (e->isHidden()) continue;
            QWidget* tip = dlg->element(QString::fromLatin1(tipId));
            // An entry's own geometry is relative to its direct parent. Mapping it into the parent
            // of the menu gives coordinates that can be compared with the menu and the tips.
            const QRect inMain(e->mapTo(menu->parentWidget(), QPoint(0, 0)), e->size());
            EXPECT_EQ(tip->geometry().center().y(), inMain.center().y()) << entry;
            // Together with the next check this allows a gap of 0 to 16 pixels to the left of the
            // menu. With the menu starting at x = 200, the right edge of the tip may lie from 184
            // to 200.
            EXPECT_LE(tip->geometry().right(), menu->geometry().left()) << entry;
            EXPECT_GE(tip->geometry().right(), menu->geometry().left() - 16) << entry;
            lastBottom = std::max(lastBottom, inMain.bottom());
        }
        EXPECT_GT(lastBottom, 0);
        EXPECT_LE(menu->geometry().bottom() - lastBottom, 12);  // the panel's padding, no more
        // Closes the menu again, because the button toggles: without this the click of the second
        // round would hide the panel rather than open it.
        button("ID_Btn_PopupMenu")->click();
    }
}

TEST_F(LoginDlgTest, OverlayOpensFromTheSignInButtonsAndCloses)
{
    EXPECT_FALSE(shown("ID_Ele_BeforLogin"));
    button("ID_loginbtn1")->click();
    EXPECT_TRUE(shown("ID_Ele_BeforLogin"));
    EXPECT_TRUE(shown("ID_LoginFull"));
    // Despite its id, this button closes only the sign-in overlay. Both overlay elements must go
    // together, and the main window has to stay alive.
    button("ID_BtnCloseMainWindow")->click();
    EXPECT_FALSE(shown("ID_Ele_BeforLogin"));
    EXPECT_FALSE(shown("ID_LoginFull"));
    EXPECT_TRUE(dlg->windowAlive());
    dlg->setSignedInView(false, true);
    EXPECT_TRUE(shown("ID_Ele_AfterLogin"));
}

TEST_F(LoginDlgTest, HoverTipsShowAndHideTheirPairs)
{
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"ID_UserInfo", "ID_userinfotip", "ID_UserInfo2"},
        {"ID_Shop", "ID_shoptip", "ID_Shop2"},
        {"ID_mainPage", "ID_mainpagetip", "ID_mainPage2"},
        {"ID_ExitLogin", "ID_exitlogintip", "ID_ExitLogin2"},
    };
    for (const auto& [entry, tip, twin] : cases) {
        QWidget* e = dlg->element(QString::fromLatin1(entry));
        // The enter and leave events are sent straight to the entry, so the test does not depend
        // on a real cursor position.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(e, &enter);
        EXPECT_TRUE(shown(tip)) << tip;
        EXPECT_TRUE(shown(twin)) << twin;
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(e, &leave);
        EXPECT_FALSE(shown(tip)) << tip;
        EXPECT_FALSE(shown(twin)) << twin;
    }
}

TEST_F(LoginDlgTest, DraggingTheOverlayLayerMovesTheWindow)
{
    dlg->showSignInOverlay();
    QWidget* layer = dlg->element(QStringLiteral("ID_LoginFull"));
    window->move(100, 100);
    // The position is read back and not assumed to be (100, 100), so the expected result holds
    // even if the platform places the window elsewhere.
    const QPoint start = window->pos();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), layer->mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(layer, &press);
    // The pointer goes from (10, 10) to (30, 25), so the window has to move by (20, 15). The
    // global position is computed here, before the window has moved. A move event carries no
    // button of its own, so the held left button is given in the buttons argument.
    QMouseEvent move(QEvent::MouseMove, QPointF(30, 25), layer->mapToGlobal(QPointF(30, 25)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(layer, &move);
    EXPECT_EQ(window->pos(), start + QPoint(20, 15));
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(30, 25), layer->mapToGlobal(QPointF(30, 25)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(layer, &release);
    QApplication::sendEvent(layer, &move);
    EXPECT_EQ(window->pos(), start + QPoint(20, 15));
}

TEST_F(LoginDlgTest, RegistrationMessageTimerHidesTheBoxAndKeepsRunning)
{
    dlg->elements().setVisible(QStringLiteral("ID_regerrorbox"), true);
    // The timer is started by hand and its handler called directly, so the test need not wait 3000
    // ms. The handler hides the box but does not stop the timer.
    dlg->timers().start(wm::kTimerRegError, 3000);
    dlg->OnWnd_Timer(wm::kTimerRegError);
    EXPECT_FALSE(shown("ID_regerrorbox"));
    EXPECT_TRUE(dlg->timers().isActive(wm::kTimerRegError));
}

TEST_F(LoginDlgTest, RestartProgressCountsToOneHundredAndStops)
{
    dlg->linePage().restartEngineWithProgress();
    EXPECT_TRUE(shown("ID_ui_runpicbk"));
    EXPECT_EQ(dlg->timers().period(wm::kTimerRestartProgress), 100);
    // Calls the ticks directly; at a period of 100 ms they would take ten seconds in real time.
    for (int i = 0; i < 100; ++i) dlg->OnWnd_Timer(wm::kTimerRestartProgress);
    EXPECT_FALSE(dlg->timers().isActive(wm::kTimerRestartProgress));
    // The ticks end at 99% and stop their timer. The last step to 100% comes from onEngineReady,
    // so the display cannot claim completion before the engine reports it.
    EXPECT_EQ(dlg->elementAs<QLabel>(QStringLiteral("ID_sht_runpictext"))->text(), QStringLiteral("99%"));
    dlg->onEngineReady();
    EXPECT_EQ(dlg->elementAs<QLabel>(QStringLiteral("ID_sht_runpictext"))->text(), QStringLiteral("100%"));
    // onEngineReady also sets the process query timer to a period of 4000 ms.
    EXPECT_EQ(dlg->timers().period(wm::kTimerProcessQuery), 4000);
}

TEST_F(LoginDlgTest, SetUpValuesOfTheFrame)
{
    EXPECT_EQ(dlg->elementAs<QLabel>(QStringLiteral("ID_sht_versiontext"))->text(), QStringLiteral("版本V2.0.6"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Norvela"));
    // A dynamic property that was never set reads as 0 through toInt, so the value 1 shows that
    // the window really carries it.
    EXPECT_EQ(window->property("tovasker_jsq_vpn").toInt(), 1);
    EXPECT_TRUE(button("ID_Btn_ProcSel")->isChecked());
    EXPECT_FALSE(button("ID_Btn_LoginClick")->isEnabled());
    // These start hidden and are revealed by later actions. The check is made after createWindow
    // alone; initialise goes further and opens the sign-in overlay.
    for (const char* id : {"ID_Ele_BeforLogin", "ID_LoginFull", "ID_Ele_Menu_Content", "ID_ui_procSel",
                           "ID_ui_lineSelect", "@ID_ui_payPage", "@ID_ui_optionpage", "@ID_ui_msgpage",
                           "@ID_ui_msgreddot", "ID_ui_new_process", "ID_ui_tipFOREVERIP", "ID_ui_tipLL",
                           "ID_ui_ProcSelTip", "ID_regmove", "ID_ExitLogin", "ID_btn_jumpMainWeb",
                           "ID_loginerrorbox", "ID_regerrorbox", "ID_AddUI2"})
        EXPECT_FALSE(shown(id)) << id;
    EXPECT_TRUE(shown("ID_Ele_AfterLogin"));
    EXPECT_EQ(dlg->element(QStringLiteral("ID_ChangeIP"))->toolTip(), QStringLiteral("点击可一键连接"));
    EXPECT_EQ(dlg->element(QStringLiteral("ID_UnConect"))->toolTip(), QStringLiteral("点击可断开连接"));
}

TEST_F(LoginDlgTest, StoredOptionsCheckTheirBoxes)
{
    auto& st = ClientState::instance();
    // The flags are set before the second dialog is built, because the window from SetUp was
    // created without them and its boxes are already in place.
    st.useVirtualMac = true;
    st.hideToTask = true;
    st.reuseIp = true;
    st.userName = "keep";
    dlg = std::make_unique<CLoginDlg>(services);
    ASSERT_TRUE(dlg->createWindow());
    EXPECT_TRUE(dlg->elementAs<QAbstractButton>(QStringLiteral("@ID_btn_virtualmac"))->isChecked());
    EXPECT_TRUE(dlg->elementAs<QAbstractButton>(QStringLiteral("@ID_btn_hidetotask"))->isChecked());
    EXPECT_TRUE(dlg->elementAs<QAbstractButton>(QStringLiteral("@ID_btn_reuseLastIP"))->isChecked());
    // hideToTask is not reset here because TearDown does it; the other two flags have no such
    // reset and would stay set for later tests.
    st.useVirtualMac = false;
    st.reuseIp = false;
    st.userName.clear();
}

// ---- Messages ----

TEST_F(LoginDlgTest, EveryPrivateMessageHasAHandlerAndOthersAreDropped)
{
    for (unsigned m : {2034u, 2037u, 2038u, 2041u, 2066u, 2067u, 2068u, 2069u, 2070u, 2071u, 2072u, 2073u, 2124u,
                       2125u, 2126u, 2140u, 3025u, 3027u, 3033u})
        EXPECT_TRUE(dlg->handlesMessage(m)) << m;
    EXPECT_FALSE(dlg->handlesMessage(9999));
    // An unknown number is dropped with the result 0 and needs no handler.
    EXPECT_EQ(dlg->dispatchMessage(9999, 0, 0), 0);
    // The handler is already installed after createWindow, since this fixture never calls
    // initialise.
    EXPECT_TRUE(MessageBus::instance().hasHandler());
}

TEST_F(LoginDlgTest, EveryElementOfTheWindowTablesIsInTheLayout)
{
    // The leading @ is part of the id and is passed to the lookup unchanged, so an id with and one
    // without it are different elements.
    const char* ids[] = {
        "ID_Ele_Main", "ID_Ele_BeforLogin", "ID_Ele_AfterLogin", "ID_LoginFull", "ID_mainlogin", "ID_mainreg",
        "ID_loginmove", "ID_regmove", "ID_btn_movelogin", "ID_btn_movereg", "ID_loginbtn1", "ID_loginbtn2",
        "ID_BtnCloseMainWindow", "ID_BtnLogined_Close", "ID_BtnSmall", "ID_Btn_PopupMenu", "ID_Ele_Menu_Content",
        "ID_TovaskerLogo", "ID_sht_versiontext", "ID_loginerrorbox", "ID_loginerrorpic", "ID_loginerrortext",
        "ID_regerrorbox", "ID_regerrorpic", "ID_regerrortext", "ID_EditName", "ID_EditCode", "ID_Btn_LoginClick",
        "ID_Btn_Register", "ID_ForgetCode", "ID_BtnUserName_001", "ID_BtnUserName_002", "ID_BtnpictureCheck",
        "ID_PhoneNum", "ID_BtnPhoneCheck", "ID_pic", "ID_ChangeCode", "ID_PhoneCode", "ID_PhoneCodeFull",
        "ID_RegisterAndLogin", "ID_chk_regAgreement", "ID_btn_regAgreement", "ID_UserNameText", "ID_Viptext",
        "ID_Text_LastTime", "ID_sht_userDevCount", "ID_TextAllServer", "ID_Btn_Recharge", "ID_Btn_UserCenter",
        "ID_Btn_MealPay", "ID_BtnVistHomepage", "ID_BtnSystemsetBack", "@ID_btn_loginout", "ID_UserInfo", "ID_Shop",
        "ID_mainPage", "ID_ExitLogin", "ID_UserInfo2", "ID_Shop2", "ID_mainPage2", "ID_ExitLogin2", "ID_userinfotip",
        "ID_shoptip", "ID_mainpagetip", "ID_exitlogintip", "ID_btn_jumpMainWeb", "ID_ChangeIP", "ID_UnConect",
        "ID_Rad12pv", "ID_RadPPTP", "ID_EleTextIP", "ID_ErrorText", "ID_AddUI", "ID_AddUI2", "ID_LineFullTip",
        "ID_Ele_LineList", "ID_Ele_PidList", "ID_ui_subSelList", "ID_ui_procSel", "ID_ui_lineSelect",
        "@ID_ui_payPage", "@ID_shp_paybkpic", "@ID_ui_optionpage", "@ID_ui_msgpage", "@ID_lst_msginfo",
        "@ID_btn_msgclose", "@ID_ui_msgreddot", "ID_Btn_ProcSel", "@ID_appSetPage", "@ID_btn_payweb",
        "@ID_btn_optionpage", "@ID_btn_msgpage", "@ID_btn_areaSetPage", "@ID_btn_mainweb", "@ID_btn_helpweb",
        "ID_btn_refreshline", "ID_infopage", "ID_btn_ProcSelBack", "ID_ui_new_process", "ID_btn_foreverIP",
        "ID_btn_IPLL", "ID_btn_hlpForever", "ID_btn_hlpIPLL", "ID_ui_tipFOREVERIP", "ID_ui_tipLL", "ID_ui_ProcSelTip",
        "ID_lst_Province", "ID_list_city", "ID_lst_arealine", "@ID_btn_sellineok", "ID_rad_linegame",
        "ID_rad_linetime", "ID_btn_linestatic", "ID_ui_runpicbk", "ID_prg_runpic", "ID_sht_runpictext",
        "ID_btn_browserMode", "ID_btn_GameMode", "ID_btn_simulatorMode", "ID_btn_browserMode1", "ID_btn_GameMode1",
        "ID_btn_simulatorMode1", "ID_lv_simulator", "ID_lv_ProcSel", "ID_lv_browserlist", "ID_lv_ProcSel1",
        "ID_btn_addSubSelProc", "ID_edt_procSearch", "ID_btn_procSearch", "ID_ui_gamelist", "ID_ui_simulator",
        "ID_ui_browserlist", "ID_lv_Process", "ID_ListView_addProc", "ID_List_Line", "ID_List_Pid",
        "@ID_btn_reuseLastIP", "@ID_btn_virtualmac", "@ID_btn_hidetotask", "ID_btn_keful", "ID_ui_kefylist",
        "ID_lst_kefu", "ID_ui_adspic", "ID_Layout_Menu", "ID_layoutPid1", "ID_layoutLine", "ID_BtnPriousPage",
        "ID_BtnNextPage", "ID_BtnFistPage", "ID_BtnSecondPage", "ID_BtnThirdPage", "ID_BtnFourthPage",
        "ID_BtnFivethPage", "ID_BtnLastPage"};
    for (const char* id : ids) EXPECT_TRUE(dlg->elements().contains(QString::fromLatin1(id))) << id;
}

// ---- Initialisation ----

class InitialiseTest : public ::testing::Test {
protected:
    // The tests here build their own dialogs, so just the shared state is put back: no handler
    // stays on the bus, and firstTime returns to 1 so that the guide does not open in a later
    // test.
    void TearDown() override
    {
        MessageBus::instance().clearHandler();
        ClientState::instance().firstTime = 1;
    }
};

TEST_F(InitialiseTest, RunsItsStepsInOrderAndShowsTheGuideOnTheFirstStartOnly)
{
    std::vector<std::string> calls;
    LoginDlgServices s;
    // Builds a callback that logs its name. The pointer is copied, which is enough because string
    // literals live as long as the program.
    auto rec = [&calls](const char* name) { return [&calls, name] { calls.emplace_back(name); }; };
    s.createUsageLock = rec("createUsageLock");
    s.stopEngine = rec("stopEngine");
    s.startEngineThreads = rec("startEngineThreads");
    s.prohibitIpsec = rec("prohibitIpsec");
    s.readSettings = rec("readSettings");
    s.readSelectionFile = rec("readSelectionFile");
    s.computeDeviceId = [&calls] {
        calls.emplace_back("computeDeviceId");
        return std::string("dev-42");
    };
    // Recorded but left out of the expected list: the comparison covers the first seven calls, so
    // the place of this one is not fixed.
    s.resolveBaseUrl = rec("resolveBaseUrl");

    auto& st = ClientState::instance();
    for (int start = 1; start <= 2; ++start) {
        calls.clear();
        // Only the first round sets firstTime to 0. The second relies on initialise having changed
        // it to 1, so the two rounds must stay in this order and share the state.
        if (start == 1) st.firstTime = 0;
        // Must exist before initialise, which opens the modal guide in the first round; the
        // answerer also records its name in otherModals.
        test::PopupAnswerer answerer;
        CLoginDlg dlg(s);
        ASSERT_TRUE(dlg.initialise());
        // Keep the loader's message from signing in during the test.
        MessageBus::instance().clearHandler();
        const std::vector<std::string> expected{"createUsageLock", "stopEngine",     "startEngineThreads",
                                                "prohibitIpsec",   "readSettings",   "readSelectionFile",
                                                "computeDeviceId"};
        // The min keeps the copy inside the vector. With only three calls it copies three, and the
        // comparison then fails cleanly rather than reading past the end.
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + std::min<size_t>(7, calls.size())),
                  expected);
        EXPECT_EQ(st.authName, "pmrwdx");
        EXPECT_EQ(st.oem, "tovasker");
        EXPECT_EQ(st.deviceId, "dev-42");
        EXPECT_EQ(st.unionId, "dev-42");
        EXPECT_EQ(st.firstTime, 1);
        // 3600000 ms is one hour.
        EXPECT_EQ(dlg.timers().period(wm::kTimerTimeLines), 3600000);
        EXPECT_FALSE(dlg.element(QStringLiteral("ID_Ele_BeforLogin"))->isHidden());
        const bool guideShown = std::count(answerer.otherModals.begin(), answerer.otherModals.end(),
                                           QStringLiteral("dlgguid")) > 0;
        EXPECT_EQ(guideShown, start == 1) << "start " << start;
    }
}

// Message 2068 enables sign-in; it signs in by itself only for a stored account (an
// empty panel would only earn the service's error for a sign-in nobody asked for).
TEST_F(InitialiseTest, LoaderEndsWithMessage2068WhichEnablesSignInAndClicksItForAStoredAccount)
{
    // A click is expected only when both name and password are stored; a name alone is not enough.
    struct Case {
        const char* name;
        const char* password;
        int clicks;
    };
    for (const Case& c : {Case{"", "", 0}, Case{"player01", "", 0}, Case{"player01", "s3cret", 1}}) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.password);
        test::PopupAnswerer answerer;
        auto& st = ClientState::instance();
        st.firstTime = 1;
        st.userName = c.name;
        st.password = c.password;
        st.signInState = "click";  // no real sign-in starts from the click
        CLoginDlg dlg;
        ASSERT_TRUE(dlg.initialise());
        auto* login = dlg.elementAs<QAbstractButton>(QStringLiteral("ID_Btn_LoginClick"));
        // Connected before waitForLoader, so that the click caused by message 2068 is counted.
        QSignalSpy clicks(login, &QAbstractButton::clicked);
        dlg.waitForLoader();
        EXPECT_TRUE(dlg.loaderFinished());
        EXPECT_TRUE(login->isEnabled());
        EXPECT_EQ(clicks.count(), c.clicks);
        // The cleanup is repeated in each round, because this fixture has no SetUp that would
        // clear the stored account before the next case.
        MessageBus::instance().clearHandler();
        st.userName.clear();
        st.password.clear();
        st.signInState = "unclick";
    }
}

TEST_F(InitialiseTest, MissingMainLayoutLeavesNoWindowAndNoHandler)
{
    // The resource folder is a global setting, so it has to be put back or later tests would not
    // find their layouts.
    const QString saved = ui::resourceFolder();
    ui::setResourceFolder(QStringLiteral("/nonexistent/tovasker"));
    CLoginDlg dlg;
    // The checks are EXPECT and not ASSERT, so that a failure still reaches the line that restores
    // the folder.
    EXPECT_FALSE(dlg.initialise());
    EXPECT_EQ(dlg.window(), nullptr);
    EXPECT_FALSE(MessageBus::instance().hasHandler());
    ui::setResourceFolder(saved);
}

}  // namespace
}  // namespace norvela
