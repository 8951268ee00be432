// The tip pop-up, the guide and the cooperation dialog on the offscreen platform.
#include "ui/dialogs/coop_dialog.h"
#include "ui/dialogs/guide_dialog.h"
#include "ui/dialogs/tip.h"
#include "ui/dialogs/tray_icon.h"
#include "ui/tests/ui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace norvela {
namespace {

class TipTest : public ::testing::Test {
protected:
    // The pop-up is shown over this window, and the geometry test below counts on its 960 by 600
    // size.
    void SetUp() override
    {
        parent.resize(960, 600);
        parent.show();
    }
    // Shows the one shared tip and returns its result once showModal comes back. A test makes its
    // PopupAnswerer before calling, since the pop-up waits for an answer. A null cancel means
    // setCancelLabel is not called at all, which is how a caller without a label of its own
    // behaves.
    int ask(const QString& text, const QString& confirm, const QString* cancel)
    {
        CTip& tip = CTip::instance();
        tip.setPlacement(0, 0, 10, 10, 0);
        tip.setMessage(text, 0);
        tip.setConfirmLabel(confirm);
        if (cancel) tip.setCancelLabel(*cancel);
        tip.setChargeButton(0);
        tip.showModal(&parent);
        return tip.lastResult();
    }
    QWidget parent;
};

// One button's object name and the number lastResult must give after it: 1 for confirm, 2 for
// cancel, 3 for the charge button.
struct ResultCase {
    const char* button;
    int result;
};

class TipResultTest : public TipTest, public ::testing::WithParamInterface<ResultCase> {};

// Sets the tip up by hand instead of through ask(), which clears the charge button's flag; the
// third case has to press that button.
TEST_P(TipResultTest, EachButtonClosesWithItsResult)
{
    test::PopupAnswerer answerer(QString::fromLatin1(GetParam().button));
    CTip& tip = CTip::instance();
    tip.setPlacement(0, 0, 10, 10, 0);
    tip.setMessage(QStringLiteral("消息"), 0);
    tip.setConfirmLabel(QStringLiteral("确定"));
    tip.setChargeButton(1);
    tip.showModal(&parent);
    EXPECT_EQ(tip.lastResult(), GetParam().result);
    EXPECT_FALSE(tip.isOpen());
}

INSTANTIATE_TEST_SUITE_P(Buttons, TipResultTest,
                         ::testing::Values(ResultCase{"ID_BtnTipSure", 1}, ResultCase{"ID_BtnTipCancel", 2},
                                           ResultCase{"ID_BtnCenterShow", 3}));

// The instance is shared, so a label set for one question could leak into the next. The first call
// sets its own cancel label, the second none, and the second must show "取消" rather than "稍后再说".
TEST_F(TipTest, CancelLabelFallsBackToTheDefaultWhenACallerSetsNone)
{
    test::PopupAnswerer answerer;
    const QString later = QStringLiteral("稍后再说");
    ask(QStringLiteral("会员即将到期"), QStringLiteral("立即续费"), &later);
    ask(QStringLiteral("是否确定退出程序？"), QStringLiteral("确定"), nullptr);
    // Fatal, because the lines below index both records.
    ASSERT_EQ(answerer.tips.size(), 2u);
    EXPECT_EQ(answerer.tips[0].text, QStringLiteral("会员即将到期"));
    EXPECT_EQ(answerer.tips[0].confirm, QStringLiteral("立即续费"));
    EXPECT_EQ(answerer.tips[0].cancel, later);
    EXPECT_EQ(answerer.tips[1].confirm, QStringLiteral("确定"));
    EXPECT_EQ(answerer.tips[1].cancel, QStringLiteral("取消"));
}

// The first question leaves a 1 behind in the shared instance. A second show made from inside the
// outer pop-up must then report 2, and the outer one must still end with its own answer, 1.
TEST_F(TipTest, ASecondShowWhileOpenReturnsAtOnceAsCancelNeverAnOlderAnswer)
{
    test::PopupAnswerer answerer(QStringLiteral("ID_BtnTipSure"));
    ask(QStringLiteral("第一次"), QStringLiteral("确定"), nullptr);
    ASSERT_EQ(CTip::instance().lastResult(), 1);
    int nestedResult = -1;
    bool nestedReturned = false;
    bool sawOpen = false;
    answerer.onTip = [&](QDialog*) {
        // Once the nested call has returned, a further run of this hook does nothing.
        if (nestedReturned) return;
        sawOpen = CTip::instance().isOpen();
        CTip::instance().setMessage(QStringLiteral("第二次"), 0);
        CTip::instance().showModal(&parent);  // must not block or open a second pop-up
        nestedResult = CTip::instance().lastResult();
        nestedReturned = true;
    };
    ask(QStringLiteral("外层"), QStringLiteral("确定"), nullptr);
    EXPECT_TRUE(sawOpen);
    EXPECT_TRUE(nestedReturned);
    EXPECT_EQ(nestedResult, 2);  // cancel, not the earlier "确定"
    // The 2 reported to the nested call does not stick: the outer question ends with the button
    // pressed on it.
    EXPECT_EQ(CTip::instance().lastResult(), 1);
    // The first question and the outer one. A third record would mean the nested show had opened a
    // pop-up.
    EXPECT_EQ(answerer.tips.size(), 2u);
}

// Escape and the window's own close are no answer: after a confirmed question they
// must read as cancel, or Escape on "是否确定退出程序？" would quit.
struct NonButtonClose {
    const char* name;
    // Runs on the open dialog, in place of a button press.
    std::function<void(QDialog*)> close;
};

// Each way of closing gets its own round: confirm one question so that lastResult is 1, then close
// the next without a button. A result not reset between the two would come back as 1 instead of 2.
TEST_F(TipTest, ClosingOtherThanByAButtonIsCancel)
{
    const std::vector<NonButtonClose> closes = {
        {"Escape", [](QDialog* d) {
             // Sent straight to the dialog, so the test does not depend on which window has the
             // keyboard focus.
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(d, &press);
         }},
        {"close", [](QDialog* d) { d->close(); }},
        {"reject", [](QDialog* d) { d->reject(); }},
    };
    for (const auto& c : closes) {
        SCOPED_TRACE(c.name);
        {
            // The inner block ends this answerer before the closing one is made, so the two are
            // never at work together.
            test::PopupAnswerer yes(QStringLiteral("ID_BtnTipSure"));
            ask(QStringLiteral("会员即将到期"), QStringLiteral("确定"), nullptr);
            ASSERT_EQ(CTip::instance().lastResult(), 1);
        }
        // "none" is not one of the button names used above; the closing is left to onTip.
        test::PopupAnswerer closer(QStringLiteral("none"));
        closer.onTip = c.close;
        EXPECT_EQ(ask(QStringLiteral("是否确定退出程序？"), QStringLiteral("确定"), nullptr), 2);
        EXPECT_FALSE(CTip::instance().isOpen());
    }
}

TEST_F(TipTest, AHiddenParentIsShownFirstAndThePopupCoversItsClientArea)
{
    test::PopupAnswerer answerer;
    QRect geometry;
    // Taken while the pop-up is open; after ask() returns it is already closed.
    answerer.onTip = [&](QDialog* d) { geometry = d->geometry(); };
    parent.hide();
    ask(QStringLiteral("提示"), QStringLiteral("确定"), nullptr);
    EXPECT_TRUE(parent.isVisible());
    // The parent's full width of 960, and ten less than its height of 600.
    EXPECT_EQ(geometry.size(), QSize(960, 590));
}

TEST_F(TipTest, TheChargeButtonIsHiddenWhenItsFlagIsClear)
{
    test::PopupAnswerer answerer;
    // Starts as true, the wrong answer, so the test fails if the hook never runs.
    bool chargeVisible = true;
    answerer.onTip = [&](QDialog* d) {
        chargeVisible = d->findChild<QWidget*>(QStringLiteral("ID_BtnCenterShow"))->isVisible();
    };
    ask(QStringLiteral("提示"), QStringLiteral("确定"), nullptr);
    EXPECT_FALSE(chargeVisible);
}

// Walks the guide from inside its modal loop. With n = 1 it notes panel 1 and presses next1, and
// so on up to next5; panel 6 is then noted after the loop and closed with its own button.
TEST(GuideTest, PanelsShowOneAtATimeInOrder)
{
    QWidget parent;
    parent.resize(960, 600);
    parent.show();
    std::vector<int> seen;
    DlgGuid guide;
    ASSERT_TRUE(guide.showModal(&parent, [&](QDialog* d) {
        // Collects the numbers of the panels not hidden. isHidden looks at a panel's own flag, so
        // the list does not depend on whether the windows around it are on screen.
        auto visiblePanels = [d] {
            std::vector<int> v;
            for (int i = 1; i <= 6; ++i)
                if (!d->findChild<QWidget*>(QStringLiteral("ID_ui_guid%1").arg(i))->isHidden()) v.push_back(i);
            return v;
        };
        for (int n = 1; n <= 5; ++n) {
            auto v = visiblePanels();
            EXPECT_EQ(v.size(), 1u);
            // The size check above does not stop the test, so an empty list must not reach
            // front().
            if (!v.empty()) seen.push_back(v.front());
            d->findChild<QAbstractButton*>(QStringLiteral("ID_btn_guidnext%1").arg(n))->click();
        }
        auto v = visiblePanels();
        EXPECT_EQ(v.size(), 1u);
        if (!v.empty()) seen.push_back(v.front());
        d->findChild<QAbstractButton*>(QStringLiteral("ID_btn_guidclose"))->click();
    }));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// Reaches panel k by pressing next k - 1 times on a new guide, so panel 1 needs no press and panel
// 6 needs five. The skip button must be visible there and must end the dialog.
TEST(GuideTest, EveryPanelCanBeClosed)
{
    QWidget parent;
    parent.resize(960, 600);
    parent.show();
    for (int panel = 1; panel <= 6; ++panel) {
        SCOPED_TRACE(panel);
        bool skipShown = false;
        DlgGuid guide;
        ASSERT_TRUE(guide.showModal(&parent, [&](QDialog* d) {
            for (int n = 1; n < panel; ++n)
                d->findChild<QAbstractButton*>(QStringLiteral("ID_btn_guidnext%1").arg(n))->click();
            auto* skip = d->findChild<QAbstractButton*>(QStringLiteral("ID_btn_guidskip"));
            // Going on would use a null pointer, and returning without reject() would leave
            // showModal waiting.
            if (!skip) {
                ADD_FAILURE() << "no ID_btn_guidskip";
                d->reject();
                return;
            }
            skipShown = skip->isVisible();
            skip->click();
            if (d->isVisible()) d->reject();  // the loop must end either way
        }));
        EXPECT_TRUE(skipShown);
    }
}

// Over a shown window a dialog covers it with a dimmed picture of it and shows itself on
// a framed card in the middle: nothing under it is clipped and no desktop shadow is needed.
TEST(DialogLook, DialogsCoverTheirWindowAndSitOnACentredCard)
{
    QWidget parent;
    parent.resize(960, 600);
    parent.show();
    QRect dialogGeometry, cardGeometry;
    bool backdrop = false;
    CoopDlg coop;
    ASSERT_TRUE(coop.showModal(&parent, {}, [&](QDialog* d) {
        // The dialog is a window, so its geometry is in screen coordinates and is compared with
        // the parent's origin mapped to the screen. The card's geometry is relative to the widget
        // that holds it.
        dialogGeometry = d->geometry();
        if (QWidget* card = d->findChild<QWidget*>(QStringLiteral("ID_dialogCard"))) cardGeometry = card->geometry();
        auto* back = d->findChild<QLabel*>(QStringLiteral("ID_dialogBackdrop"));
        backdrop = back && !back->pixmap().isNull();
        d->accept();
    }));
    EXPECT_EQ(dialogGeometry.size(), parent.size());
    EXPECT_EQ(dialogGeometry.topLeft(), parent.mapToGlobal(QPoint(0, 0)));
    // QRect rounds the centre down: for 960 by 600 at the origin it is (479, 299), and the card
    // must match it exactly.
    EXPECT_EQ(cardGeometry.center(), QRect(QPoint(0, 0), parent.size()).center());
    EXPECT_TRUE(backdrop);
}

// The button must pass the link given to setContact to the handler, once, and leave the dialog
// open; accept() then ends the modal loop.
TEST(CoopTest, ShowsThePhoneAndOpensTheLinkAndStaysOpen)
{
    QWidget parent;
    parent.resize(960, 600);
    CoopDlg coop;
    coop.setContact(QStringLiteral("https://kefu.invalid/"), QStringLiteral("400-000-0000"), QPixmap());
    QStringList opened;
    QString phone;
    bool stillOpen = false;
    ASSERT_TRUE(coop.showModal(&parent, [&](const QString& l) { opened << l; }, [&](QDialog* d) {
        phone = d->findChild<QLabel*>(QStringLiteral("ID_sht_coopphone"))->text();
        d->findChild<QAbstractButton*>(QStringLiteral("ID_btn_coopconnect"))->click();
        stillOpen = d->isVisible();
        d->accept();
    }));
    EXPECT_EQ(phone, QStringLiteral("400-000-0000"));
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://kefu.invalid/")});
    EXPECT_TRUE(stillOpen);
}

TEST(CoopTest, BeforeTheConfigurationItShowsNothing)
{
    QWidget parent;
    CoopDlg coop;
    // Both variables start with the wrong answer, so a callback that never ran cannot pass.
    QString phone = QStringLiteral("x");
    bool hasPicture = true;
    ASSERT_TRUE(coop.showModal(&parent, {}, [&](QDialog* d) {
        phone = d->findChild<QLabel*>(QStringLiteral("ID_sht_coopphone"))->text();
        hasPicture = !d->findChild<QLabel*>(QStringLiteral("ID_shp_cooperatqr"))->pixmap().isNull();
        d->accept();
    }));
    EXPECT_TRUE(phone.isEmpty());
    EXPECT_FALSE(hasPicture);
}

TEST(TrayTest, MenuShowsHidesAndExitsWithoutAQuestion)
{
    QWidget window;
    window.show();
    int exits = 0;
    CTrayEx tray;
    tray.setTooltip(QStringLiteral("Norvela"));
    tray.attach(&window, [&] { ++exits; });
    EXPECT_EQ(tray.tooltip(), QStringLiteral("Norvela"));
    tray.OnWndMenuSelect(CTrayEx::kHide);
    // Hiding depends on the platform: with a tray the window disappears, without one it is
    // minimised, so it stays reachable.
    if (CTrayEx::available()) EXPECT_FALSE(window.isVisible());
    else EXPECT_TRUE(window.isMinimized());
    // A double click must undo either state, hidden or minimised.
    tray.OnWndTrayDoubleClick();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    // An id that is no menu entry must be ignored, and must not count as an exit.
    tray.OnWndMenuSelect(999);
    EXPECT_EQ(exits, 0);
    // Calls the handler given to attach() directly, with no dialog to answer first.
    tray.OnWndMenuSelect(CTrayEx::kExit);
    EXPECT_EQ(exits, 1);
    tray.detach();
    EXPECT_FALSE(tray.visible());
}

}  // namespace
}  // namespace norvela
