// The line page: provinces, cities and lines of the kind in force, the kind radios,
// OK and refresh, the discard question and the engine-restart progress overlay.
#include "ui/main/line_page.h"

#include "app/client_state.h"
#include "app/message_bus.h"
#include "engine/line_catalogue.h"
#include "engine/line_loading.h"
#include "platform/platform.h"
#include "service/endpoints.h"
#include "ui/kit/item_model.h"
#include "ui/kit/template_delegate.h"
#include "ui/main/ansi_qstring.h"
#include "ui/main/engine_link.h"
#include "ui/main/login_dlg.h"
#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>
#include <QTimer>

#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace norvela {

LinePage::LinePage(CLoginDlg& dlg) : m_dlg(dlg) {}

LinePage::~LinePage() = default;

bool LinePage::pageMade() const
{
    return m_dlg.pageMade(QStringLiteral("ID_ui_lineSelect"));
}

// Makes the models and the prober, which do not need the page's widgets. setupPage() later hands
// the models to the views and fills them.
void LinePage::setup(const std::string& programDir)
{
    // In line rows name1 is the shown text, name2 the line's id, name3 the latency and name4 the
    // NAT type. Province and city rows use name1 alone and leave the rest empty.
    for (auto* model : {&m_provinceModel, &m_cityModel, &m_lineModel}) {
        *model = std::make_unique<ui::ItemModel>(
            QStringList{QStringLiteral("name1"), QStringLiteral("name2"), QStringLiteral("name3"), QStringLiteral("name4")});
    }
    if (auto* bar = m_dlg.elementAs<QProgressBar>(QStringLiteral("ID_prg_runpic"))) bar->setRange(0, 100);
    m_dlg.elements().setVisible(QStringLiteral("ID_ui_runpicbk"), false);

    // The check picture of chosen rows, from the folder "client" of the resource folder.
    m_checkImage = QPixmap(QString::fromStdString(
        platform::joinPath(platform::joinPath(platform::joinPath(programDir, "tovasker"), "client"),
                           "list_item_sel.png")));
    // The sink runs on a prober thread, while m_latency and the models belong to the window's
    // thread, so the result is posted there. The key is copied into the posted call, since the
    // prober's string is gone by the time it runs.
    m_latencyProber = std::make_unique<LineLatencyProber>([](const std::string& key, std::optional<int> ms) {
        CLoginDlg::postToWindow([key, ms](CLoginDlg& dlg) { dlg.linePage().onLineLatency(key, ms); });
    });
    setupNat();
}

// Connects the page's widgets to the models and handlers, then fills the lists. Needs setup() to
// have run, as the models are taken from there.
void LinePage::setupPage()
{
    const QString tmpl = QStringLiteral("list_item_area.xml");
    struct ListSetup {
        const char* id;
        ui::ItemModel* model;
        void (CLoginDlg::*onSelect)(const QModelIndex&);
    };
    const ListSetup lists[] = {
        {"ID_lst_Province", m_provinceModel.get(), &CLoginDlg::OnListSelProvince},
        {"ID_list_city", m_cityModel.get(), &CLoginDlg::OnListSelCity},
        {"ID_lst_arealine", m_lineModel.get(), &CLoginDlg::OnListSelLine},
    };
    for (const auto& l : lists) {
        auto* view = m_dlg.elementAs<QAbstractItemView>(QString::fromLatin1(l.id));
        if (!view) continue;
        view->setModel(l.model);
        // Line rows also show the NAT type (name4); owned by the view.
        view->setItemDelegate(new ui::TemplateDelegate(
            l.model == m_lineModel.get() ? QStringLiteral("list_item_line.xml") : tmpl, view));
        // The selection carries no meaning here: each click handler flips the row's check mark in
        // the model and clears the view's selection afterwards.
        view->setSelectionMode(QAbstractItemView::MultiSelection);
        view->setMouseTracking(true);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view->verticalScrollBar()->setSingleStep(35);
        // Copied out of the local array, which no longer exists when a click arrives.
        auto handler = l.onSelect;
        CLoginDlg* dlg = &m_dlg;
        QObject::connect(view, &QAbstractItemView::clicked, dlg,
                         [dlg, handler](const QModelIndex& i) { (dlg->*handler)(i); });
    }
    m_dlg.bindElement(QStringLiteral("@ID_btn_sellineok"), ui::UiEvent::Click, &CLoginDlg::OnBtnPageClick);
    m_dlg.bindElement(QStringLiteral("ID_btn_refreshline"), ui::UiEvent::Click, &CLoginDlg::OnBtnPageClick);
    for (const char* id : {"ID_BtnPriousPage", "ID_BtnNextPage", "ID_BtnFistPage", "ID_BtnSecondPage", "ID_BtnThirdPage",
                           "ID_BtnFourthPage", "ID_BtnFivethPage", "ID_BtnLastPage"})
        m_dlg.bindElement(QString::fromLatin1(id), ui::UiEvent::Click, &CLoginDlg::OnBtnPageClick);
    for (const char* id : {"ID_rad_linegame", "ID_rad_linetime", "ID_btn_linestatic"})
        m_dlg.bindElement(QString::fromLatin1(id), ui::UiEvent::CheckChanged, &CLoginDlg::OnRadLineTypeCheck);
    m_dlg.bindElement(QStringLiteral("ID_btn_refreshline"), ui::UiEvent::LButtonUp, &CLoginDlg::OnCommonLButtonUp);
    // The radio is set from the client state, because showLineTypeRadio() does nothing for calls
    // made before the page exists.
    showLineTypeRadio(lineTypeInForce(ClientState::instance().lineType));

    if (auto* sort = m_dlg.elementAs<QAbstractButton>(QStringLiteral("ID_btn_lineSortLatency"))) {
        {
            // Restores the earlier choice without emitting toggled, so nothing reacts as if the
            // user had pressed the button.
            const QSignalBlocker block(sort);
            sort->setChecked(m_sortByLatency);
        }
        // Turning the sort off needs no undo: rebuildLineList() takes the lines afresh from the
        // catalogue, in reply order.
        QObject::connect(sort, &QAbstractButton::toggled, &m_dlg, [this](bool on) {
            m_sortByLatency = on;
            rebuildLineList();
        });
    }
    // The rows: until now the choices lived in the line catalogue alone.
    rebuild();
}

void LinePage::showLineTypeRadio(int type)
{
    // A type that is neither game nor static selects the time-line radio.
    const char* id = type == GameLines ? "ID_rad_linegame" : type == StaticLines ? "ID_btn_linestatic" : "ID_rad_linetime";
    if (!pageMade()) return;  // set from the state when made
    if (auto* radio = m_dlg.elementAs<QAbstractButton>(QString::fromLatin1(id))) {
        // Checked from code: no switch of its own.
        const QSignalBlocker block(radio);
        radio->setChecked(true);
    }
}

// ---------------------------------------------------------------------------------
// The three lists

namespace {

// Cities and carriers repeat across thousands of rows: each text is converted once.
class TextCache {
public:
    // The reference stays valid while further texts are added, since unordered_map does not move
    // its elements when it grows. rebuildLineList() relies on this when it joins two results in
    // one expression.
    const QString& operator()(const std::string& ansi)
    {
        auto it = m_texts.find(ansi);
        if (it == m_texts.end()) it = m_texts.emplace(ansi, fromAnsiFast(ansi)).first;
        return it->second;
    }

private:
    std::unordered_map<std::string, QString> m_texts;
};

}  // namespace

// A row holds its check state in three places: the flag, the data value 1 or 0, and the picture.
// setRowChecked() changes the same three, and they must stay in step.
ui::ItemRow LinePage::checkRow(QStringList fields, bool checked) const
{
    ui::ItemRow row;
    row.fields = std::move(fields);
    row.checked = checked;
    row.data = checked ? 1 : 0;
    if (checked) row.picture = m_checkImage;
    return row;
}

void LinePage::setRowChecked(ui::ItemModel& model, const QModelIndex& index, bool checked)
{
    model.setChecked(index, checked);
    // An empty pixmap takes the check picture away again.
    model.setPicture(index, checked ? m_checkImage : QPixmap());
    model.setData(index, checked ? 1 : 0, ui::ItemModel::RowDataRole);
}

void LinePage::rebuildProvinceList()
{
    if (!pageMade()) return;  // listed from the catalogue when made
    std::vector<ui::ItemRow> rows;
    for (const RegionRow& r : LineCatalogue::instance().provinceRows())
        rows.push_back(checkRow({fromAnsi(r.name), QString()}, r.checked));
    m_provinceModel->setRows(std::move(rows));
    if (QWidget* window = m_dlg.window()) window->update();
}

void LinePage::rebuildCityList()
{
    if (!pageMade()) return;  // listed from the catalogue when made
    std::vector<ui::ItemRow> rows;
    for (const RegionRow& r : LineCatalogue::instance().cityRows())
        rows.push_back(checkRow({fromAnsi(r.name), QString()}, r.checked));
    m_cityModel->setRows(std::move(rows));
    if (QWidget* window = m_dlg.window()) window->update();
}

// Fills the model and m_lineRowKeys in step: entry r is the key of row r, by which onLineLatency()
// finds the cells to change. Anything that reorders or drops rows must do the same to the keys.
void LinePage::rebuildLineList()
{
    if (!pageMade()) return;  // listed from the catalogue when made
    std::vector<LineRow> lines = LineCatalogue::instance().lineRows();
    // "全部" and a single line leave nothing to order. With answers of 30 ms, none and 12 ms, the
    // lines come out as 12 ms, 30 ms, none.
    if (m_sortByLatency && lines.size() > 2) {
        // "全部" stays first; lines that answered come by their time, the others after them
        // in reply order.
        std::stable_sort(lines.begin() + 1, lines.end(), [this](const LineRow& a, const LineRow& b) {
            return latencySortKey(a.line) < latencySortKey(b.line);
        });
    }
    std::vector<ui::ItemRow> rows;
    rows.reserve(lines.size());
    TextCache converted;
    m_lineRowKeys.clear();
    m_lineRowKeys.reserve(lines.size());
    for (const LineRow& r : lines) {
        // "全部" gets an empty key, which no line's key can equal because each contains a colon.
        m_lineRowKeys.push_back(r.isAll ? std::string() : latencyKey(r.line));
        const QString text = r.isAll ? QStringLiteral("全部")
                                     : converted(r.line.city) + converted(r.line.isp) + QLatin1Char('(') +
                                           maskedAddress(r.line.ip) + QLatin1Char(')');
        // The id -1 marks "全部" and is what selectLine() later passes to the catalogue for it.
        // Times and NAT types already known are filled in here, so a rebuild does not blank them.
        rows.push_back(checkRow({text, QString::number(r.isAll ? -1 : r.line.id),
                                 r.isAll ? QString() : latencyText(r.line),
                                 r.isAll ? QString() : natText(latencyKey(r.line))},
                                r.checked));
    }
    m_lineModel->setRows(std::move(rows));
    if (QWidget* window = m_dlg.window()) window->update();
    // Asked for after the rows and keys are in place. Results come later as posted calls and are
    // written into the cells.
    probeLatencies();
}

// ---------------------------------------------------------------------------------
// Latency of the lines: measured in the background while the page is shown, at most once
// a minute per line.

std::string LinePage::latencyKey(const LineInfo& line)
{
    return line.ip + ':' + line.port;
}

QString LinePage::latencyText(const LineInfo& line) const
{
    // Empty text means not measured yet, which differs from "—", the result of a probe that got no
    // answer.
    const auto it = m_latency.find(latencyKey(line));
    if (it == m_latency.end() || !it->second.measured) return QString();
    return latencyShown(it->second.ms);
}

QString LinePage::latencyShown(std::optional<int> ms)
{
    if (!ms) return QStringLiteral("—");
    // A loopback or LAN line answers within the millisecond.
    return *ms < 1 ? QStringLiteral("<1 ms") : QStringLiteral("%1 ms").arg(*ms);
}

int LinePage::latencySortKey(const LineInfo& line) const
{
    const auto it = m_latency.find(latencyKey(line));
    // Lines not yet measured and lines without an answer share the largest int, so the stable sort
    // keeps them last and in reply order among themselves.
    if (it == m_latency.end() || !it->second.ms) return std::numeric_limits<int>::max();
    return *it->second.ms;
}

void LinePage::probeLatencies()
{
    probeNat(false);  // the lines' NAT types are asked for on the same occasions
    // While the page is hidden no latency is measured; pageShown() calls again when it appears.
    if (!m_latencyProber || !m_dlg.elements().isVisible(QStringLiteral("ID_ui_lineSelect"))) return;
    const std::int64_t now = platform::tickCount();
    std::vector<LatencyTarget> targets;
    for (const LineRow& r : LineCatalogue::instance().lineRows()) {
        if (r.isAll) continue;
        const std::string key = latencyKey(r.line);
        // Creates the entry for a line seen for the first time, with its latency not yet measured.
        LatencyState& state = m_latency[key];
        // Skips a line whose result is outstanding or less than 60000 ms old: one measured at tick
        // 100000 is asked for again from tick 160000.
        if (state.pending || (state.measured && now - state.at < 60000)) continue;
        // Marked before the next row is looked at, so a second line with the same address and port
        // is not queued again. onLineLatency() clears the mark.
        state.pending = true;
        // The port is text in the catalogue; atoi turns text that does not start with a number
        // into 0.
        targets.push_back({r.line.ip, std::atoi(r.line.port.c_str())});
    }
    if (!targets.empty()) m_latencyProber->probe(targets);
}

// Runs on the window's thread, posted there by the prober's sink. It updates the record and the
// cells of the matching rows, but not their order: with the sort on, new times take effect at the
// next rebuild.
void LinePage::onLineLatency(const std::string& key, std::optional<int> ms)
{
    LatencyState& state = m_latency[key];
    state.pending = false;
    // A probe without an answer counts as measured too, so a dead line is also left alone for a
    // minute.
    state.measured = true;
    state.ms = ms;
    state.at = platform::tickCount();
    const QString text = latencyShown(ms);
    // Goes through all the rows instead of stopping at the first match, since several lines can
    // share one address and port. The second bound keeps the index within the model's rows.
    for (size_t r = 0; r < m_lineRowKeys.size() && static_cast<int>(r) < m_lineModel->topCount(); ++r) {
        if (m_lineRowKeys[r] == key)
            m_lineModel->setField(m_lineModel->index(static_cast<int>(r), 0), QStringLiteral("name3"), text);
    }
}

void LinePage::rebuild()
{
    rebuildProvinceList();
    rebuildCityList();
    rebuildLineList();
}


// ---------------------------------------------------------------------------------
// Handlers

namespace {

// Tolerates a view that was not found or has no model yet.
void clearSelection(QAbstractItemView* view)
{
    if (view && view->selectionModel()) view->selectionModel()->clearSelection();
}

}  // namespace

// Flips one province or city, passes the change to the catalogue and rebuilds the lists that
// depend on it. The change stays an uncommitted edit until the OK button is pressed.
void LinePage::toggleRegionRow(ui::ItemModel& model, const QModelIndex& index, bool province)
{
    if (!index.isValid()) return;
    const QModelIndex at = index.siblingAtColumn(0);
    // Regions are passed to the catalogue by name, not by row. The name is a copy, so it can still
    // be compared after the change.
    const QString name = cutToBuffer(model.field(at, QStringLiteral("name1")), 100);
    // The new state is the opposite of the mark now shown.
    const bool on = !at.data(ui::ItemModel::CheckedRole).toBool();
    setRowChecked(model, at, on);
    auto& catalogue = LineCatalogue::instance();
    if (province) catalogue.toggleProvince(toAnsi(name), on);
    else catalogue.toggleCity(toAnsi(name), on);
    if (QWidget* ok = m_dlg.element(QStringLiteral("@ID_btn_sellineok"))) ok->setEnabled(true);
    const bool all = name == QStringLiteral("全部");
    // Cities depend on the provinces chosen, and lines on both. The clicked list itself is rebuilt
    // only for "全部", which changes its other rows too; otherwise the one row set above is enough.
    // Ticking a single province thus rebuilds cities and lines, ticking a single city the lines
    // alone.
    if (province) {
        if (all) rebuildProvinceList();
        rebuildCityList();
    } else if (all) {
        rebuildCityList();
    }
    rebuildLineList();
    clearSelection(m_dlg.elementAs<QAbstractItemView>(province ? QStringLiteral("ID_lst_Province")
                                                               : QStringLiteral("ID_list_city")));
}

void LinePage::selectProvince(const QModelIndex& index)
{
    toggleRegionRow(*m_provinceModel, index, true);
}

void LinePage::selectCity(const QModelIndex& index)
{
    toggleRegionRow(*m_cityModel, index, false);
}

// Changes the marks in place, since no other list depends on the lines and the line list can be
// thousands of rows long.
void LinePage::selectLine(const QModelIndex& index)
{
    if (!index.isValid()) return;
    const QModelIndex at = index.siblingAtColumn(0);
    // The id is read from the row's hidden field, so the click finds the right line even when the
    // rows are sorted by latency.
    const int id = m_lineModel->field(at, QStringLiteral("name2")).toInt();
    const bool on = !at.data(ui::ItemModel::CheckedRole).toBool();
    // "全部" is always row 0, because the latency sort starts after the first row.
    if (at.row() == 0) {
        // "全部": every row follows, without a rebuild.
        for (int r = 0; r < m_lineModel->topCount(); ++r) setRowChecked(*m_lineModel, m_lineModel->index(r, 0), on);
    } else {
        setRowChecked(*m_lineModel, at, on);
    }
    LineCatalogue::instance().toggleLine(id, on);
    if (QWidget* ok = m_dlg.element(QStringLiteral("@ID_btn_sellineok"))) ok->setEnabled(true);
    clearSelection(m_dlg.elementAs<QAbstractItemView>(QStringLiteral("ID_lst_arealine")));
}

void LinePage::onButton(const QString& id)
{
    if (id == QLatin1String("ID_btn_refreshline")) {
        probeNat(true);
        startReload(false);
    } else if (id == QLatin1String("@ID_btn_sellineok")) {
        // The edits become the committed choice before the engine's list is cleared and the engine
        // restarted. The button then stays disabled until the next change to a row.
        LineCatalogue::instance().commit();
        engineClearLineList();
        if (QWidget* ok = m_dlg.element(QStringLiteral("@ID_btn_sellineok"))) ok->setEnabled(false);
        restartEngineWithProgress();
    }
}

void LinePage::onTypeRadio(QWidget* sender)
{
    auto* radio = qobject_cast<QAbstractButton*>(sender);
    // A radio that loses its check reports a change as well; only the one now checked may start a
    // switch.
    if (!radio || !radio->isChecked()) return;
    const QString id = radio->objectName();
    // An unknown sender gives 0, which switches nothing.
    const int type = id == QLatin1String("ID_rad_linegame")     ? GameLines
                     : id == QLatin1String("ID_rad_linetime")   ? TimeLines
                     : id == QLatin1String("ID_btn_linestatic") ? StaticLines
                                                                : 0;
    // Choosing the kind already in force returns false, so the engine is not restarted for it.
    if (type && switchLineType(type, false)) restartEngineWithProgress();
}

// Exchanges the engine's lines and the page's rows for those of another kind. Returns false when
// there was nothing to do, so the caller knows whether a restart is due; the restart itself is
// left to the caller.
bool LinePage::switchLineType(int type, bool forced)
{
    auto& st = ClientState::instance();
    // applyReplies() forces the switch, so that a reload of the kind already in force still
    // rebuilds the page and passes its lines to the engine.
    if (!forced && type == st.lineType) return false;
    auto& catalogue = LineCatalogue::instance();
    // Must come before setCurrentType(): committedLines() follows the current kind, and afterwards
    // it would name the new kind's lines while the old ones stayed in the engine.
    engineRemoveLines(catalogue.committedLines());
    catalogue.setCurrentType(type);
    // Sets the radio with its signals blocked, so this does not come back through onTypeRadio().
    showLineTypeRadio(type);
    const std::uint32_t start = platform::tickCount();
    rebuild();
    const std::uint32_t rebuilt = platform::tickCount();
    platform::debugOutput("rebuild time " + std::to_string(rebuilt - start) + " \n");
    // The same call as above, now giving the lines of the new kind.
    engineAddLines(catalogue.committedLines());
    platform::debugOutput("addline time " + std::to_string(platform::tickCount() - rebuilt) + " \n");
    st.lineType = type;
    return true;
}

// True means the caller may go on, either because nothing was edited or because the edits were
// dropped. On false the edits and the page stay as they are.
bool LinePage::confirmDiscardEdits()
{
    if (!LineCatalogue::instance().isModified()) return true;
    // 1 is the answer for the first button, "放弃"; any other answer keeps the edits.
    if (m_dlg.showTipChoice(QStringLiteral("是否放弃修改当前选中地区!"), QStringLiteral("放弃"), QStringLiteral("取消")) != 1)
        return false;
    LineCatalogue::instance().revert();
    // The rows still show the dropped edits until they are listed again from the catalogue.
    rebuild();
    return true;
}

void LinePage::pageShown()
{
    // There is nothing to confirm on a freshly shown page; the first toggled row enables the
    // button.
    if (QWidget* ok = m_dlg.element(QStringLiteral("@ID_btn_sellineok"))) ok->setEnabled(false);
    probeLatencies();
}

// ---------------------------------------------------------------------------------
// The restart overlay

void LinePage::restartEngineWithProgress()
{
    // Bar and text go back to 0 before the overlay is shown, so the 100% of an earlier restart
    // does not flash up.
    if (auto* bar = m_dlg.elementAs<QProgressBar>(QStringLiteral("ID_prg_runpic"))) bar->setValue(0);
    if (auto* text = m_dlg.elementAs<QLabel>(QStringLiteral("ID_sht_runpictext"))) text->setText(QStringLiteral("0%"));
    m_dlg.elements().setVisible(QStringLiteral("ID_ui_runpicbk"), true);
    // Raised so that it covers its sibling widgets.
    if (QWidget* w = m_dlg.element(QStringLiteral("ID_ui_runpicbk"))) w->raise();
    m_progress = 0;
    // The ticks only simulate progress: they run from 0 to 99% whatever the engine is doing.
    m_dlg.timers().start(wm::kTimerRestartProgress, 100);
    // The overlay completes when the engine reports that it is ready, or closes when the
    // engine cannot be started (message kMsgEngineStartFailed).
    if (m_dlg.services().restartEngine) m_dlg.services().restartEngine();
}

// Shows the value, then raises it: the first tick shows 0%, the hundredth shows 99%, raises the
// count to 100 and stops the timer. The overlay then waits at 99% until completeRestartProgress()
// sets 100%.
void LinePage::onRestartProgressTimer()
{
    if (auto* bar = m_dlg.elementAs<QProgressBar>(QStringLiteral("ID_prg_runpic"))) bar->setValue(m_progress);
    if (auto* text = m_dlg.elementAs<QLabel>(QStringLiteral("ID_sht_runpictext")))
        text->setText(QString::number(m_progress) + QLatin1Char('%'));
    ++m_progress;
    if (m_progress >= 100) m_dlg.timers().stop(wm::kTimerRestartProgress);
}

void LinePage::completeRestartProgress()
{
    // Stopped first: if the engine is ready at 40%, say, a later tick would otherwise put 41% over
    // the 100% set below. The overlay is not hidden here.
    m_dlg.timers().stop(wm::kTimerRestartProgress);
    m_progress = 100;
    if (auto* bar = m_dlg.elementAs<QProgressBar>(QStringLiteral("ID_prg_runpic"))) bar->setValue(100);
    if (auto* text = m_dlg.elementAs<QLabel>(QStringLiteral("ID_sht_runpictext"))) text->setText(QStringLiteral("100%"));
}

// A null text is allowed: the message box then shows the bare prefix "错误码： ", and the system
// message gets an empty text.
void LinePage::engineStartFailed(const std::string* text)
{
    m_dlg.timers().stop(wm::kTimerRestartProgress);
    // Without this the overlay would stay over the page, as no completion follows a failed start.
    m_dlg.elements().setVisible(QStringLiteral("ID_ui_runpicbk"), false);
    const QString shown = text ? QString::fromStdString(*text) : QStringLiteral("错误码： ");
    if (m_dlg.services().messageBox) m_dlg.services().messageBox(shown, QString());
    else m_dlg.showSystemMessage(text ? std::string_view(*text) : std::string_view(), std::string_view());
}

// ---------------------------------------------------------------------------------
// Loading the lists: the requests run off the window's thread, the catalogue is filled
// and the page rebuilt on it.

namespace {

using ReplyMap = std::map<int, LineListReply>;

}  // namespace

// A fetcher set in the dialog's services takes the place of the real request, which is how a test
// supplies its own reply. It is returned by value, so a thread can keep its copy.
std::function<std::string(int)> LinePage::listFetcher() const
{
    if (m_dlg.services().fetchLineList) return m_dlg.services().fetchLineList;
    return [](int type) { return requestLineList(type); };
}

// Runs the shared loading steps on the window's thread, with replies that were fetched beforehand.
// The hooks hold references to replies and to this page, so they must not be kept beyond this
// call.
void LinePage::applyReplies(std::map<int, LineListReply>& replies, bool timeLinesOnly)
{
    LineLoadHooks hooks = serviceLineLoadHooks();
    // Each reply is taken once, already read: the window's thread only fills the catalogue.
    hooks.fetchList = [&replies](int type) {
        // A kind missing from the map yields a default reply. A found one is moved out, which
        // leaves its entry in the map spent.
        const auto it = replies.find(type);
        return it == replies.end() ? LineListReply() : std::move(it->second);
    };
    hooks.clearLineList = [] { engineClearLineList(); };
    // Forced, since the kind is often the one already in force while its lines are new.
    hooks.switchLineType = [this](int type) { switchLineType(type, true); };
    hooks.rebuildPage = [this] { rebuild(); };
    auto& catalogue = LineCatalogue::instance();
    if (timeLinesOnly) norvela::refreshTimeLines(catalogue, hooks);
    else loadAllLineLists(catalogue, hooks, ClientState::instance().lineType);
}

void LinePage::startReload(bool timeLinesOnly)
{
    // A request made while a reload is running is dropped, not queued.
    if (m_reloadBusy) return;
    m_reloadBusy = true;
    // Taken before the thread starts, so the dialog's services are read by the caller. The
    // detached thread holds no pointer to the page; the posted call is given the dialog instead.
    auto fetch = listFetcher();
    std::thread([fetch = std::move(fetch), timeLinesOnly]() mutable {
        // The full load stops at the first kind the service refuses; asking for all three
        // at once and applying them in order gives the same result.
        const std::vector<int> kinds =
            timeLinesOnly ? std::vector<int>{TimeLines} : std::vector<int>{GameLines, TimeLines, StaticLines};
        ReplyMap replies = fetchLineReplies(fetch, kinds);
        // The replies are moved along to the window's thread, which avoids copying whole line
        // lists; the lambda is mutable so that they can be taken out and cleared.
        CLoginDlg::postToWindow([replies = std::move(replies), timeLinesOnly](CLoginDlg& dlg) mutable {
            // Cleared before the replies are applied, so a reload asked for during the rebuild or
            // by a listener of lineListsReloaded is accepted.
            dlg.linePage().m_reloadBusy = false;
            dlg.linePage().applyReplies(replies, timeLinesOnly);
            replies.clear();
            // The replies' text and trees are free again (the hourly time-line reload
            // among them): given back once the page has been rebuilt and drawn.
            dlg.scheduleMemoryRelease();
            // Emitted last, when the catalogue and the page already hold the new lists.
            emit dlg.lineListsReloaded();
        });
    }).detach();
}

// Loader step 4 (loader thread, beside the earlier steps): the three requests at once and
// the reading of their replies here; the catalogue and the page on the window's thread,
// which the blocking message waits for.
std::map<int, LineListReply> LinePage::fetchReplies(const std::atomic<bool>* stop) const
{
    // Blocks its thread until the replies are there and changes neither the catalogue nor the
    // page. The map has the form applyReplies() takes. stop is passed through, whereas
    // startReload() fetches without one.
    return fetchLineReplies(listFetcher(), {GameLines, TimeLines, StaticLines}, stop);
}

}  // namespace norvela
