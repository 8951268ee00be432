// The line page (page 3) of the main window: owns the province, city and line models, the
// check picture of chosen rows, each line's latency and NAT type with their probers, the
// reload of the line lists and the engine-restart progress overlay. The window forwards
// its handlers here; the line choice itself lives in the line catalogue.
#pragma once

#include "engine/line_catalogue.h"
#include "engine/line_loading.h"
#include "nattype/line_nat_prober.h"
#include "ui/kit/item_model.h"
#include "ui/main/line_latency.h"

#include <QModelIndex>
#include <QPixmap>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace norvela {

class CLoginDlg;

class LinePage {
public:
    explicit LinePage(CLoginDlg& dlg);
    ~LinePage();
    LinePage(const LinePage&) = delete;
    LinePage& operator=(const LinePage&) = delete;

    // At initialisation: the models, the probers and the check picture of the folder
    // "client" of the resource folder beside the program in programDir.
    void setup(const std::string& programDir);
    // Page 3's widgets, when made: the views on the models, buttons, radios and rows.
    void setupPage();

    // The lists' clicks: each toggles the row's pending choice ("全部" of the lines checks
    // every row without a rebuild).
    void selectProvince(const QModelIndex& index);
    void selectCity(const QModelIndex& index);
    void selectLine(const QModelIndex& index);
    // OK (commit and restart the engine) and refresh (reload the lists).
    void onButton(const QString& id);
    // A kind radio checked by the user: switches and restarts the engine.
    void onTypeRadio(QWidget* radio);
    // Shows the lines of `type`; false when it is in force already and not forced.
    bool switchLineType(int type, bool forced);
    // Before leaving the page: true when there are no pending edits or the user gives them up.
    bool confirmDiscardEdits();
    // The page has been shown: OK disabled, latencies and NAT types measured.
    void pageShown();

    // The restart overlay: shown and counting while the engine restarts, completed when it
    // reports ready, closed with the engine's text when it could not start.
    void restartEngineWithProgress();
    void onRestartProgressTimer();  // timer 1105
    void completeRestartProgress();
    void engineStartFailed(const std::string* text);

    // Reloads: the requests off the window's thread, applied on it (lineListsReloaded).
    void startReload(bool timeLinesOnly);
    bool reloadBusy() const { return m_reloadBusy; }
    // The three kinds' replies, asked for at once and read (any thread but the window's);
    // `stop` ends the transfers early.
    std::map<int, LineListReply> fetchReplies(const std::atomic<bool>* stop) const;
    void applyReplies(std::map<int, LineListReply>& replies, bool timeLinesOnly);
    // The three lists again from the catalogue (a page not made yet is listed when made).
    void rebuild();

    // The NAT type measured for the committed line at `ip`, into the process table's row.
    void showProcessNat(const QModelIndex& row, const std::string& ip);

    // The lists as the views show them.
    const ui::ItemModel& provinces() const { return *m_provinceModel; }
    const ui::ItemModel& cities() const { return *m_cityModel; }
    const ui::ItemModel& lines() const { return *m_lineModel; }

private:
    struct LatencyState {
        bool pending = false;
        bool measured = false;
        std::optional<int> ms;
        std::int64_t at = 0;  // tick count of the measurement
    };

    bool pageMade() const;
    void showLineTypeRadio(int type);
    void rebuildProvinceList();
    void rebuildCityList();
    void rebuildLineList();
    void toggleRegionRow(ui::ItemModel& model, const QModelIndex& index, bool province);
    ui::ItemRow checkRow(QStringList fields, bool checked) const;
    void setRowChecked(ui::ItemModel& model, const QModelIndex& index, bool checked);
    std::function<std::string(int)> listFetcher() const;

    static std::string latencyKey(const LineInfo& line);
    QString latencyText(const LineInfo& line) const;
    static QString latencyShown(std::optional<int> ms);
    int latencySortKey(const LineInfo& line) const;
    void probeLatencies();
    void onLineLatency(const std::string& key, std::optional<int> ms);

    // NAT types (line_page_nat.cpp).
    void setupNat();
    void probeNat(bool asked);
    void onLineNat(const std::string& key, nattype::NatType type);
    QString natText(const std::string& key) const;

    CLoginDlg& m_dlg;
    std::unique_ptr<ui::ItemModel> m_provinceModel, m_cityModel, m_lineModel;
    QPixmap m_checkImage;  // "list_item_sel.png" of the folder "client"
    bool m_reloadBusy = false;
    bool m_sortByLatency = false;
    int m_progress = 0;  // of the restart overlay
    std::map<std::string, LatencyState> m_latency;  // by ip:port
    std::vector<std::string> m_lineRowKeys;          // ip:port of each line row ("" for 全部)
    std::unique_ptr<LineLatencyProber> m_latencyProber;
    std::unique_ptr<LineNatProber> m_natProber;
};

}  // namespace norvela
