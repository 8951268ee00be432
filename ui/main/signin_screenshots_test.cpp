// Pictures of the signed-in window, the pay page, the message page and the feedback
// dialog, for a person to look at. Runs only when NORVELA_SHOTS_DIR names a folder
// (under Xvfb: QT_QPA_PLATFORM=xcb xvfb-run bin/ui_feature_tests --gtest_filter='Screenshots*').
#include "app/client_state.h"
#include "service/endpoints.h"
#include "ui/dialogs/suggest_dlg.h"
#include "ui/kit/item_model.h"
#include "ui/main/feature_test_support.h"
#include "ui/main/pay_web_view.h"

#include <QAbstractButton>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTreeView>
#include <QWindow>

#include <gtest/gtest.h>

namespace norvela::testing {
namespace {

QPixmap capture(QWidget* w)
{
    // The screen's pixels show the web view as drawn; a widget grab may not.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        if (QScreen* s = w->screen()) {
            const QPoint origin = w->mapToGlobal(QPoint(0, 0));
            return s->grabWindow(0, origin.x(), origin.y(), w->width(), w->height());
        }
    }
    return w->grab();
}

void settle(CLoginDlg& dlg, int ms)
{
    waitUntil([] { return false; }, ms);
    // No engine runs here: the restart overlay would stay over every page.
    dlg.timers().stop(1105);
    dlg.elements().setVisible(QStringLiteral("ID_ui_runpicbk"), false);
    QCoreApplication::processEvents();
}

TEST(Screenshots, SignedInPayMessagesFeedback)
{
    const QString dir = qEnvironmentVariable("NORVELA_SHOTS_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "NORVELA_SHOTS_DIR not set";
    DevServiceProcess service;
    WindowUnderTest w(service, true);
    TipAnswerer tips(2);
    QWidget* window = w->window();
    window->move(0, 0);
    window->raise();
    window->activateWindow();
    settle(w.dlg(), 500);
    EXPECT_TRUE(capture(window).save(dir + QStringLiteral("/signin_overlay.png")));
    click(w.dlg(), "ID_btn_movereg");
    setEditText(w.dlg(), "ID_PhoneNum", QStringLiteral("13912345678"));
    settle(w.dlg(), 500);
    EXPECT_TRUE(capture(window).save(dir + QStringLiteral("/signin_register.png")));
    click(w.dlg(), "ID_btn_movelogin");
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    norvela::startHeartbeat();
    settle(w.dlg(), 1500);
    EXPECT_TRUE(capture(window).save(dir + QStringLiteral("/signin_signed_in.png")));

    w->checkPageButton(QStringLiteral("@ID_btn_payweb"));
    w->showPage(4);
    ASSERT_TRUE(waitUntil([&] { return w->m_payView && w->m_payView->loadFinished(); }, 30000));
    settle(w.dlg(), 2500);
    EXPECT_TRUE(capture(window).save(dir + QStringLiteral("/pay_page.png")));

    w->checkPageButton(QStringLiteral("@ID_btn_msgpage"));
    w->showPage(6);
    if (auto* view = w->elementAs<QTreeView>(QStringLiteral("@ID_lst_msginfo")))
        view->expand(w->m_msgModel->index(1, 0));
    settle(w.dlg(), 800);
    EXPECT_TRUE(capture(window).save(dir + QStringLiteral("/messages_page.png")));

    SuggestDlg dlg;
    dlg.setCategories(w->m_feedbackCategories);
    dlg.setSender([](const SuggestDlg::Params&) {});
    dlg.showModal(window, [&](QDialog* d) {
        if (auto* name = d->findChild<QLineEdit*>(QStringLiteral("@ID_edt_sgstgamename")))
            name->setText(QStringLiteral("原神"));
        settle(w.dlg(), 600);
        EXPECT_TRUE(capture(window).save(dir + QStringLiteral("/feedback_game.png")));
        if (auto* other = d->findChild<QAbstractButton*>(QStringLiteral("@ID_rad_sugstother"))) other->click();
        if (auto* text = d->findChild<QPlainTextEdit*>(QStringLiteral("@ID_edt_sugstcontent")))
            text->setPlainText(QStringLiteral("希望增加更多四川的静态线路。"));
        settle(w.dlg(), 600);
        EXPECT_TRUE(capture(window).save(dir + QStringLiteral("/feedback_other.png")));
        d->reject();
    });
}

}  // namespace
}  // namespace norvela::testing
