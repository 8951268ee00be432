// Draws every state of the main window and each pop-up into PNG files, for looking at
// the skin without a desktop:  ui_shots <out folder>
#include "app/client_state.h"
#include "ui/dialogs/coop_dialog.h"
#include "ui/dialogs/guide_dialog.h"
#include "ui/dialogs/tip.h"
#include "ui/kit/item_model.h"
#include "ui/kit/layout_loader.h"
#include "ui/main/login_dlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QPainter>
#include <QTreeView>

using namespace norvela;

namespace {

// Set once at the start of main, before the first picture; shot and the pop-up callbacks build
// their file paths from it.
QString g_out;

// Pending events run first, so that layout and show or hide changes made just before the call have
// taken effect when the widget is grabbed.
void shot(QWidget* w, const QString& name)
{
    QApplication::processEvents();
    w->grab().save(QDir(g_out).filePath(name + ".png"));
}

// Fills the labels and list models of an already created window with fixed sample data, so the
// home and list pages have content without a service behind them.
void fillDemo(CLoginDlg& dlg)
{
    // An id that is missing, or that belongs to something other than a QLabel, is skipped without
    // an error.
    auto text = [&](const char* id, const QString& t) {
        if (auto* l = dlg.elementAs<QLabel>(QString::fromLatin1(id))) l->setText(t);
    };
    text("ID_UserNameText", QStringLiteral("player2026"));
    text("ID_Viptext", QStringLiteral("黄金会员"));
    text("ID_Text_LastTime", QStringLiteral("到期：2027-03-01 12:00"));
    text("ID_sht_userDevCount", QStringLiteral("设备：1 / 3 台"));
    text("ID_EleTextIP", QStringLiteral("113.58.21.***"));
    text("ID_TextAllServer", QStringLiteral("广东 · 广州 · 电信 08"));
    text("ID_LineFullTip", QStringLiteral("当前线路负载正常"));
    dlg.elements().setVisible(QStringLiteral("ID_loginbtn2"), false);
    dlg.elements().setVisible(QStringLiteral("ID_loginbtn1"), false);
    // The inner loop appends these strings in order, so their position here decides which field of
    // the row each one becomes.
    const char* procs[][5] = {{"LeagueClient.exe", "10432", "113.58.21.77", "广东广州", "电信"},
                              {"Wow.exe", "8816", "113.58.21.77", "广东广州", "电信"},
                              {"dnf.exe", "12044", "183.6.40.12", "广东深圳", "联通"},
                              {"MuMuPlayer.exe", "4420", "183.6.40.12", "广东深圳", "联通"}};
    for (auto& p : procs) {
        ui::ItemRow r;
        for (const char* f : p) r.fields << QString::fromUtf8(f);
        dlg.m_processModel->addRow(r);
    }
    for (const char* n : {"英雄联盟", "魔兽世界", "地下城与勇士"}) {
        ui::ItemRow r;
        r.fields << QString::fromUtf8(n);
        dlg.m_chosenModel->addRow(r);
    }
    dlg.elements().setVisible(QStringLiteral("ID_AddUI"), false);
    // The first string names the group and the other four become its children, which is why the
    // child loop below starts at 1.
    const char* groups[][5] = {{"热门游戏", "英雄联盟", "魔兽世界", "地下城与勇士", "穿越火线"},
                               {"网络游戏", "梦幻西游", "剑网3", "天涯明月刀", "逆水寒"}};
    std::vector<ui::ItemRow> rows;
    for (int gi = 0; gi < 2; ++gi) {
        auto& g = groups[gi];
        ui::ItemRow grp;
        grp.fields << QString::fromUtf8(g[0]);
        for (int i = 1; i < 5; ++i) {
            ui::ItemRow r;
            r.fields << QString::fromUtf8(g[i]);
            // Ticks only children 1 and 2 of the first group, 英雄联盟 and 魔兽世界; the second group
            // stays unticked.
            r.checked = i < 3 && gi == 0;
            grp.children.push_back(r);
        }
        // The push copies grp, so its children have to be complete by now.
        rows.push_back(grp);
    }
    dlg.m_gameModel->setRows(rows);
    // The last argument is how many leading rows are ticked: with 3, the city list ticks 全部, 广州
    // and 深圳 and leaves the other two clear.
    auto area = [](ui::ItemModel& m, std::initializer_list<const char*> names, int checked) {
        std::vector<ui::ItemRow> rs;
        int i = 0;
        for (const char* n : names) {
            ui::ItemRow r;
            r.fields << QString::fromUtf8(n);
            r.checked = i++ < checked;
            rs.push_back(r);
        }
        m.setRows(rs);
    };
    area(*dlg.m_provinceModel, {"全部", "广东", "浙江", "江苏", "四川", "湖北", "山东", "福建"}, 2);
    area(*dlg.m_cityModel, {"全部", "广州", "深圳", "佛山", "东莞"}, 3);
    area(*dlg.m_lineModel, {"广州电信 01", "广州电信 02", "深圳联通 05", "佛山移动 03"}, 2);
    for (const char* t : {"系统维护通知", "会员活动上线"}) {
        ui::ItemRow g;
        g.fields << QString::fromUtf8(t) << QStringLiteral("2026-12-14 10:00") << QStringLiteral("内容");
        g.marked = true;
        ui::ItemRow c;
        // Two empty fields come first so that the body text lands in the child's third field, the
        // position the body has in the parent row too.
        c.fields << QString() << QString() << QStringLiteral("本周四凌晨 2:00-4:00 进行线路维护，期间部分线路可能短暂不可用。");
        g.children.push_back(c);
        dlg.m_msgModel->addRow(g);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The argument is decoded with the local 8-bit encoding; without one, the pictures go to
    // "shots" under the current working folder.
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("shots");
    QDir().mkpath(g_out);
    // Put in place before the dialog is constructed, so that anything it reads from the shared
    // state while being built sees these values.
    ClientState::instance().firstTime = 1;
    ClientState::instance().userName = "player2026";
    CLoginDlg dlg;
    // The window without the start-up loader, whose sign-in would talk to a service.
    if (!dlg.createWindow()) return 1;
    dlg.showSignInOverlay();
    QWidget* w = dlg.window();
    shot(w, "01_signin");
    if (auto* reg = dlg.elementAs<QAbstractButton>(QStringLiteral("ID_btn_movereg"))) reg->click();
    // The four parts are switched by hand after the click, so the picture shows the register side
    // whatever the click itself has changed; the block after the shot switches them back.
    dlg.elements().setVisible(QStringLiteral("ID_mainlogin"), false);
    dlg.elements().setVisible(QStringLiteral("ID_mainreg"), true);
    dlg.elements().setVisible(QStringLiteral("ID_loginmove"), false);
    dlg.elements().setVisible(QStringLiteral("ID_regmove"), true);
    shot(w, "02_register");
    dlg.elements().setVisible(QStringLiteral("ID_mainlogin"), true);
    dlg.elements().setVisible(QStringLiteral("ID_mainreg"), false);
    dlg.elements().setVisible(QStringLiteral("ID_loginmove"), true);
    dlg.elements().setVisible(QStringLiteral("ID_regmove"), false);
    dlg.setSignedInView(false, true);
    shot(w, "03_home_empty");
    fillDemo(dlg);
    shot(w, "04_home");
    // The file number is the page plus 3, padded to two digits, to continue after 04_home: page 2
    // gives 05_page2 and page 6 gives 09_page6.
    for (int page = 2; page <= 6; ++page) {
        dlg.showPage(page);
        shot(w, QStringLiteral("%1_page%2").arg(page + 3, 2, 10, QLatin1Char('0')).arg(page));
    }
    dlg.showPage(1);
    dlg.restartEngineWithProgress();
    // Overwrites whatever progress the call above has set, with the bar and its label kept at the
    // same value.
    if (auto* bar = dlg.elementAs<QProgressBar>(QStringLiteral("ID_prg_runpic"))) bar->setValue(62);
    if (auto* t = dlg.elementAs<QLabel>(QStringLiteral("ID_sht_runpictext"))) t->setText(QStringLiteral("62%"));
    shot(w, "10_progress");
    // Stopped before the overlay is hidden, so that this timer cannot fire while later shots
    // process events.
    dlg.timers().stop(1105);
    dlg.elements().setVisible(QStringLiteral("ID_ui_runpicbk"), false);
    dlg.OnBtn_PopupMenu(nullptr, nullptr);
    dlg.ShowShopTip(nullptr, nullptr);
    shot(w, "11_menu");
    dlg.CloseShopTip(nullptr, nullptr);
    dlg.OnBtn_PopupMenu(nullptr, nullptr);
    dlg.OnBtnKefuList(nullptr, nullptr);
    shot(w, "12_kefu");
    dlg.OnKefuListLeave(nullptr, nullptr);

    // Has to be scheduled before showTipChoice, which holds up main while the tip is open: the
    // callback runs inside the tip's own event loop, draws the picture and closes the tip so that
    // main can go on.
    QTimer::singleShot(300, [&] {
        if (QDialog* d = CTip::instance().openWindow()) {
            QPixmap pm = w->grab();
            QPainter p(&pm);
            // Grabbing the window does not include the tip, a separate window, so it is painted on
            // at its offset: a window at (100, 80) and a tip at (400, 300) put it at (300, 220).
            p.drawPixmap(d->pos() - w->pos(), d->grab());
            // The painter must let go of the pixmap before it is saved.
            p.end();
            pm.save(QDir(g_out).filePath("13_tip.png"));
            d->done(2);
        }
    });
    dlg.showTipChoice(QStringLiteral("是否确定退出程序？"), QStringLiteral("确定"), QStringLiteral("取消"));

    DlgGuid guide;
    // The callback works on the open dialog and must end by closing it, as nobody is there to do
    // so. Both next buttons are clicked in turn between the two pictures, which takes the guide
    // from its first step to its third.
    guide.showModal(w, [](QDialog* d) {
        d->grab().save(QDir(g_out).filePath("14_guide1.png"));
        if (auto* b = d->findChild<QAbstractButton*>(QStringLiteral("ID_btn_guidnext1"))) b->click();
        if (auto* b = d->findChild<QAbstractButton*>(QStringLiteral("ID_btn_guidnext2"))) b->click();
        // Lets the changes made by the two clicks settle before the second grab, since this path
        // does not go through shot.
        QApplication::processEvents();
        d->grab().save(QDir(g_out).filePath("15_guide3.png"));
        d->accept();
    });
    CoopDlg coop;
    // Placeholder contact details and a null pixmap, so the dialog is drawn without any picture
    // being supplied.
    coop.setContact(QStringLiteral("https://example.invalid/kefu"), QStringLiteral("400-800-1234"), QPixmap());
    coop.showModal(w, {}, [](QDialog* d) {
        d->grab().save(QDir(g_out).filePath("16_coop.png"));
        d->accept();
    });
    return 0;
}
