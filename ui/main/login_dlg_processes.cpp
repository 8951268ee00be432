// The program page's and the process table's handlers on the window, forwarded to the
// page's own object (ProgramPage, program_page.cpp), which owns their state; and the
// engine's reactions.
#include "ui/main/login_dlg.h"

#include "app/client_state.h"
#include "app/debug_log.h"
#include "app/message_bus.h"
#include "engine/app_catalogue.h"
#include "platform/platform.h"
#include "service/endpoints.h"
#include "service/http_transport.h"
#include "ui/dialogs/tip.h"
#include "ui/kit/item_model.h"
#include "ui/kit/template_delegate.h"
#include "ui/main/ansi_qstring.h"
#include "ui/main/engine_link.h"
#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QTreeView>

#include <map>

namespace norvela {

bool CLoginDlg::OnBtnChkChangeMode(QWidget* sender, QEvent*)
{
    m_programs->onModeButton(sender);
    return true;
}

void CLoginDlg::OnListViewSelect(const QModelIndex& index)
{
    m_programs->selectApp(index);
}

void CLoginDlg::OnEdtChangeAppSearch(const QString& text)
{
    m_programs->searchTextChanged(text);
}

bool CLoginDlg::OnBtnAppSearch(QWidget*, QEvent*)
{
    m_programs->search();
    return true;
}

bool CLoginDlg::OnBtnAddSubSel(QWidget*, QEvent*)
{
    checkPageButton(QStringLiteral("@ID_appSetPage"));
    showPage(2);
    return true;
}

void CLoginDlg::OnBtn_BtnLV_ItemDelete(const QModelIndex& index)
{
    m_programs->deleteChosen(index);
}

bool CLoginDlg::OnProcListRButtonUp(QWidget*, QEvent* event)
{
    return m_programs->processMenu(event);
}

void CLoginDlg::OnWndMenuSelect(int itemId)
{
    m_programs->menuSelect(itemId);
}

std::intptr_t CLoginDlg::OnDriverMessage(std::uintptr_t wParam, std::intptr_t lParam)
{
    // The channel re-wraps and owns the event's data and calls back through EngineWindow.
    engineDispatch(wParam, lParam);
    return 0;
}

void CLoginDlg::onProcessQueryTimer()
{
    engineQueryProcesses();
}

// ---------------------------------------------------------------------------------
// The engine's reactions

void CLoginDlg::showSystemMessage(std::string_view text, std::string_view caption)
{
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(caption.data(), qsizetype(caption.size())),
                    QString::fromUtf8(text.data(), qsizetype(text.size())), QMessageBox::Ok);
    box.exec();
}

void CLoginDlg::showTipMessage(std::string_view text)
{
    showTipMessage(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

void CLoginDlg::showRechargePrompt()
{
    if (CTip::instance().isOpen()) return;
    if (showTipChoice(QStringLiteral("充值套餐后可使用代理服务."), QStringLiteral("查看优惠套餐"),
                      QStringLiteral("取消")) == 1)
        openWebPage(u"pay");  // the pay address only; the drop-down menu is not involved
}

void CLoginDlg::onEngineReady()
{
    m_timers.start(wm::kTimerProcessQuery, 4000);
    // The restart overlay completes and goes a moment later.
    m_lines->completeRestartProgress();
    // Scheduled, not painted here: an engine repeating the message must not buy a full
    // window paint on this thread with each datagram. It paints before the overlay goes.
    if (m_window) m_window->update();
    QTimer::singleShot(100, this, [this] { m_elements.setVisible(QStringLiteral("ID_ui_runpicbk"), false); });
    for (const char* id : {"ID_ListView_addProc", "ID_lv_ProcSel", "ID_lv_simulator"}) {
        const QString name = QString::fromLatin1(id);
        if (m_elements.isHeldBack(name)) continue;  // made enabled
        if (QWidget* w = element(name)) w->setEnabled(true);
    }
}

void CLoginDlg::onProcessAdded(const ProcessEntry& entry, bool child)
{
    m_programs->processAdded(entry, child);
}

void CLoginDlg::onProcessChanged(const ProcessEntry& entry)
{
    m_programs->processChanged(entry);
}

void CLoginDlg::onProcessGone(const ProcessEntry& entry)
{
    m_programs->processGone(entry);
}

void CLoginDlg::onUsageCount(int used, int)
{
    // The label repaints itself when the count changes; nothing else needs painting.
    if (auto* l = elementAs<QLabel>(QStringLiteral("ID_sht_userDevCount")))
        l->setText(QStringLiteral("总数量:%1    已使用:%2  ").arg(ClientState::instance().purchasedCount).arg(used));
}


}  // namespace norvela
