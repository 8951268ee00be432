// One-click connection: the connect and disconnect buttons, the protocol radios, the
// process table's selection and the messages of the connect and hang-up workers.
#include "ui/main/login_dlg.h"

#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QItemSelectionModel>

namespace norvela {

void CLoginDlg::setupConnectionElements()
{
    bindElement(QStringLiteral("ID_ChangeIP"), ui::UiEvent::Click, &CLoginDlg::OnBtnIPClick);
    bindElement(QStringLiteral("ID_UnConect"), ui::UiEvent::Click, &CLoginDlg::OnBtnUnConectClick);
    bindElement(QStringLiteral("ID_Rad12pv"), ui::UiEvent::CheckChanged, &CLoginDlg::OnRadSelect);
    bindElement(QStringLiteral("ID_RadPPTP"), ui::UiEvent::CheckChanged, &CLoginDlg::OnRadSelect);
    if (QWidget* w = element(QStringLiteral("ID_ChangeIP"))) w->setToolTip(QStringLiteral("点击可一键连接"));
    if (QWidget* w = element(QStringLiteral("ID_UnConect"))) w->setToolTip(QStringLiteral("点击可断开连接"));
    if (auto* r = elementAs<QAbstractButton>(QStringLiteral("ID_Rad12pv"))) {
        const QSignalBlocker block(r);
        r->setChecked(true);
    }
    m_elements.setVisible(QStringLiteral("ID_AddUI"), true);
    m_elements.setVisible(QStringLiteral("ID_LineFullTip"), true);
    m_elements.setVisible(QStringLiteral("ID_AddUI2"), false);
}

bool CLoginDlg::OnBtnIPClick(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnUnConectClick(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnRadSelect(QWidget*, QEvent*)
{
    return true;
}

void CLoginDlg::OnListSelectChange_Line(const QModelIndex&) {}

std::intptr_t CLoginDlg::OnDisconnected(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnConnect_Success(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnConnect_Failed(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnConnect_Ing(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnConnect_Back(std::uintptr_t, std::intptr_t)
{
    return 0;
}

}  // namespace norvela
