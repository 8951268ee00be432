// Pictures of every page and dialog of the window as it runs against the development
// service, for a person to look at and for the README. Nothing is filled in by hand:
// the window is driven through its own buttons and handlers. Runs only when
// NORVELA_SHOTS_DIR names a folder (under Xvfb:
// QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" bin/ui_feature_tests --gtest_filter='Screenshots*').
#include "app/client_state.h"
#include "service/endpoints.h"
#include "ui/dialogs/guide_dialog.h"
#include "ui/dialogs/tip.h"
#include "ui/kit/item_model.h"
#include "ui/main/engine_link.h"
#include "ui/tests/support/feature_test_support.h"
#include "ui/main/pay_process_view.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QEnterEvent>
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
    // The screen's pixels show the web view and any window over this one as drawn; a
    // widget grab shows neither.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        if (QScreen* s = w->screen()) {
            const QPoint origin = w->mapToGlobal(QPoint(0, 0));
            return s->grabWindow(0, origin.x(), origin.y(), w->width(), w->height());
        }
    }
    return w->grab();
}

void pause(int ms)
{
    waitUntil([] { return false; }, ms);
}

// No engine runs here, so the restart overlay that follows a sign-in would never finish:
// it goes once its own picture has been taken.
void dropRestartOverlay(CLoginDlg& dlg)
{
    dlg.timers().stop(1105);
    dlg.elements().setVisible(QStringLiteral("ID_ui_runpicbk"), false);
    QCoreApplication::processEvents();
}

class Shots {
public:
    Shots(QString dir, QWidget* window) : m_dir(std::move(dir)), m_window(window) {}
    void take(const char* name, int settleMs = 400)
    {
        pause(settleMs);
        EXPECT_TRUE(capture(m_window).save(m_dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png")))
            << name;
    }
    // Runs open() (which opens a modal window and returns when it closes), takes the
    // picture while the modal window is up, and then lets close() end it.
    void takeModal(const char* name, const std::function<void()>& open, const std::function<void(QWidget*)>& close,
                   const std::function<void(QWidget*)>& prepare = {})
    {
        QTimer poll;
        bool done = false;
        poll.setInterval(50);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || done || !modal->isVisible()) return;
            done = true;
            poll.stop();
            if (prepare) prepare(modal);
            take(name, 600);
            close(modal);
        });
        poll.start();
        open();
        EXPECT_TRUE(done) << name;
    }

private:
    QString m_dir;
    QWidget* m_window;
};

void hover(QWidget* w)
{
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(w, &enter);
}

TEST(Screenshots, EveryPageAndDialogAgainstTheDevelopmentService)
{
    const QString dir = qEnvironmentVariable("NORVELA_SHOTS_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "NORVELA_SHOTS_DIR not set";
    DevServiceProcess service;
    // The line lists come from the service as in the program (the window's default).
    WindowUnderTest w(service, true);
    QWidget* window = w->window();
    window->move(0, 0);
    window->raise();
    window->activateWindow();
    Shots shots(dir, window);

    // First start: nothing stored, the sign-in overlay waits for the user.
    shots.take("signin_overlay", 800);
    click(w.dlg(), "ID_btn_movereg");
    setEditText(w.dlg(), "ID_PhoneNum", QStringLiteral("13912345678"));
    shots.take("signin_register");
    click(w.dlg(), "ID_btn_movelogin");
    setEditText(w.dlg(), "ID_EditName", QStringLiteral("demo_vip"));
    setEditText(w.dlg(), "ID_EditCode", QStringLiteral("wrong-password"));
    click(w.dlg(), "ID_Btn_LoginClick");
    ASSERT_TRUE(waitUntil([] { return ClientState::instance().signInState == "unclick"; }, 8000));
    shots.take("signin_refused");

    {
        TipAnswerer tips(2);  // demo_vip gets no reminder; anything else is answered
        ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    }
    norvela::startHeartbeat();
    ASSERT_TRUE(waitUntil([&] { return !labelText(w.dlg(), "ID_sht_userDevCount").isEmpty(); }, 8000));
    shots.take("progress", 300);
    dropRestartOverlay(w.dlg());
    shots.take("signin_signed_in", 800);

    click(w.dlg(), "ID_Btn_PopupMenu");
    if (QWidget* shop = w->element(QStringLiteral("ID_Shop"))) hover(shop);
    shots.take("menu");
    if (QWidget* shop = w->element(QStringLiteral("ID_Shop"))) {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(shop, &leave);
    }
    click(w.dlg(), "ID_Btn_PopupMenu");

    click(w.dlg(), "ID_btn_keful");
    shots.take("kefu");
    w->OnKefuListLeave(nullptr, nullptr);

    // Each page with the first choice a user makes on it (the game list, the game lines).
    const struct {
        const char* button;
        const char* choice;
        const char* name;
    } pages[] = {{"@ID_appSetPage", "ID_btn_GameMode", "programs"},
                 {"@ID_btn_areaSetPage", "ID_rad_linegame", "lines"},
                 {"@ID_btn_optionpage", nullptr, "options"}};
    for (const auto& p : pages) {
        click(w.dlg(), p.button);
        if (p.choice) click(w.dlg(), p.choice);
        dropRestartOverlay(w.dlg());
        shots.take(p.name, 600);
    }

    click(w.dlg(), "@ID_btn_payweb");
    ASSERT_TRUE(waitUntil([&] { return w->payPage().view() && w->payPage().view()->loadFinished(); }, 30000));
    // The helper's window is held inside the page (on a display that can hold it).
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        EXPECT_TRUE(dynamic_cast<PayProcessView*>(w->payPage().view())->embedded());
    }
    shots.take("pay_page", 2500);

    click(w.dlg(), "@ID_btn_msgpage");
    if (auto* view = w->elementAs<QTreeView>(QStringLiteral("@ID_lst_msginfo")))
        view->expand(w->noticeBoard().messages().index(1, 0));
    shots.take("messages_page", 800);
    click(w.dlg(), "ID_Btn_ProcSel");

    // The questions and dialogs, each opened the way the user opens it.
    shots.takeModal(
        "tip", [&] { w->OnBtnCloseMainWindow(nullptr, nullptr); },
        [](QWidget*) {
            if (QDialog* tip = CTip::instance().openWindow())
                tip->findChild<QAbstractButton*>(QStringLiteral("ID_BtnTipCancel"))->click();
        });
    ASSERT_TRUE(w->windowAlive());

    shots.takeModal(
        "guide",
        [&] {
            DlgGuid guide;
            guide.showModal(window);
        },
        [](QWidget* d) { qobject_cast<QDialog*>(d)->accept(); });

    auto kefuRow = [&](int row) {
        auto* view = w->elementAs<QAbstractItemView>(QStringLiteral("ID_lst_kefu"));
        ASSERT_NE(view, nullptr);
        click(w.dlg(), "ID_btn_keful");
        w->OnListKefuSelect(view->model()->index(row, 0));
    };
    shots.takeModal("coop", [&] { kefuRow(1); }, [](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); });
    shots.takeModal(
        "feedback_game", [&] { kefuRow(0); }, [](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); },
        [](QWidget* d) {
            if (auto* name = d->findChild<QLineEdit*>(QStringLiteral("@ID_edt_sgstgamename")))
                name->setText(QStringLiteral("原神"));
        });
    shots.takeModal(
        "feedback_other", [&] { kefuRow(0); }, [](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); },
        [](QWidget* d) {
            if (auto* other = d->findChild<QAbstractButton*>(QStringLiteral("@ID_rad_sugstother"))) other->click();
            if (auto* text = d->findChild<QPlainTextEdit*>(QStringLiteral("@ID_edt_sugstcontent")))
                text->setPlainText(QStringLiteral("希望增加更多四川的静态线路。"));
        });
}

}  // namespace
}  // namespace norvela::testing
