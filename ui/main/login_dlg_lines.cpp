// The line page: provinces, cities and lines of the kind in force, the kind radios,
// OK and refresh, the discard question and the engine-restart progress overlay.
#include "ui/main/login_dlg.h"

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

void CLoginDlg::setupLineElements()
{
    const QString tmpl = QStringLiteral("list_item_area.xml");
    struct ListSetup {
        const char* id;
        std::unique_ptr<ui::ItemModel>* model;
        void (CLoginDlg::*onSelect)(const QModelIndex&);
    };
    const ListSetup lists[] = {
        {"ID_lst_Province", &m_provinceModel, &CLoginDlg::OnListSelProvince},
        {"ID_list_city", &m_cityModel, &CLoginDlg::OnListSelCity},
        {"ID_lst_arealine", &m_lineModel, &CLoginDlg::OnListSelLine},
    };
    for (const auto& l : lists) {
        *l.model = std::make_unique<ui::ItemModel>(
            QStringList{QStringLiteral("name1"), QStringLiteral("name2"), QStringLiteral("name3"), QStringLiteral("name4")});
    }
    if (auto* bar = elementAs<QProgressBar>(QStringLiteral("ID_prg_runpic"))) bar->setRange(0, 100);
    m_elements.setVisible(QStringLiteral("ID_ui_runpicbk"), false);

    // The check picture of chosen rows, from the folder "client" of the resource folder.
    m_checkImage = QPixmap(QString::fromStdString(
        platform::joinPath(platform::joinPath(platform::joinPath(m_programDir, "tovasker"), "client"),
                           "list_item_sel.png")));
    m_latencyProber = std::make_unique<LineLatencyProber>([](const std::string& key, std::optional<int> ms) {
        postToWindow([key, ms](CLoginDlg& dlg) { dlg.onLineLatency(key, ms); });
    });
    setupLineNat();
}

void CLoginDlg::setupLinePage()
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
        auto* view = elementAs<QAbstractItemView>(QString::fromLatin1(l.id));
        if (!view) continue;
        view->setModel(l.model);
        // Line rows also show the NAT type (name4); owned by the view.
        view->setItemDelegate(new ui::TemplateDelegate(
            l.model == m_lineModel.get() ? QStringLiteral("list_item_line.xml") : tmpl, view));
        view->setSelectionMode(QAbstractItemView::MultiSelection);
        view->setMouseTracking(true);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view->verticalScrollBar()->setSingleStep(35);
        auto handler = l.onSelect;
        connect(view, &QAbstractItemView::clicked, this, [this, handler](const QModelIndex& i) { (this->*handler)(i); });
    }
    bindElement(QStringLiteral("@ID_btn_sellineok"), ui::UiEvent::Click, &CLoginDlg::OnBtnPageClick);
    bindElement(QStringLiteral("ID_btn_refreshline"), ui::UiEvent::Click, &CLoginDlg::OnBtnPageClick);
    for (const char* id : {"ID_BtnPriousPage", "ID_BtnNextPage", "ID_BtnFistPage", "ID_BtnSecondPage", "ID_BtnThirdPage",
                           "ID_BtnFourthPage", "ID_BtnFivethPage", "ID_BtnLastPage"})
        bindElement(QString::fromLatin1(id), ui::UiEvent::Click, &CLoginDlg::OnBtnPageClick);
    for (const char* id : {"ID_rad_linegame", "ID_rad_linetime", "ID_btn_linestatic"})
        bindElement(QString::fromLatin1(id), ui::UiEvent::CheckChanged, &CLoginDlg::OnRadLineTypeCheck);
    bindElement(QStringLiteral("ID_btn_refreshline"), ui::UiEvent::LButtonUp, &CLoginDlg::OnCommonLButtonUp);
    showLineTypeRadio(lineTypeInForce(ClientState::instance().lineType));

    if (auto* sort = elementAs<QAbstractButton>(QStringLiteral("ID_btn_lineSortLatency"))) {
        {
            const QSignalBlocker block(sort);
            sort->setChecked(m_sortLinesByLatency);
        }
        connect(sort, &QAbstractButton::toggled, this, [this](bool on) {
            m_sortLinesByLatency = on;
            rebuildLineList();
        });
    }
    // The rows: until now the choices lived in the line catalogue alone.
    rebuildLinePage();
}

void CLoginDlg::showLineTypeRadio(int type)
{
    const char* id = type == GameLines ? "ID_rad_linegame" : type == StaticLines ? "ID_btn_linestatic" : "ID_rad_linetime";
    if (!pageMade(QStringLiteral("ID_ui_lineSelect"))) return;  // set from the state when made
    if (auto* radio = elementAs<QAbstractButton>(QString::fromLatin1(id))) {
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

ui::ItemRow CLoginDlg::checkRow(QStringList fields, bool checked) const
{
    ui::ItemRow row;
    row.fields = std::move(fields);
    row.checked = checked;
    row.data = checked ? 1 : 0;
    if (checked) row.picture = m_checkImage;
    return row;
}

void CLoginDlg::setRowChecked(ui::ItemModel& model, const QModelIndex& index, bool checked)
{
    model.setChecked(index, checked);
    model.setPicture(index, checked ? m_checkImage : QPixmap());
    model.setData(index, checked ? 1 : 0, ui::ItemModel::RowDataRole);
}

void CLoginDlg::rebuildProvinceList()
{
    if (!pageMade(QStringLiteral("ID_ui_lineSelect"))) return;  // listed from the catalogue when made
    std::vector<ui::ItemRow> rows;
    for (const RegionRow& r : LineCatalogue::instance().provinceRows())
        rows.push_back(checkRow({fromAnsi(r.name), QString()}, r.checked));
    m_provinceModel->setRows(std::move(rows));
    if (m_window) m_window->update();
}

void CLoginDlg::rebuildCityList()
{
    if (!pageMade(QStringLiteral("ID_ui_lineSelect"))) return;  // listed from the catalogue when made
    std::vector<ui::ItemRow> rows;
    for (const RegionRow& r : LineCatalogue::instance().cityRows())
        rows.push_back(checkRow({fromAnsi(r.name), QString()}, r.checked));
    m_cityModel->setRows(std::move(rows));
    if (m_window) m_window->update();
}

void CLoginDlg::rebuildLineList()
{
    if (!pageMade(QStringLiteral("ID_ui_lineSelect"))) return;  // listed from the catalogue when made
    std::vector<LineRow> lines = LineCatalogue::instance().lineRows();
    if (m_sortLinesByLatency && lines.size() > 2) {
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
        m_lineRowKeys.push_back(r.isAll ? std::string() : latencyKey(r.line));
        const QString text = r.isAll ? QStringLiteral("全部")
                                     : converted(r.line.city) + converted(r.line.isp) + QLatin1Char('(') +
                                           maskedAddress(r.line.ip) + QLatin1Char(')');
        rows.push_back(checkRow({text, QString::number(r.isAll ? -1 : r.line.id),
                                 r.isAll ? QString() : latencyText(r.line),
                                 r.isAll ? QString() : natText(latencyKey(r.line))},
                                r.checked));
    }
    m_lineModel->setRows(std::move(rows));
    if (m_window) m_window->update();
    probeLineLatencies();
}

// ---------------------------------------------------------------------------------
// Latency of the lines: measured in the background while the page is shown, at most once
// a minute per line.

std::string CLoginDlg::latencyKey(const LineInfo& line)
{
    return line.ip + ':' + line.port;
}

QString CLoginDlg::latencyText(const LineInfo& line) const
{
    const auto it = m_latency.find(latencyKey(line));
    if (it == m_latency.end() || !it->second.measured) return QString();
    return latencyShown(it->second.ms);
}

QString CLoginDlg::latencyShown(std::optional<int> ms)
{
    if (!ms) return QStringLiteral("—");
    // A loopback or LAN line answers within the millisecond.
    return *ms < 1 ? QStringLiteral("<1 ms") : QStringLiteral("%1 ms").arg(*ms);
}

int CLoginDlg::latencySortKey(const LineInfo& line) const
{
    const auto it = m_latency.find(latencyKey(line));
    if (it == m_latency.end() || !it->second.ms) return std::numeric_limits<int>::max();
    return *it->second.ms;
}

void CLoginDlg::probeLineLatencies()
{
    probeLineNat(false);  // the lines' NAT types are asked for on the same occasions
    if (!m_latencyProber || !m_elements.isVisible(QStringLiteral("ID_ui_lineSelect"))) return;
    const std::int64_t now = platform::tickCount();
    std::vector<LatencyTarget> targets;
    for (const LineRow& r : LineCatalogue::instance().lineRows()) {
        if (r.isAll) continue;
        const std::string key = latencyKey(r.line);
        LatencyState& state = m_latency[key];
        if (state.pending || (state.measured && now - state.at < 60000)) continue;
        state.pending = true;
        targets.push_back({r.line.ip, std::atoi(r.line.port.c_str())});
    }
    if (!targets.empty()) m_latencyProber->probe(targets);
}

void CLoginDlg::onLineLatency(const std::string& key, std::optional<int> ms)
{
    LatencyState& state = m_latency[key];
    state.pending = false;
    state.measured = true;
    state.ms = ms;
    state.at = platform::tickCount();
    const QString text = latencyShown(ms);
    for (size_t r = 0; r < m_lineRowKeys.size() && static_cast<int>(r) < m_lineModel->topCount(); ++r) {
        if (m_lineRowKeys[r] == key)
            m_lineModel->setField(m_lineModel->index(static_cast<int>(r), 0), QStringLiteral("name3"), text);
    }
}

void CLoginDlg::rebuildLinePage()
{
    rebuildProvinceList();
    rebuildCityList();
    rebuildLineList();
}


// ---------------------------------------------------------------------------------
// Handlers

namespace {

void clearSelection(QAbstractItemView* view)
{
    if (view && view->selectionModel()) view->selectionModel()->clearSelection();
}

}  // namespace

void CLoginDlg::toggleRegionRow(ui::ItemModel& model, const QModelIndex& index, bool province)
{
    if (!index.isValid()) return;
    const QModelIndex at = index.siblingAtColumn(0);
    const QString name = cutToBuffer(model.field(at, QStringLiteral("name1")), 100);
    const bool on = !at.data(ui::ItemModel::CheckedRole).toBool();
    setRowChecked(model, at, on);
    auto& catalogue = LineCatalogue::instance();
    if (province) catalogue.toggleProvince(toAnsi(name), on);
    else catalogue.toggleCity(toAnsi(name), on);
    if (QWidget* ok = element(QStringLiteral("@ID_btn_sellineok"))) ok->setEnabled(true);
    const bool all = name == QStringLiteral("全部");
    if (province) {
        if (all) rebuildProvinceList();
        rebuildCityList();
    } else if (all) {
        rebuildCityList();
    }
    rebuildLineList();
    clearSelection(elementAs<QAbstractItemView>(province ? QStringLiteral("ID_lst_Province")
                                                         : QStringLiteral("ID_list_city")));
}

void CLoginDlg::OnListSelProvince(const QModelIndex& index)
{
    toggleRegionRow(*m_provinceModel, index, true);
}

void CLoginDlg::OnListSelCity(const QModelIndex& index)
{
    toggleRegionRow(*m_cityModel, index, false);
}

void CLoginDlg::OnListSelLine(const QModelIndex& index)
{
    if (!index.isValid()) return;
    const QModelIndex at = index.siblingAtColumn(0);
    const int id = m_lineModel->field(at, QStringLiteral("name2")).toInt();
    const bool on = !at.data(ui::ItemModel::CheckedRole).toBool();
    if (at.row() == 0) {
        // "全部": every row follows, without a rebuild.
        for (int r = 0; r < m_lineModel->topCount(); ++r) setRowChecked(*m_lineModel, m_lineModel->index(r, 0), on);
    } else {
        setRowChecked(*m_lineModel, at, on);
    }
    LineCatalogue::instance().toggleLine(id, on);
    if (QWidget* ok = element(QStringLiteral("@ID_btn_sellineok"))) ok->setEnabled(true);
    clearSelection(elementAs<QAbstractItemView>(QStringLiteral("ID_lst_arealine")));
}

bool CLoginDlg::OnBtnPageClick(QWidget* sender, QEvent*)
{
    const QString id = sender ? sender->objectName() : QString();
    if (id == QLatin1String("ID_btn_refreshline")) {
        probeLineNat(true);
        startLineReload(false);
    } else if (id == QLatin1String("@ID_btn_sellineok")) {
        LineCatalogue::instance().commit();
        engineClearLineList();
        if (QWidget* ok = element(QStringLiteral("@ID_btn_sellineok"))) ok->setEnabled(false);
        restartEngineWithProgress();
    }
    return true;
}

bool CLoginDlg::OnRadLineTypeCheck(QWidget* sender, QEvent*)
{
    auto* radio = qobject_cast<QAbstractButton*>(sender);
    if (!radio || !radio->isChecked()) return true;
    const QString id = radio->objectName();
    const int type = id == QLatin1String("ID_rad_linegame")     ? GameLines
                     : id == QLatin1String("ID_rad_linetime")   ? TimeLines
                     : id == QLatin1String("ID_btn_linestatic") ? StaticLines
                                                                : 0;
    if (type && switchLineType(type, false)) restartEngineWithProgress();
    return true;
}

bool CLoginDlg::switchLineType(int type, bool forced)
{
    auto& st = ClientState::instance();
    if (!forced && type == st.lineType) return false;
    auto& catalogue = LineCatalogue::instance();
    engineRemoveLines(catalogue.committedLines());
    catalogue.setCurrentType(type);
    showLineTypeRadio(type);
    const std::uint32_t start = platform::tickCount();
    rebuildLinePage();
    const std::uint32_t rebuilt = platform::tickCount();
    platform::debugOutput("rebuild time " + std::to_string(rebuilt - start) + " \n");
    engineAddLines(catalogue.committedLines());
    platform::debugOutput("addline time " + std::to_string(platform::tickCount() - rebuilt) + " \n");
    st.lineType = type;
    return true;
}

bool CLoginDlg::confirmDiscardAreaEdits()
{
    if (!LineCatalogue::instance().isModified()) return true;
    if (showTipChoice(QStringLiteral("是否放弃修改当前选中地区!"), QStringLiteral("放弃"), QStringLiteral("取消")) != 1)
        return false;
    LineCatalogue::instance().revert();
    rebuildLinePage();
    return true;
}

void CLoginDlg::restartEngineWithProgress()
{
    if (auto* bar = elementAs<QProgressBar>(QStringLiteral("ID_prg_runpic"))) bar->setValue(0);
    if (auto* text = elementAs<QLabel>(QStringLiteral("ID_sht_runpictext"))) text->setText(QStringLiteral("0%"));
    m_elements.setVisible(QStringLiteral("ID_ui_runpicbk"), true);
    if (QWidget* w = element(QStringLiteral("ID_ui_runpicbk"))) w->raise();
    m_progress = 0;
    m_timers.start(wm::kTimerRestartProgress, 100);
    // The overlay completes when the engine reports that it is ready, or closes when the
    // engine cannot be started (message kMsgEngineStartFailed).
    if (m_services.restartEngine) m_services.restartEngine();
}

void CLoginDlg::onRestartProgressTimer()
{
    if (auto* bar = elementAs<QProgressBar>(QStringLiteral("ID_prg_runpic"))) bar->setValue(m_progress);
    if (auto* text = elementAs<QLabel>(QStringLiteral("ID_sht_runpictext")))
        text->setText(QString::number(m_progress) + QLatin1Char('%'));
    ++m_progress;
    if (m_progress >= 100) m_timers.stop(wm::kTimerRestartProgress);
}

std::intptr_t CLoginDlg::OnEngineStartFailed(std::uintptr_t wParam, std::intptr_t)
{
    std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(wParam));
    m_timers.stop(wm::kTimerRestartProgress);
    m_elements.setVisible(QStringLiteral("ID_ui_runpicbk"), false);
    const QString shown = text ? QString::fromStdString(*text) : QStringLiteral("错误码： ");
    if (m_services.messageBox) m_services.messageBox(shown, QString());
    else showSystemMessage(text ? std::string_view(*text) : std::string_view(), std::string_view());
    return 0;
}

// ---------------------------------------------------------------------------------
// Loading the lists: the requests run off the window's thread, the catalogue is filled
// and the page rebuilt on it.

namespace {

using ReplyMap = std::map<int, LineListReply>;

}  // namespace

std::function<std::string(int)> CLoginDlg::lineListFetcher() const
{
    if (m_services.fetchLineList) return m_services.fetchLineList;
    return [](int type) { return requestLineList(type); };
}

void CLoginDlg::applyLineReplies(std::map<int, LineListReply>& replies, bool timeLinesOnly)
{
    LineLoadHooks hooks = serviceLineLoadHooks();
    // Each reply is taken once, already read: the window's thread only fills the catalogue.
    hooks.fetchList = [&replies](int type) {
        const auto it = replies.find(type);
        return it == replies.end() ? LineListReply() : std::move(it->second);
    };
    hooks.clearLineList = [] { engineClearLineList(); };
    hooks.switchLineType = [this](int type) { switchLineType(type, true); };
    hooks.rebuildPage = [this] { rebuildLinePage(); };
    auto& catalogue = LineCatalogue::instance();
    if (timeLinesOnly) norvela::refreshTimeLines(catalogue, hooks);
    else loadAllLineLists(catalogue, hooks, ClientState::instance().lineType);
}

void CLoginDlg::startLineReload(bool timeLinesOnly)
{
    if (m_lineReloadBusy) return;
    m_lineReloadBusy = true;
    auto fetch = lineListFetcher();
    std::thread([fetch = std::move(fetch), timeLinesOnly]() mutable {
        // The full load stops at the first kind the service refuses; asking for all three
        // at once and applying them in order gives the same result.
        const std::vector<int> kinds =
            timeLinesOnly ? std::vector<int>{TimeLines} : std::vector<int>{GameLines, TimeLines, StaticLines};
        ReplyMap replies = fetchLineReplies(fetch, kinds);
        postToWindow([replies = std::move(replies), timeLinesOnly](CLoginDlg& dlg) mutable {
            dlg.m_lineReloadBusy = false;
            dlg.applyLineReplies(replies, timeLinesOnly);
            replies.clear();
            // The replies' text and trees are free again (the hourly time-line reload
            // among them): given back once the page has been rebuilt and drawn.
            dlg.scheduleMemoryRelease();
            emit dlg.lineListsReloaded();
        });
    }).detach();
}

void CLoginDlg::refreshTimeLines()
{
    startLineReload(true);
}

void CLoginDlg::loadSavedRegionChoice()
{
    if (m_services.loadSavedRegionChoice) m_services.loadSavedRegionChoice();
}

// Loader step 4 (loader thread, beside the earlier steps): the three requests at once and
// the reading of their replies here; the catalogue and the page on the window's thread,
// which the blocking message waits for.
std::map<int, LineListReply> CLoginDlg::fetchLineListReplies()
{
    return fetchLineReplies(lineListFetcher(), {GameLines, TimeLines, StaticLines}, &m_loaderStop);
}

std::intptr_t CLoginDlg::OnRunOnWindow(std::uintptr_t wParam, std::intptr_t)
{
    // The sender keeps ownership and waits: the task runs here and now.
    if (const auto* task = reinterpret_cast<const std::function<void()>*>(wParam)) (*task)();
    return 0;
}

void CLoginDlg::saveRegionChoice()
{
    if (m_services.saveRegionChoice) m_services.saveRegionChoice();
}

}  // namespace norvela
