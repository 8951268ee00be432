// The account area, the drop-down menu entries, the option page and the pay and web
// pages, with the messages of their request workers.
#include "ui/main/login_dlg.h"

#include "app/client_state.h"
#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QLabel>

namespace norvela {

void CLoginDlg::setupAccountElements()
{
    for (const char* id : {"ID_UserNameText", "ID_Viptext", "ID_Text_LastTime", "ID_sht_userDevCount"})
        if (auto* l = elementAs<QLabel>(QString::fromLatin1(id))) l->clear();
    bindElement(QStringLiteral("ID_Btn_Recharge"), ui::UiEvent::Click, &CLoginDlg::OnBtn_Recharge);
    bindElement(QStringLiteral("ID_Btn_UserCenter"), ui::UiEvent::Click, &CLoginDlg::OnBtn_UserCenter);
    bindElement(QStringLiteral("ID_Btn_MealPay"), ui::UiEvent::Click, &CLoginDlg::OnBtn_MealPay);
    bindElement(QStringLiteral("ID_BtnVistHomepage"), ui::UiEvent::Click, &CLoginDlg::OnBtnVistHomepage);
    bindElement(QStringLiteral("ID_TovaskerLogo"), ui::UiEvent::LButtonUp, &CLoginDlg::OnBtnVistHomepage);
    bindElement(QStringLiteral("ID_BtnSystemsetBack"), ui::UiEvent::Click, &CLoginDlg::OnBtnSystemsetBack);
    bindElement(QStringLiteral("@ID_btn_loginout"), ui::UiEvent::Click, &CLoginDlg::OnBtnSystemsetBack);
    bindElement(QStringLiteral("ID_UserInfo"), ui::UiEvent::Click, &CLoginDlg::OnBtn_AmendBind);
    bindElement(QStringLiteral("ID_Shop"), ui::UiEvent::Click, &CLoginDlg::OnBtn_Recharge);
    bindElement(QStringLiteral("ID_mainPage"), ui::UiEvent::Click, &CLoginDlg::OnBtnVistHomepage);
    bindElement(QStringLiteral("ID_ExitLogin"), ui::UiEvent::Click, &CLoginDlg::OnBtnSystemsetBack);
    bindElement(QStringLiteral("ID_btn_jumpMainWeb"), ui::UiEvent::Click, &CLoginDlg::OnBtnJumpMainWeb);
    bindElement(QStringLiteral("ID_btn_regAgreement"), ui::UiEvent::Click, &CLoginDlg::OnBtn_RegAgreement);
    for (const char* id : {"@ID_btn_reuseLastIP", "@ID_btn_virtualmac", "@ID_btn_hidetotask"})
        bindElement(QString::fromLatin1(id), ui::UiEvent::Click, &CLoginDlg::OnBtnChkOption);
    m_elements.setVisible(QStringLiteral("ID_ExitLogin"), false);
    m_elements.setVisible(QStringLiteral("ID_btn_jumpMainWeb"), false);
}

bool CLoginDlg::OnBtn_Recharge(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtn_UserCenter(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtn_MealPay(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnVistHomepage(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnSystemsetBack(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtn_AmendBind(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnJumpMainWeb(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtn_RegAgreement(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnChkOption(QWidget* sender, QEvent*)
{
    // Keeps the stored options in step with the check boxes until the full option
    // page handler lands.
    auto* box = qobject_cast<QAbstractButton*>(sender);
    if (!box) return true;
    auto& st = ClientState::instance();
    const QString id = sender->objectName();
    if (id == QLatin1String("@ID_btn_hidetotask")) st.hideToTask = box->isChecked();
    else if (id == QLatin1String("@ID_btn_virtualmac")) st.useVirtualMac = box->isChecked();
    else if (id == QLatin1String("@ID_btn_reuseLastIP")) st.reuseIp = box->isChecked();
    return true;
}

void CLoginDlg::openHelpPage() {}

void CLoginDlg::loadPayPage() {}

void CLoginDlg::bindPayScriptFunction() {}

std::intptr_t CLoginDlg::OnJsback_Jump(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnGetUserInfo(std::uintptr_t, std::intptr_t)
{
    // wParam carries a RequestResult that belongs to this handler.
    return 0;
}

std::intptr_t CLoginDlg::OnHeartbeat(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnJumpUrl_Success(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnTreadNormal_Back(std::uintptr_t, std::intptr_t)
{
    return 0;
}

}  // namespace norvela
