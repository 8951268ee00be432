// The program catalogue page (games, simulators, browsers), the chosen-program list
// and the proxied-process table with its context menu and the engine's events.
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

void CLoginDlg::setupProcessElements()
{
    for (auto* model : {&m_gameModel, &m_simulatorModel, &m_browserModel})
        *model = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name0"), QStringLiteral("name1")});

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

    // The proxied-process table: six columns after its template (name5: the line's NAT type).
    m_processModel = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name0"), QStringLiteral("name1"),
                                                                 QStringLiteral("name2"), QStringLiteral("name3"),
                                                                 QStringLiteral("name4"), QStringLiteral("name5")});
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

    for (const char* id : {"ID_btn_GameMode1", "ID_btn_simulatorMode1", "ID_btn_browserMode1"})
        bindElement(QString::fromLatin1(id), ui::UiEvent::CheckChanged, &CLoginDlg::OnBtnChkChangeMode);
    bindElement(QStringLiteral("ID_btn_addSubSelProc"), ui::UiEvent::Click, &CLoginDlg::OnBtnAddSubSel);
    showRunModeButtons(ClientState::instance().runMode);
    updateAddHint();
}

void CLoginDlg::setupProgramPage()
{
    const QString appTemplate = QStringLiteral("tmp_lv_procSel.xml");
    const std::pair<const char*, ui::ItemModel*> catalogues[] = {
        {"ID_lv_ProcSel", m_gameModel.get()}, {"ID_lv_simulator", m_simulatorModel.get()},
        {"ID_lv_browserlist", m_browserModel.get()}};
    for (const auto& [id, model] : catalogues) {
        auto* view = elementAs<QTreeView>(QString::fromLatin1(id));
        if (!view) continue;
        view->setModel(model);
        view->setItemDelegate(new ui::TemplateDelegate(appTemplate, view));  // owned by the view
        view->setHeaderHidden(true);
        ui::TemplateDelegate::showFirstColumnOnly(view);
        view->setMouseTracking(true);
        view->setExpandsOnDoubleClick(false);
        connect(view, &QAbstractItemView::clicked, this, [this](const QModelIndex& i) { OnListViewSelect(i); });
        connect(model, &QAbstractItemModel::modelReset, view, &QTreeView::expandAll);
        view->expandAll();  // the catalogue may have come before the page
    }
    for (const char* id : {"ID_btn_GameMode", "ID_btn_simulatorMode", "ID_btn_browserMode"})
        bindElement(QString::fromLatin1(id), ui::UiEvent::CheckChanged, &CLoginDlg::OnBtnChkChangeMode);
    if (auto* edit = elementAs<QLineEdit>(QStringLiteral("ID_edt_procSearch")))
        connect(edit, &QLineEdit::textChanged, this, [this](const QString& t) { OnEdtChangeAppSearch(t); });
    bindElement(QStringLiteral("ID_btn_procSearch"), ui::UiEvent::Click, &CLoginDlg::OnBtnAppSearch);
    bindElement(QStringLiteral("ID_btn_ProcSelBack"), ui::UiEvent::Click, &CLoginDlg::OnBtn_ProcSelHide);
    for (const char* id : {"ID_lv_ProcSel1", "ID_lv_Process", "ID_ui_ProcSelTip"})
        m_elements.setVisible(QString::fromLatin1(id), false);
    showRunModeButtons(ClientState::instance().runMode);
    showRunModePanel(m_appPanelMode);
}

// ---------------------------------------------------------------------------------
// The program catalogue

namespace {

struct ModeElements {
    int mode;
    const char* list;
    const char* panel;
    const char* button;
    const char* twin;
};

constexpr ModeElements kModes[] = {
    {Games, "ID_lv_ProcSel", "ID_ui_gamelist", "ID_btn_GameMode", "ID_btn_GameMode1"},
    {Simulators, "ID_lv_simulator", "ID_ui_simulator", "ID_btn_simulatorMode", "ID_btn_simulatorMode1"},
    {Browsers, "ID_lv_browserlist", "ID_ui_browserlist", "ID_btn_browserMode", "ID_btn_browserMode1"},
};

// The mode a stored value stands for: 1 games, 2 simulators, anything else browsers.
int modeInForce(int runMode)
{
    return runMode == Games || runMode == Simulators ? runMode : Browsers;
}

const ModeElements& modeElements(int runMode)
{
    return kModes[modeInForce(runMode) - 1];
}

}  // namespace

ui::ItemModel* CLoginDlg::appModelOf(int kind) const
{
    switch (kind) {
    case Games:
        return m_gameModel.get();
    case Simulators:
        return m_simulatorModel.get();
    case Browsers:
        return m_browserModel.get();
    default:
        return nullptr;
    }
}

void CLoginDlg::showRunModeButtons(int runMode)
{
    const ModeElements& inForce = modeElements(runMode);
    for (const ModeElements& m : kModes) {
        for (const char* id : {m.button, m.twin}) {
            if (m_elements.isHeldBack(QString::fromLatin1(id))) continue;  // set from the mode when made
            if (auto* b = elementAs<QAbstractButton>(QString::fromLatin1(id))) {
                const QSignalBlocker block(b);
                b->setChecked(&m == &inForce);
            }
        }
    }
}

void CLoginDlg::showRunModePanel(int runMode)
{
    if (!pageMade(QStringLiteral("ID_ui_procSel"))) return;  // shown from m_appPanelMode when made
    const ModeElements& inForce = modeElements(runMode);
    for (const ModeElements& m : kModes) m_elements.setVisible(QString::fromLatin1(m.panel), &m == &inForce);
}

void CLoginDlg::updateAddHint()
{
    const bool empty = !m_chosenModel || m_chosenModel->topCount() == 0;
    m_elements.setVisible(QStringLiteral("ID_AddUI"), empty);
    m_elements.setVisible(QStringLiteral("ID_AddUI2"), !empty);
}

void CLoginDlg::buildAppList(int kind)
{
    ui::ItemModel* model = appModelOf(kind);
    if (!model) return;
    const auto& st = ClientState::instance();
    // Groups in byte order of their names; within a group the catalogue's (name) order.
    std::map<std::string, std::vector<const AppEntry*>> groups;
    for (const auto& [name, entry] : st.appCatalogue) {
        if (entry.kind == kind && entry.visible) groups[entry.group].push_back(&entry);
    }
    std::vector<ui::ItemRow> rows;
    rows.reserve(groups.size());
    for (const auto& [group, entries] : groups) {
        ui::ItemRow header;
        header.fields << fromAnsi(group) << QString();
        header.children.reserve(entries.size());
        for (const AppEntry* e : entries) {
            ui::ItemRow item;
            item.fields << fromAnsi(e->name) << QString();
            item.checked = st.chosenApps.count(e->name) != 0;
            item.data = item.checked ? 1 : 0;
            header.children.push_back(std::move(item));
        }
        rows.push_back(std::move(header));
    }
    model->setRows(std::move(rows));
    if (m_window) m_window->update();
}

void CLoginDlg::applyRunMode(int mode)
{
    auto& st = ClientState::instance();
    st.runMode = mode;
    showRunModeButtons(mode);
    std::vector<ui::ItemRow> rows;
    for (const auto& [name, entry] : st.chosenApps) {
        if (entry.kind != mode) continue;
        ui::ItemRow row;
        row.fields << fromAnsi(name) << QString() << QString() << QString();
        rows.push_back(std::move(row));
    }
    m_chosenModel->setRows(std::move(rows));
    updateAddHint();
    m_appPanelMode = mode;
    showRunModePanel(mode);
    if (m_window) m_window->update();
}

AppCatalogueReply CLoginDlg::fetchAppCatalogueReply() const
{
    const std::function<std::string()> fetch =
        m_services.fetchAppCatalogue ? m_services.fetchAppCatalogue : [] { return requestProgramCatalogue(); };
    std::string reply;
    for (int attempt = 0; attempt < 3 && reply.empty() && !transfersStopped(); ++attempt) reply = fetch();
    return readAppCatalogueReply(reply);
}

void CLoginDlg::applyAppCatalogue(AppCatalogueReply reply)
{
    // "ret" not 0: nothing is built and no mode applied for this run.
    if (!loadAppCatalogue(std::move(reply))) return;
    for (int kind : {Games, Simulators, Browsers}) buildAppList(kind);
    applyRunMode(ClientState::instance().runMode);
}

void CLoginDlg::OnListViewSelect(const QModelIndex& index)
{
    if (!index.isValid() || !index.parent().isValid()) return;  // a group header has no button
    ui::ItemModel* model = appModelOf(modeInForce(ClientState::instance().runMode));
    if (!model || index.model() != model) return;
    const QModelIndex at = index.siblingAtColumn(0);
    const QString name = cutToBuffer(model->field(at, QStringLiteral("name0")), 200);
    if (at.data(ui::ItemModel::RowDataRole).toInt() == 1) {
        model->setChecked(at, false);
        removeChosenApp(toAnsi(name));
        model->setData(at, 0, ui::ItemModel::RowDataRole);
    } else {
        model->setChecked(at, true);
        addChosenApp(toAnsi(name));
        model->setData(at, 1, ui::ItemModel::RowDataRole);
    }
    if (auto* view = elementAs<QAbstractItemView>(QString::fromLatin1(modeElements(ClientState::instance().runMode).list)))
        if (view->selectionModel()) view->selectionModel()->clearSelection();
}

void CLoginDlg::addChosenApp(const std::string& name)
{
    // The channel is told the executable names, then the counted names, at once.
    if (!engineAddChosenApp(name)) return;
    ui::ItemRow row;
    row.fields << fromAnsi(name) << QString() << QString() << QString();
    m_chosenModel->addRow(std::move(row));
    updateAddHint();
}

void CLoginDlg::removeChosenApp(const std::string& name)
{
    const QString shown = fromAnsi(name);
    for (int r = m_chosenModel->topCount() - 1; r >= 0; --r) {
        const QModelIndex at = m_chosenModel->index(r, 0);
        if (m_chosenModel->field(at, QStringLiteral("name2")) == shown) m_chosenModel->removeAt(at);
    }
    updateAddHint();
    engineRemoveChosenApp(name);  // executable names only; counted names stay registered
}

void CLoginDlg::searchApps(int kind, const QString& text)
{
    // Byte for byte in the ANSI code page, upper and lower case apart.
    const std::string needle = toAnsi(text);
    for (auto& [name, entry] : ClientState::instance().appCatalogue) {
        if (entry.kind == kind) entry.visible = name.find(needle) != std::string::npos;
    }
    buildAppList(kind);
}

void CLoginDlg::resetAppSearch(int kind)
{
    for (auto& [name, entry] : ClientState::instance().appCatalogue) {
        if (entry.kind == kind) entry.visible = true;
    }
    buildAppList(kind);
}

bool CLoginDlg::OnBtnChkChangeMode(QWidget* sender, QEvent*)
{
    auto* button = qobject_cast<QAbstractButton*>(sender);
    if (!button) return true;
    int mode = 0;
    for (const ModeElements& m : kModes) {
        if (button->objectName() == QLatin1String(m.button) || button->objectName() == QLatin1String(m.twin))
            mode = m.mode;
    }
    auto& st = ClientState::instance();
    const int current = modeInForce(st.runMode);
    if (!mode || !button->isChecked() || mode == current) {
        // The chips of the mode in force stay checked whatever was clicked.
        showRunModeButtons(st.runMode);
        return true;
    }
    if (st.signedIn != 1) {
        showRunModeButtons(st.runMode);
        showSignInOverlay();
        return true;
    }
    if (auto* edit = elementAs<QLineEdit>(QStringLiteral("ID_edt_procSearch")); edit && !edit->text().isEmpty()) {
        const QSignalBlocker block(edit);
        edit->clear();
        resetAppSearch(current);
    }
    applyRunMode(mode);
    // The restart stops the engine first, on its own thread.
    m_lines->restartEngineWithProgress();
    return true;
}

void CLoginDlg::OnEdtChangeAppSearch(const QString& text)
{
    if (text.isEmpty()) resetAppSearch(modeInForce(ClientState::instance().runMode));
}

bool CLoginDlg::OnBtnAppSearch(QWidget*, QEvent*)
{
    auto* edit = elementAs<QLineEdit>(QStringLiteral("ID_edt_procSearch"));
    const QString text = edit ? cutToBuffer(edit->text(), 100) : QString();
    if (!text.isEmpty()) searchApps(modeInForce(ClientState::instance().runMode), text);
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
    if (!index.isValid()) return;
    const QModelIndex at = index.siblingAtColumn(0);
    const QString shown = cutToBuffer(m_chosenModel->field(at, QStringLiteral("name2")), 128);
    const std::string name = toAnsi(shown);
    auto& st = ClientState::instance();
    if (const auto it = st.chosenApps.find(name); it != st.chosenApps.end()) {
        engineRemoveExeNames(it->second.exeNames);
        st.chosenApps.erase(it);
        markSelectionChanged();
    }
    // The catalogue list shown loses the check, so one click there chooses it again.
    if (ui::ItemModel* model = appModelOf(modeInForce(st.runMode))) {
        for (int g = 0; g < model->topCount(); ++g) {
            const QModelIndex group = model->index(g, 0);
            for (int r = 0; r < model->rowCount(group); ++r) {
                const QModelIndex item = model->index(r, 0, group);
                if (model->field(item, QStringLiteral("name0")) != shown) continue;
                model->setChecked(item, false);
                model->setData(item, 0, ui::ItemModel::RowDataRole);
            }
        }
    }
    m_chosenModel->removeAt(at);
    updateAddHint();
    st.chosenAppNames = chosenNamesText(st.chosenApps);
    platform::debugOutput(st.chosenAppNames);
}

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
    // The registry keeps the engine's texts in the ANSI code page.
    row.fields << fromAnsi(entry.name) << QString::number(entry.pid) << fromAnsi(entry.ip) << fromAnsi(entry.city)
               << fromAnsi(entry.carrier);
    const int added = m_processModel->addRow(std::move(row));
    m_lines->showProcessNat(m_processModel->index(added, 0), entry.ip);
    m_elements.setVisible(QStringLiteral("ID_LineFullTip"), false);
}

void CLoginDlg::onProcessChanged(const ProcessEntry& entry)
{
    const int r = findProcessRow(entry.pid);
    if (r < 0) return;
    const QModelIndex at = m_processModel->index(r, 0);
    m_processModel->setField(at, QStringLiteral("name2"), fromAnsi(entry.ip));
    m_processModel->setField(at, QStringLiteral("name3"), fromAnsi(entry.city));
    m_processModel->setField(at, QStringLiteral("name4"), fromAnsi(entry.carrier));
    m_lines->showProcessNat(at, entry.ip);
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
    // The label repaints itself when the count changes; nothing else needs painting.
    if (auto* l = elementAs<QLabel>(QStringLiteral("ID_sht_userDevCount")))
        l->setText(QStringLiteral("总数量:%1    已使用:%2  ").arg(ClientState::instance().purchasedCount).arg(used));
}


}  // namespace norvela
