// The program page and the proxied-process table: the program catalogue (games,
// simulators, browsers), the chosen-program list, the mode in force, the search, and the
// table's rows from the engine's process events with its context menu.
#include "ui/main/program_page.h"

#include "app/client_state.h"
#include "app/debug_log.h"
#include "engine/app_catalogue.h"
#include "platform/platform.h"
#include "service/endpoints.h"
#include "service/http_transport.h"
#include "ui/kit/template_delegate.h"
#include "ui/main/ansi_qstring.h"
#include "ui/main/engine_link.h"
#include "ui/main/line_page.h"
#include "ui/main/login_dlg.h"

#include <QAbstractButton>
#include <QMenu>
#include <QMouseEvent>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QTreeView>

#include <map>

namespace norvela {

// The field names given here are the keys the rest of the class reads and writes by: "name0" is
// the text of a catalogue row, while in the process table "name1" is the pid and "name2" the
// line's address. Renaming one means changing the lookups too.
ProgramPage::ProgramPage(CLoginDlg& dlg)
    : m_dlg(dlg)
{
    // The models exist from the start (empty until the catalogue and the engine fill them).
    for (auto* model : {&m_gameModel, &m_simulatorModel, &m_browserModel})
        *model = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name0"), QStringLiteral("name1")});
    // The chosen list keeps its program name in "name2"; removeChosenApp() and deleteChosen() find
    // rows by it.
    m_chosenModel = std::make_unique<ui::ItemModel>(
        QStringList{QStringLiteral("name2"), QStringLiteral("name3"), QStringLiteral("name4"), QStringLiteral("name5")});
    // The proxied-process table: six columns after its template (name5: the line's NAT type).
    m_processModel = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name0"), QStringLiteral("name1"),
                                                                 QStringLiteral("name2"), QStringLiteral("name3"),
                                                                 QStringLiteral("name4"), QStringLiteral("name5")});
}

ProgramPage::~ProgramPage() = default;

void ProgramPage::repaintWindow() const
{
    if (QWidget* window = m_dlg.window()) window->update();
}

// Wires the chosen-program list, the process table and the second set of mode buttons. The
// catalogue lists, the search box and the first set of buttons are left to setupPage(), which
// belongs to a page that may be made later.
void ProgramPage::setup()
{
    CLoginDlg* dlg = &m_dlg;
    if (auto* view = m_dlg.elementAs<QAbstractItemView>(QStringLiteral("ID_ListView_addProc"))) {
        // The view only borrows the model, which the page keeps in a unique_ptr; the delegate is
        // the view's child instead.
        view->setModel(m_chosenModel.get());
        auto* delegate = new ui::TemplateDelegate(QStringLiteral("listview_addProce.xml"), view);  // owned by the view
        view->setItemDelegate(delegate);
        view->setMouseTracking(true);
        QObject::connect(delegate, &ui::TemplateDelegate::deleteClicked, dlg,
                         [dlg](const QModelIndex& i) { dlg->OnBtn_BtnLV_ItemDelete(i); });
    }

    if (auto* table = m_dlg.elementAs<QTreeView>(QStringLiteral("ID_List_Line"))) {
        table->setModel(m_processModel.get());
        ui::TemplateDelegate::applyColumns(table, QStringLiteral("list_line_template.xml"));
        table->setSelectionMode(QAbstractItemView::SingleSelection);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        // This has to follow setModel(): a view gets a new selection model with each model, and a
        // connection made to the earlier one would hear nothing.
        QObject::connect(table->selectionModel(), &QItemSelectionModel::currentChanged, dlg,
                         [dlg](const QModelIndex& cur) { dlg->OnListSelectChange_Line(cur); });
        // Mouse events of a view arrive at its viewport.
        m_dlg.bindElement(table->viewport(), ui::UiEvent::RButtonUp, &CLoginDlg::OnProcListRButtonUp);
    }
    m_dlg.elements().setVisible(QStringLiteral("ID_List_Pid"), false);

    for (const char* id : {"ID_btn_GameMode1", "ID_btn_simulatorMode1", "ID_btn_browserMode1"})
        m_dlg.bindElement(QString::fromLatin1(id), ui::UiEvent::CheckChanged, &CLoginDlg::OnBtnChkChangeMode);
    m_dlg.bindElement(QStringLiteral("ID_btn_addSubSelProc"), ui::UiEvent::Click, &CLoginDlg::OnBtnAddSubSel);
    showRunModeButtons(ClientState::instance().runMode);
    updateAddHint();
}

// Connects the program-selection page once its elements exist. The catalogue and the mode may have
// been applied before that, so the function ends by bringing lists, buttons and panel up to the
// present state.
void ProgramPage::setupPage()
{
    CLoginDlg* dlg = &m_dlg;
    const QString appTemplate = QStringLiteral("tmp_lv_procSel.xml");
    const std::pair<const char*, ui::ItemModel*> catalogues[] = {
        {"ID_lv_ProcSel", m_gameModel.get()}, {"ID_lv_simulator", m_simulatorModel.get()},
        {"ID_lv_browserlist", m_browserModel.get()}};
    for (const auto& [id, model] : catalogues) {
        auto* view = m_dlg.elementAs<QTreeView>(QString::fromLatin1(id));
        if (!view) continue;
        view->setModel(model);
        view->setItemDelegate(new ui::TemplateDelegate(appTemplate, view));  // owned by the view
        view->setHeaderHidden(true);
        ui::TemplateDelegate::showFirstColumnOnly(view);
        view->setMouseTracking(true);
        // Groups are meant to stay open, so a double click must not fold one.
        view->setExpandsOnDoubleClick(false);
        QObject::connect(view, &QAbstractItemView::clicked, dlg, [dlg](const QModelIndex& i) { dlg->OnListViewSelect(i); });
        // A model reset makes the tree forget which groups were open. buildAppList() replaces the
        // rows as a whole, so the groups are opened again after each reset.
        QObject::connect(model, &QAbstractItemModel::modelReset, view, &QTreeView::expandAll);
        view->expandAll();  // the catalogue may have come before the page
    }
    for (const char* id : {"ID_btn_GameMode", "ID_btn_simulatorMode", "ID_btn_browserMode"})
        m_dlg.bindElement(QString::fromLatin1(id), ui::UiEvent::CheckChanged, &CLoginDlg::OnBtnChkChangeMode);
    if (auto* edit = m_dlg.elementAs<QLineEdit>(QStringLiteral("ID_edt_procSearch")))
        QObject::connect(edit, &QLineEdit::textChanged, dlg, [dlg](const QString& t) { dlg->OnEdtChangeAppSearch(t); });
    m_dlg.bindElement(QStringLiteral("ID_btn_procSearch"), ui::UiEvent::Click, &CLoginDlg::OnBtnAppSearch);
    m_dlg.bindElement(QStringLiteral("ID_btn_ProcSelBack"), ui::UiEvent::Click, &CLoginDlg::OnBtn_ProcSelHide);
    for (const char* id : {"ID_lv_ProcSel1", "ID_lv_Process", "ID_ui_ProcSelTip"})
        m_dlg.elements().setVisible(QString::fromLatin1(id), false);
    showRunModeButtons(ClientState::instance().runMode);
    showRunModePanel(m_appPanelMode);
}

// ---------------------------------------------------------------------------------
// The program catalogue

namespace {

// The elements that belong to one mode: its catalogue list, the panel around it, and two buttons
// that show the same state. setupPage() binds button and setup() binds twin.
struct ModeElements {
    int mode;
    const char* list;
    const char* panel;
    const char* button;
    const char* twin;
};

// The order is part of the lookup: modeElements() takes the row at mode minus 1, so a row must
// stand at the place its mode value gives it.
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

// A stored 2 gives row 1, the simulators; a stored 0 or 7 is first turned into Browsers, so an odd
// value cannot index outside the table.
const ModeElements& modeElements(int runMode)
{
    return kModes[modeInForce(runMode) - 1];
}

}  // namespace

// Unlike modeInForce(), an unknown kind is not turned into browsers here but gives null, which
// callers have to check.
ui::ItemModel* ProgramPage::appModelOf(int kind) const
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

// Sets both buttons of each mode from the mode given, so exactly one mode looks checked whatever
// the user's click did to a single button. Buttons not made yet are passed over; setup() and
// setupPage() call this again.
void ProgramPage::showRunModeButtons(int runMode)
{
    const ModeElements& inForce = modeElements(runMode);
    for (const ModeElements& m : kModes) {
        for (const char* id : {m.button, m.twin}) {
            if (m_dlg.elements().isHeldBack(QString::fromLatin1(id))) continue;  // set from the mode when made
            if (auto* b = m_dlg.elementAs<QAbstractButton>(QString::fromLatin1(id))) {
                // Without the blocker setChecked() would emit the button's signals, and a change
                // made by the program would look like the user choosing a mode.
                const QSignalBlocker block(b);
                // modeElements() returns a reference into kModes itself, so comparing addresses is
                // enough to find the row in force.
                b->setChecked(&m == &inForce);
            }
        }
    }
}

void ProgramPage::showRunModePanel(int runMode)
{
    if (!m_dlg.pageMade(QStringLiteral("ID_ui_procSel"))) return;  // shown from m_appPanelMode when made
    const ModeElements& inForce = modeElements(runMode);
    for (const ModeElements& m : kModes) m_dlg.elements().setVisible(QString::fromLatin1(m.panel), &m == &inForce);
}

// Exactly one of the two elements is visible. To keep that true to the list, this is called after
// each change to the chosen rows.
void ProgramPage::updateAddHint()
{
    const bool empty = m_chosenModel->topCount() == 0;
    m_dlg.elements().setVisible(QStringLiteral("ID_AddUI"), empty);
    m_dlg.elements().setVisible(QStringLiteral("ID_AddUI2"), !empty);
}

// Rebuilds one catalogue list from the client state instead of patching it. Only visible entries
// of the kind are taken, so a group whose programs were all filtered out by a search gets no
// header.
void ProgramPage::buildAppList(int kind)
{
    ui::ItemModel* model = appModelOf(kind);
    if (!model) return;
    const auto& st = ClientState::instance();
    // Groups in byte order of their names; within a group the catalogue's (name) order.
    std::map<std::string, std::vector<const AppEntry*>> groups;
    // The groups hold pointers into the catalogue, which must not change until the rows are built.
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
            // The row's data repeats the check as 1 or 0; selectApp() decides by this number
            // whether a click adds or removes, so the two must be set together.
            item.data = item.checked ? 1 : 0;
            header.children.push_back(std::move(item));
        }
        rows.push_back(std::move(header));
    }
    model->setRows(std::move(rows));
    repaintWindow();
}

// Makes a mode the one in force: stores it, sets the buttons, refills the chosen list and switches
// the panel. The engine is not restarted here; onModeButton() does that afterwards.
void ProgramPage::applyRunMode(int mode)
{
    auto& st = ClientState::instance();
    st.runMode = mode;
    showRunModeButtons(mode);
    std::vector<ui::ItemRow> rows;
    for (const auto& [name, entry] : st.chosenApps) {
        // Programs chosen in other modes stay in chosenApps and are only left out of the list, so
        // they show again when their mode comes back.
        if (entry.kind != mode) continue;
        ui::ItemRow row;
        row.fields << fromAnsi(name) << QString() << QString() << QString();
        rows.push_back(std::move(row));
    }
    m_chosenModel->setRows(std::move(rows));
    updateAddHint();
    m_appPanelMode = mode;
    showRunModePanel(mode);
    repaintWindow();
}

// Gets the reply without touching the lists; applyCatalogue() does that with the result. A fetch
// supplied through the services takes the place of the real request.
AppCatalogueReply ProgramPage::fetchCatalogueReply() const
{
    const LoginDlgServices& services = m_dlg.services();
    const std::function<std::string()> fetch =
        services.fetchAppCatalogue ? services.fetchAppCatalogue : [] { return requestProgramCatalogue(); };
    std::string reply;
    // An empty reply counts as a failed try. At most three are made, and none is started once
    // transfers are stopped, so the text handed on may still be empty.
    for (int attempt = 0; attempt < 3 && reply.empty() && !transfersStopped(); ++attempt) reply = fetch();
    return readAppCatalogueReply(reply);
}

void ProgramPage::applyCatalogue(AppCatalogueReply reply)
{
    // "ret" not 0: nothing is built and no mode applied for this run.
    if (!loadAppCatalogue(std::move(reply))) return;
    // The lists of all three modes are built, not just the one in force, because applyRunMode()
    // only switches panels and does not fill them.
    for (int kind : {Games, Simulators, Browsers}) buildAppList(kind);
    applyRunMode(ClientState::instance().runMode);
}

// Toggles a program by a click in the catalogue. A row with data 0 is checked, added to the chosen
// programs and set to 1; the next click finds 1 and takes the other branch, which undoes this.
void ProgramPage::selectApp(const QModelIndex& index)
{
    if (!index.isValid() || !index.parent().isValid()) return;  // a group header has no button
    ui::ItemModel* model = appModelOf(modeInForce(ClientState::instance().runMode));
    // The click must come from the list of the mode in force; an index of another model would be
    // read and changed through the wrong one.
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
    // The check alone shows what is chosen, so the view's own highlight is taken away after the
    // click.
    if (auto* view = m_dlg.elementAs<QAbstractItemView>(QString::fromLatin1(modeElements(ClientState::instance().runMode).list)))
        if (view->selectionModel()) view->selectionModel()->clearSelection();
}

// Puts a program in the chosen list only after the engine side has accepted it; on a refusal the
// list and its hint stay as they were.
void ProgramPage::addChosenApp(const std::string& name)
{
    // The channel is told the executable names, then the counted names, at once.
    if (!engineAddChosenApp(name)) return;
    ui::ItemRow row;
    row.fields << fromAnsi(name) << QString() << QString() << QString();
    m_chosenModel->addRow(std::move(row));
    updateAddHint();
}

void ProgramPage::removeChosenApp(const std::string& name)
{
    const QString shown = fromAnsi(name);
    // Runs from the last row up, because a removal shifts the rows below it: taking out row 2
    // leaves rows 0 and 1, still to be visited, where they were.
    for (int r = m_chosenModel->topCount() - 1; r >= 0; --r) {
        const QModelIndex at = m_chosenModel->index(r, 0);
        if (m_chosenModel->field(at, QStringLiteral("name2")) == shown) m_chosenModel->removeAt(at);
    }
    updateAddHint();
    engineRemoveChosenApp(name);  // executable names only; counted names stay registered
}

// Stores the result in the catalogue's visible flags and rebuilds the list from them. The flags
// outlast the call, so a filter holds through later rebuilds until resetAppSearch() or another
// search. "Car" finds "RacingCar" but not "racingcar".
void ProgramPage::searchApps(int kind, const QString& text)
{
    // Byte for byte in the ANSI code page, upper and lower case apart.
    const std::string needle = toAnsi(text);
    for (auto& [name, entry] : ClientState::instance().appCatalogue) {
        if (entry.kind == kind) entry.visible = name.find(needle) != std::string::npos;
    }
    buildAppList(kind);
}

void ProgramPage::resetAppSearch(int kind)
{
    for (auto& [name, entry] : ClientState::instance().appCatalogue) {
        if (entry.kind == kind) entry.visible = true;
    }
    buildAppList(kind);
}

// Handles a check change on one of the six mode buttons. A refused change must put the buttons
// back, since the click has already altered the one it hit; an accepted one clears the search,
// applies the mode and restarts the engine, in that order.
void ProgramPage::onModeButton(QWidget* sender)
{
    auto* button = qobject_cast<QAbstractButton*>(sender);
    if (!button) return;
    // 0 means that the sender is none of the buttons in kModes; the test below then treats it like
    // a click that changes nothing.
    int mode = 0;
    for (const ModeElements& m : kModes) {
        if (button->objectName() == QLatin1String(m.button) || button->objectName() == QLatin1String(m.twin))
            mode = m.mode;
    }
    auto& st = ClientState::instance();
    // Folded into one of the three modes, so that it compares with the table's values even when
    // the stored number is an odd one.
    const int current = modeInForce(st.runMode);
    if (!mode || !button->isChecked() || mode == current) {
        // The chips of the mode in force stay checked whatever was clicked.
        showRunModeButtons(st.runMode);
        return;
    }
    // Changing the mode needs a signed-in user. The buttons return to the old mode before the
    // sign-in overlay appears.
    if (st.signedIn != 1) {
        showRunModeButtons(st.runMode);
        m_dlg.showSignInOverlay();
        return;
    }
    if (auto* edit = m_dlg.elementAs<QLineEdit>(QStringLiteral("ID_edt_procSearch")); edit && !edit->text().isEmpty()) {
        // With signals on, clear() would reach searchTextChanged() and rebuild the list there as
        // well. The reset is made here by hand, for current, the mode being left, and so comes
        // before applyRunMode().
        const QSignalBlocker block(edit);
        edit->clear();
        resetAppSearch(current);
    }
    applyRunMode(mode);
    // The restart stops the engine first, on its own thread.
    m_dlg.linePage().restartEngineWithProgress();
}

// Typing does not filter; only emptying the box acts at once and brings the full list back. Other
// text waits for search().
void ProgramPage::searchTextChanged(const QString& text)
{
    if (text.isEmpty()) resetAppSearch(modeInForce(ClientState::instance().runMode));
}

// An empty box, or none at all, does nothing here, as searchTextChanged() has already restored the
// list when the text was emptied.
void ProgramPage::search()
{
    auto* edit = m_dlg.elementAs<QLineEdit>(QStringLiteral("ID_edt_procSearch"));
    const QString text = edit ? cutToBuffer(edit->text(), 100) : QString();
    if (!text.isEmpty()) searchApps(modeInForce(ClientState::instance().runMode), text);
}

// Takes a program out from the chosen list's side: engine and client state first, then the check
// in the catalogue, then the row. The row goes even if the name is no longer among the chosen
// programs.
void ProgramPage::deleteChosen(const QModelIndex& index)
{
    if (!index.isValid()) return;
    const QModelIndex at = index.siblingAtColumn(0);
    const QString shown = cutToBuffer(m_chosenModel->field(at, QStringLiteral("name2")), 128);
    const std::string name = toAnsi(shown);
    auto& st = ClientState::instance();
    if (const auto it = st.chosenApps.find(name); it != st.chosenApps.end()) {
        // The names are read through the iterator, so this has to come before erase(), which
        // invalidates it.
        engineRemoveExeNames(it->second.exeNames);
        st.chosenApps.erase(it);
        markSelectionChanged();
    }
    // The catalogue list shown loses the check, so one click there chooses it again.
    if (ui::ItemModel* model = appModelOf(modeInForce(st.runMode))) {
        // The catalogue has two levels, groups and their programs. The walk does not stop at a
        // match, so a name listed under several groups is unchecked in each.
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
    // The index is still good here, as the loop above changes only the catalogue model. The name
    // was copied before this line because the row is gone after it.
    m_chosenModel->removeAt(at);
    updateAddHint();
    // Rebuilt from the programs that remain, so this must follow the erase().
    st.chosenAppNames = chosenNamesText(st.chosenApps);
    platform::debugOutput(st.chosenAppNames);
}

// Opens the context menu of the row under the mouse. True means that a menu was shown, even if it
// was dismissed without a choice; false means no table, no event or no row at that place. The
// event has to be a mouse event, because it is cast without a check.
bool ProgramPage::processMenu(QEvent* event)
{
    auto* table = m_dlg.elementAs<QTreeView>(QStringLiteral("ID_List_Line"));
    if (!table || !event) return false;
    // setup() binds the viewport, not the table, so the position is already in the coordinates
    // indexAt() expects.
    const QModelIndex at = table->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
    if (!at.isValid()) return false;
    // The pid is kept rather than the index: exec() runs an event loop of its own, in which
    // processes may end and rows move before the user chooses.
    m_menuPid = m_processModel->field(at.siblingAtColumn(0), QStringLiteral("name1")).toInt();
    QMenu menu(m_dlg.window());
    QAction* close = menu.addAction(QStringLiteral("关闭进程"));
    // The same number is tested in menuSelect(); the two must change together.
    close->setData(205);
    if (QAction* chosen = menu.exec(QCursor::pos())) m_dlg.OnWndMenuSelect(chosen->data().toInt());
    return true;
}

void ProgramPage::menuSelect(int itemId)
{
    // A pid of 0 stands for no process, which is also what toInt() gives for a field that is not a
    // number.
    if (itemId != 205 || m_menuPid == 0) return;
    if (m_dlg.services().killProcessTree) m_dlg.services().killProcessTree(static_cast<std::uint32_t>(m_menuPid));
    else engineKillProcessTree(static_cast<std::uint32_t>(m_menuPid));
}

// ---------------------------------------------------------------------------------
// The proxied-process table

int ProgramPage::findProcessRow(std::uint32_t pid) const
{
    const QString key = QString::number(pid);
    const auto& rows = m_processModel->rows();
    // Field 1 is "name1", the pid as decimal text, so pid 4120 is looked for as "4120". The first
    // match wins, and -1 says that there is none.
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].fields.value(1) == key) return static_cast<int>(i);
    return -1;
}

// Adds a row for a new process. Five of the six fields are filled here; the last, the NAT type, is
// left to the line page, which gets the index of the new row and the address.
void ProgramPage::processAdded(const ProcessEntry& entry, bool child)
{
    writeDebugLog(std::string(child ? "add c ui " : "add p ui ") + entry.name);
    ui::ItemRow row;
    // The registry keeps the engine's texts in the ANSI code page.
    row.fields << fromAnsi(entry.name) << QString::number(entry.pid) << fromAnsi(entry.ip) << fromAnsi(entry.city)
               << fromAnsi(entry.carrier);
    const int added = m_processModel->addRow(std::move(row));
    m_dlg.linePage().showProcessNat(m_processModel->index(added, 0), entry.ip);
    m_dlg.elements().setVisible(QStringLiteral("ID_LineFullTip"), false);
}

// Brings a row up to date when the process's line changes. Name and pid stay as they are, and a
// process without a row is ignored.
void ProgramPage::processChanged(const ProcessEntry& entry)
{
    const int r = findProcessRow(entry.pid);
    if (r < 0) return;
    const QModelIndex at = m_processModel->index(r, 0);
    m_processModel->setField(at, QStringLiteral("name2"), fromAnsi(entry.ip));
    m_processModel->setField(at, QStringLiteral("name3"), fromAnsi(entry.city));
    m_processModel->setField(at, QStringLiteral("name4"), fromAnsi(entry.carrier));
    m_dlg.linePage().showProcessNat(at, entry.ip);
}

// Removes the row and reports the use of the line from the process's start until now. The record
// does not depend on the row: it is also made when none was found.
void ProgramPage::processGone(const ProcessEntry& entry)
{
    const int r = findProcessRow(entry.pid);
    if (r >= 0) m_processModel->removeAt(m_processModel->index(r, 0));
    if (QWidget* w = m_dlg.element(QStringLiteral("ID_Ele_LineList"))) w->update();
    const LoginDlgServices& services = m_dlg.services();
    if (services.addUsageRecord)
        services.addUsageRecord(entry.name, entry.ip, entry.city, entry.carrier, entry.startTime, platform::unixTime());
}

// Only empties the table; unlike processGone(), it makes no usage records.
void ProgramPage::clearProcesses()
{
    m_processModel->clear();
}

QString ProgramPage::processLineAddress(const QModelIndex& row) const
{
    return m_processModel->field(row.siblingAtColumn(0), QStringLiteral("name2"));
}

// A reference cannot be null, so an unknown kind gets the games list here where appModelOf() would
// give null.
const ui::ItemModel& ProgramPage::catalogue(int kind) const
{
    const ui::ItemModel* model = appModelOf(kind);
    return model ? *model : *m_gameModel;
}

}  // namespace norvela
