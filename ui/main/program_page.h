// The program page (page 2) and the proxied-process table of the main window: owns the
// catalogue lists of games, simulators and browsers, the chosen-program list, the process
// table and its context menu's row, and which mode's list the page shows. The window
// forwards its handlers and the engine's process events here; the catalogue and the
// choice themselves live in the client state.
#pragma once

#include "engine/app_catalogue.h"
#include "engine/engine_window.h"
#include "ui/kit/item_model.h"

#include <QModelIndex>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

class QEvent;
class QWidget;

namespace norvela {

class CLoginDlg;

class ProgramPage {
public:
    explicit ProgramPage(CLoginDlg& dlg);
    ~ProgramPage();
    ProgramPage(const ProgramPage&) = delete;
    ProgramPage& operator=(const ProgramPage&) = delete;

    // At initialisation: the chosen-program list and the process table on the home page,
    // and the mode chips there.
    void setup();
    // Page 2's widgets, when made: the catalogue views, mode buttons and search.
    void setupPage();

    // The catalogue request and the reading of its reply (any thread but the window's).
    AppCatalogueReply fetchCatalogueReply() const;
    // The catalogue on the window's thread: the three lists and the mode in force.
    void applyCatalogue(AppCatalogueReply reply);

    // Handlers: a catalogue row clicked (chooses or drops the program), a mode button
    // toggled, the search text edited or searched for, a chosen row's delete button.
    void selectApp(const QModelIndex& index);
    void onModeButton(QWidget* sender);
    void searchTextChanged(const QString& text);
    void search();
    void deleteChosen(const QModelIndex& index);
    // The process table's context menu: true when it was opened for a row.
    bool processMenu(QEvent* event);
    void menuSelect(int itemId);

    // The mode in force: its chips, its chosen programs and the page's list of it.
    void applyRunMode(int mode);
    // A kind's list again from the catalogue; the search of the page and its end (the
    // catalogue's visibility marks, then the list).
    void buildAppList(int kind);
    void searchApps(int kind, const QString& text);
    void resetAppSearch(int kind);

    // The engine's process events and the sign-out.
    void processAdded(const ProcessEntry& entry, bool child);
    void processChanged(const ProcessEntry& entry);
    void processGone(const ProcessEntry& entry);
    void clearProcesses();
    // The process table's line address (field "name2") of a row, for the connection.
    QString processLineAddress(const QModelIndex& row) const;

    // The lists as the views show them.
    const ui::ItemModel& catalogue(int kind) const;
    const ui::ItemModel& chosen() const { return *m_chosenModel; }
    const ui::ItemModel& processes() const { return *m_processModel; }
    // The process table for the line page, which writes the NAT column (name5).
    ui::ItemModel& processTable() { return *m_processModel; }

private:
    ui::ItemModel* appModelOf(int kind) const;
    void showRunModeButtons(int runMode);
    void showRunModePanel(int runMode);  // the program page's list of that mode
    void updateAddHint();
    void addChosenApp(const std::string& name);
    void removeChosenApp(const std::string& name);
    int findProcessRow(std::uint32_t pid) const;
    void repaintWindow() const;

    CLoginDlg& m_dlg;
    std::unique_ptr<ui::ItemModel> m_gameModel, m_simulatorModel, m_browserModel;
    std::unique_ptr<ui::ItemModel> m_chosenModel, m_processModel;
    int m_appPanelMode = 1;  // whose list the page shows: games until a mode is applied
    int m_menuPid = 0;       // pid of the row the process table's context menu is for
};

}  // namespace norvela
