// Notices, the message page, the customer-service list, the advert rotator and the
// update prompt, with the start-up loader's steps that fetch their data.
#include "ui/main/login_dlg.h"

#include "ui/kit/item_model.h"
#include "ui/kit/template_delegate.h"
#include "ui/main/window_messages.h"

#include <QAbstractItemView>
#include <QTreeView>

namespace norvela {

void CLoginDlg::setupNoticeElements()
{
    m_msgModel = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name1"), QStringLiteral("name2"),
                                                             QStringLiteral("name3"), QStringLiteral("name4")});
    if (auto* view = elementAs<QTreeView>(QStringLiteral("@ID_lst_msginfo"))) {
        view->setModel(m_msgModel.get());
        view->setItemDelegate(new ui::TemplateDelegate(QStringLiteral("lvtmp_msgitem.xml"), view));  // owned by the view
        view->setHeaderHidden(true);
        view->setUniformRowHeights(false);
        connect(view, &QTreeView::expanded, this, [this](const QModelIndex& i) { OnLVMsgExpand(i); });
    }
    m_kefuModel = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name"), QStringLiteral("name1")});
    for (const char* row : {"问题反馈", "商业合作", "在线客服"}) {
        ui::ItemRow r;
        r.fields << QString::fromUtf8(row);
        m_kefuModel->addRow(std::move(r));
    }
    if (auto* view = elementAs<QAbstractItemView>(QStringLiteral("ID_lst_kefu"))) {
        view->setModel(m_kefuModel.get());
        view->setItemDelegate(new ui::TemplateDelegate(QStringLiteral("list_kefu_tmp.xml"), view));  // owned by the view
        view->setMouseTracking(true);
        connect(view, &QAbstractItemView::clicked, this, [this](const QModelIndex& i) { OnListKefuSelect(i); });
    }
    bindElement(QStringLiteral("ID_btn_keful"), ui::UiEvent::Click, &CLoginDlg::OnBtnKefuList);
    bindElement(QStringLiteral("ID_ui_kefylist"), ui::UiEvent::MouseLeave, &CLoginDlg::OnKefuListLeave);
    bindElement(QStringLiteral("ID_ui_adspic"), ui::UiEvent::LButtonUp, &CLoginDlg::OnADSLButtonUp);
    m_elements.setVisible(QStringLiteral("ID_ui_kefylist"), false);
}

std::intptr_t CLoginDlg::OnFindNewVersion(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnGetStreamInfo(std::uintptr_t, std::intptr_t)
{
    return 0;
}

bool CLoginDlg::OnADSLButtonUp(QWidget*, QEvent*)
{
    return false;
}

void CLoginDlg::OnLVMsgExpand(const QModelIndex&) {}

bool CLoginDlg::OnBtnKefuList(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_ui_kefylist"), true);
    if (QWidget* w = element(QStringLiteral("ID_ui_kefylist"))) w->raise();
    return true;
}

bool CLoginDlg::OnKefuListLeave(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_ui_kefylist"), false);
    return false;
}

void CLoginDlg::OnListKefuSelect(const QModelIndex&) {}

bool CLoginDlg::checkForNewVersion()
{
    return false;
}

void CLoginDlg::fetchStartupConfig() {}

void CLoginDlg::fetchPictureStream() {}

void CLoginDlg::fetchAdverts() {}

void CLoginDlg::downloadCooperationQr() {}

void CLoginDlg::startAdvertRotator() {}

void CLoginDlg::onAdvertTimer() {}

}  // namespace norvela
