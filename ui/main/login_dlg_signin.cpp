// Sign-in, registration and the verification codes: the overlay's two panels and the
// messages of the sign-in, registration and account-check workers.
#include "ui/main/login_dlg.h"

#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QLineEdit>

namespace norvela {

void CLoginDlg::setupSignInElements()
{
    bindElement(QStringLiteral("ID_btn_movelogin"), ui::UiEvent::Click, &CLoginDlg::OnBtn_movelogin);
    bindElement(QStringLiteral("ID_btn_movereg"), ui::UiEvent::Click, &CLoginDlg::OnBtn_movereg);
    bindElement(QStringLiteral("ID_Btn_LoginClick"), ui::UiEvent::Click, &CLoginDlg::OnBtnLoginClick);
    bindElement(QStringLiteral("ID_Btn_Register"), ui::UiEvent::Click, &CLoginDlg::OnBtnRegisterClick);
    bindElement(QStringLiteral("ID_ForgetCode"), ui::UiEvent::Click, &CLoginDlg::OnBtnFogetCode);
    bindElement(QStringLiteral("ID_ChangeCode"), ui::UiEvent::Click, &CLoginDlg::OnChangeCodeBtnClick);
    bindElement(QStringLiteral("ID_PhoneCode"), ui::UiEvent::Click, &CLoginDlg::OnBtnSendMsg);
    bindElement(QStringLiteral("ID_RegisterAndLogin"), ui::UiEvent::Click, &CLoginDlg::OnBtnRegisterAndLogin);

    m_elements.setVisible(QStringLiteral("ID_regmove"), false);
    m_elements.setVisible(QStringLiteral("ID_mainreg"), false);
    m_elements.setVisible(QStringLiteral("ID_PhoneCodeFull"), false);
    for (const char* id : {"ID_loginerrorbox", "ID_loginerrorpic", "ID_loginerrortext", "ID_regerrorbox",
                           "ID_regerrorpic", "ID_regerrortext"})
        m_elements.setVisible(QString::fromLatin1(id), false);
    if (auto* b = elementAs<QAbstractButton>(QStringLiteral("ID_Btn_LoginClick"))) b->setEnabled(false);
    if (auto* c = elementAs<QAbstractButton>(QStringLiteral("ID_chk_regAgreement"))) c->setChecked(true);
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_EditName"))) e->setPlaceholderText(QStringLiteral("请输入用户名"));
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_EditCode"))) {
        e->setPlaceholderText(QStringLiteral("请输入密码"));
        e->setEchoMode(QLineEdit::Password);
    }
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_BtnUserName_001"))) e->setMaxLength(13);
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_BtnUserName_002"))) {
        e->setMaxLength(30);
        e->setEchoMode(QLineEdit::Password);
    }
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_BtnpictureCheck"))) e->setMaxLength(4);
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_PhoneNum"))) e->setMaxLength(11);
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_BtnPhoneCheck"))) e->setMaxLength(6);
}

bool CLoginDlg::OnBtn_movelogin(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtn_movereg(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnLoginClick(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnRegisterClick(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnFogetCode(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnChangeCodeBtnClick(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnSendMsg(QWidget*, QEvent*)
{
    return true;
}

bool CLoginDlg::OnBtnRegisterAndLogin(QWidget*, QEvent*)
{
    return true;
}

std::intptr_t CLoginDlg::OnChkAccountEnable(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnChkAccountUnable(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnRegisterSucceed(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnSendMsg_Success(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnLoginSucceed(std::uintptr_t, std::intptr_t)
{
    // The sign-in request arrives as lParam and belongs to this handler.
    return 0;
}

void CLoginDlg::onRegErrorTimer()
{
    // The timer keeps running: later ticks hide the box again.
    m_elements.setVisible(QStringLiteral("ID_regerrorbox"), false);
    if (m_window) m_window->update();
}

}  // namespace norvela
