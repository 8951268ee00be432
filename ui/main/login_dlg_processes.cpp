// The program catalogue page (games, simulators, browsers), the chosen-program list
// and the proxied-process table with its context menu and the engine's events.
#include "ui/main/login_dlg.h"

#include "app/client_state.h"
#include "app/debug_log.h"
#include "platform/platform.h"
#include "ui/dialogs/tip.h"
#include "ui/kit/item_model.h"
#include "ui/kit/template_delegate.h"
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

namespace norvela {

void CLoginDlg::setupProcessElements()
{
    const QString appTemplate = QStringLiteral("tmp_lv_procSel.xml");
    const std::pair<const char*, std::unique_ptr<ui::ItemModel>*> catalogues[] = {
        {"ID_lv_ProcSel", &m_gameModel}, {"ID_lv_simulator", &m_simulatorModel}, {"ID_lv_browserlist", &m_browserModel}};
    for (const auto& [id, model] : catalogues) {
        *model = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name0"), QStringLiteral("name1")});
        auto* view = elementAs<QTreeView>(QString::fromLatin1(id));
        if (!view) continue;
        view->setModel(model->get());
        view->setItemDelegate(new ui::TemplateDelegate(appTemplate, view));  // owned by the view
        view->setHeaderHidden(true);
        ui::TemplateDelegate::showFirstColumnOnly(view);
        view->setMouseTracking(true);
        view->setExpandsOnDoubleClick(false);
        connect(view, &QAbstractItemView::clicked, this, [this](const QModelIndex& i) { OnListViewSelect(i); });
        connect(model->get(), &QAbstractItemModel::modelReset, view, &QTreeView::expandAll);
    }

    m_chosenModel = std::make_unique<ui::ItemModel>(
        QStringList{QStringLiteral("name2"), QStringLiteral("name3"), QStringLiteral("name4"), QStringLiteral("name5")});
    if (auto* view = elementAs<QAbstractItemView>(QStringLiteral("ID_ListView_addProc"))) {
        view->setModel(m_chosenModel.get());
        auto* delegate = new ui::TemplateDelegate(QStringLiteral("listview_addProce.xml"), view);  // owned by the view
        view->setItemDelegate(delegate);
        view->setMouseTracking(true);
        connect(delegate, &ui::TemplateDelegate::deleteClicked, this,
                [this](const QModelIndex& i) { OnBtn_BtnLV_ItemDelete(i); });
    }

    // The proxied-process table: five columns after its template.
    m_processModel = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name0"), QStringLiteral("name1"),
                                                                 QStringLiteral("name2"), QStringLiteral("name3"),
                                                                 QStringLiteral("name4")});
    if (auto* table = elementAs<QTreeView>(QStringLiteral("ID_List_Line"))) {
        table->setModel(m_processModel.get());
        ui::TemplateDelegate::applyColumns(table, QStringLiteral("list_line_template.xml"));
        table->setSelectionMode(QAbstractItemView::SingleSelection);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        connect(table->selectionModel(), &QItemSelectionModel::currentChanged, this,
                [this](const QModelIndex& cur) { OnListSelectChange_Line(cur); });
        // Mouse events of a view arrive at its viewport.
        m_binder.bind(table->viewport(), ui::UiEvent::RButtonUp,
                      [this](QWidget* s, QEvent* e) { return OnProcListRButtonUp(s, e); });
    }
    m_elements.setVisible(QStringLiteral("ID_List_Pid"), false);

    for (const char* id : {"ID_btn_GameMode", "ID_btn_simulatorMode", "ID_btn_browserMode", "ID_btn_GameMode1",
                           "ID_btn_simulatorMode1", "ID_btn_browserMode1"})
        bindElement(QString::fromLatin1(id), ui::UiEvent::CheckChanged, &CLoginDlg::OnBtnChkChangeMode);
    if (auto* edit = elementAs<QLineEdit>(QStringLiteral("ID_edt_procSearch")))
        connect(edit, &QLineEdit::textChanged, this, [this](const QString& t) { OnEdtChangeAppSearch(t); });
    bindElement(QStringLiteral("ID_btn_procSearch"), ui::UiEvent::Click, &CLoginDlg::OnBtnAppSearch);
    bindElement(QStringLiteral("ID_btn_addSubSelProc"), ui::UiEvent::Click, &CLoginDlg::OnBtnAddSubSel);
    bindElement(QStringLiteral("ID_btn_ProcSelBack"), ui::UiEvent::Click, &CLoginDlg::OnBtn_ProcSelHide);
    m_elements.setVisible(QStringLiteral("ID_ui_simulator"), false);
    m_elements.setVisible(QStringLiteral("ID_ui_browserlist"), false);
    m_elements.setVisible(QStringLiteral("ID_lv_ProcSel1"), false);
    m_elements.setVisible(QStringLiteral("ID_lv_Process"), false);
}

void CLoginDlg::OnListViewSelect(const QModelIndex&) {}

bool CLoginDlg::OnBtnChkChangeMode(QWidget*, QEvent*)
{
    return true;
}

void CLoginDlg::OnEdtChangeAppSearch(const QString&) {}

bool CLoginDlg::OnBtnAppSearch(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnAddSubSel(QWidget*, QEvent*)
{
    checkPageButton(QStringLiteral("@ID_appSetPage"));
    showPage(2);
    return true;
}

void CLoginDlg::OnBtn_BtnLV_ItemDelete(const QModelIndex&) {}

bool CLoginDlg::OnProcListRButtonUp(QWidget*, QEvent* event)
{
    auto* table = elementAs<QTreeView>(QStringLiteral("ID_List_Line"));
    if (!table || !event) return false;
    const QModelIndex at = table->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
    if (!at.isValid()) return false;
    m_menuPid = m_processModel->field(at.siblingAtColumn(0), QStringLiteral("name1")).toInt();
    QMenu menu(m_window.data());
    QAction* close = menu.addAction(QStringLiteral("关闭进程"));
    close->setData(205);
    if (QAction* chosen = menu.exec(QCursor::pos())) OnWndMenuSelect(chosen->data().toInt());
    return true;
}

void CLoginDlg::OnWndMenuSelect(int itemId)
{
    if (itemId != 205 || m_menuPid == 0) return;
    if (m_services.killProcessTree) m_services.killProcessTree(static_cast<std::uint32_t>(m_menuPid));
    else engineKillProcessTree(static_cast<std::uint32_t>(m_menuPid));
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
        OnBtn_MealPay(nullptr, nullptr);
}

void CLoginDlg::onEngineReady()
{
    m_timers.start(wm::kTimerProcessQuery, 4000);
    // The restart overlay completes and goes a moment later.
    m_timers.stop(wm::kTimerRestartProgress);
    m_progress = 100;
    if (auto* bar = elementAs<QProgressBar>(QStringLiteral("ID_prg_runpic"))) bar->setValue(100);
    if (auto* text = elementAs<QLabel>(QStringLiteral("ID_sht_runpictext"))) text->setText(QStringLiteral("100%"));
    if (m_window) m_window->repaint();
    QTimer::singleShot(100, this, [this] { m_elements.setVisible(QStringLiteral("ID_ui_runpicbk"), false); });
    for (const char* id : {"ID_ListView_addProc", "ID_lv_ProcSel", "ID_lv_simulator"})
        if (QWidget* w = element(QString::fromLatin1(id))) w->setEnabled(true);
}

int CLoginDlg::findProcessRow(std::uint32_t pid) const
{
    const QString key = QString::number(pid);
    const auto& rows = m_processModel->rows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].fields.value(1) == key) return static_cast<int>(i);
    return -1;
}

void CLoginDlg::onProcessAdded(const ProcessEntry& entry, bool child)
{
    writeDebugLog(std::string(child ? "add c ui " : "add p ui ") + entry.name);
    ui::ItemRow row;
    row.fields << QString::fromUtf8(entry.name.c_str()) << QString::number(entry.pid)
               << QString::fromUtf8(entry.ip.c_str()) << QString::fromUtf8(entry.city.c_str())
               << QString::fromUtf8(entry.carrier.c_str());
    m_processModel->addRow(std::move(row));
    m_elements.setVisible(QStringLiteral("ID_LineFullTip"), false);
}

void CLoginDlg::onProcessChanged(const ProcessEntry& entry)
{
    const int r = findProcessRow(entry.pid);
    if (r < 0) return;
    const QModelIndex at = m_processModel->index(r, 0);
    m_processModel->setField(at, QStringLiteral("name2"), QString::fromUtf8(entry.ip.c_str()));
    m_processModel->setField(at, QStringLiteral("name3"), QString::fromUtf8(entry.city.c_str()));
    m_processModel->setField(at, QStringLiteral("name4"), QString::fromUtf8(entry.carrier.c_str()));
}

void CLoginDlg::onProcessGone(const ProcessEntry& entry)
{
    const int r = findProcessRow(entry.pid);
    if (r >= 0) m_processModel->removeAt(m_processModel->index(r, 0));
    if (QWidget* w = element(QStringLiteral("ID_Ele_LineList"))) w->update();
    if (m_services.addUsageRecord)
        m_services.addUsageRecord(entry.name, entry.ip, entry.city, entry.carrier, entry.startTime, platform::unixTime());
}

void CLoginDlg::onUsageCount(int used, int)
{
    if (auto* l = elementAs<QLabel>(QStringLiteral("ID_sht_userDevCount")))
        l->setText(QStringLiteral("总数量:%1    已使用:%2  ").arg(m_purchasedDevices).arg(used));
    if (m_window) m_window->update();
}

void CLoginDlg::fetchProcessConfig() {}

}  // namespace norvela
