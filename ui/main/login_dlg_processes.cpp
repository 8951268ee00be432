// The program catalogue page (games, simulators, browsers), the chosen-program list
// and the proxied-process table with its context menu and the engine's events.
#include "ui/main/login_dlg.h"

#include "ui/kit/item_model.h"
#include "ui/kit/template_delegate.h"
#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QItemSelectionModel>
#include <QLineEdit>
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

bool CLoginDlg::OnProcListRButtonUp(QWidget*, QEvent*)
{
    return false;
}

void CLoginDlg::OnWndMenuSelect(int) {}

std::intptr_t CLoginDlg::OnDriverMessage(std::uintptr_t, std::intptr_t)
{
    // wParam: the event's data, owned by this handler; lParam: the event kind.
    return 0;
}

void CLoginDlg::onProcessQueryTimer() {}

void CLoginDlg::fetchProcessConfig() {}

}  // namespace norvela
