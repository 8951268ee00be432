// The line page: provinces, cities and lines of the kind in force, the kind radios,
// OK and refresh, the discard question and the engine-restart progress overlay.
#include "ui/main/login_dlg.h"

#include "app/client_state.h"

#include "ui/kit/item_model.h"
#include "ui/kit/template_delegate.h"
#include "ui/main/window_messages.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QProgressBar>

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
        *l.model = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name1"), QStringLiteral("name2")});
        auto* view = elementAs<QAbstractItemView>(QString::fromLatin1(l.id));
        if (!view) continue;
        view->setModel(l.model->get());
        view->setItemDelegate(new ui::TemplateDelegate(tmpl, view));  // owned by the view
        view->setSelectionMode(QAbstractItemView::MultiSelection);
        view->setMouseTracking(true);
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
    if (auto* bar = elementAs<QProgressBar>(QStringLiteral("ID_prg_runpic"))) bar->setRange(0, 100);
    m_elements.setVisible(QStringLiteral("ID_ui_runpicbk"), false);
}

void CLoginDlg::OnListSelProvince(const QModelIndex&) {}

void CLoginDlg::OnListSelCity(const QModelIndex&) {}

void CLoginDlg::OnListSelLine(const QModelIndex&) {}

bool CLoginDlg::OnBtnPageClick(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnRadLineTypeCheck(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::confirmDiscardAreaEdits()
{
    // Nothing is pending until the line catalogue keeps edits.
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
    // The overlay completes when the engine reports that it is ready.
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

void CLoginDlg::refreshTimeLines()
{
    if (m_services.reloadTimeLines) m_services.reloadTimeLines();
}

void CLoginDlg::loadSavedRegionChoice()
{
    if (m_services.loadSavedRegionChoice) m_services.loadSavedRegionChoice();
}

void CLoginDlg::fetchLineLists()
{
    if (m_services.loadLineLists) m_services.loadLineLists(ClientState::instance().lineType);
}

void CLoginDlg::saveRegionChoice()
{
    if (m_services.saveRegionChoice) m_services.saveRegionChoice();
}

}  // namespace norvela
