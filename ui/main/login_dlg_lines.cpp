// The line page's handlers on the window, forwarded to the page's own object (LinePage,
// line_page.cpp), which owns its state.
#include "ui/main/login_dlg.h"

#include <QWidget>

#include <memory>
#include <string>

namespace norvela {

void CLoginDlg::OnListSelProvince(const QModelIndex& index)
{
    m_lines->selectProvince(index);
}

void CLoginDlg::OnListSelCity(const QModelIndex& index)
{
    m_lines->selectCity(index);
}

void CLoginDlg::OnListSelLine(const QModelIndex& index)
{
    m_lines->selectLine(index);
}

bool CLoginDlg::OnBtnPageClick(QWidget* sender, QEvent*)
{
    m_lines->onButton(sender ? sender->objectName() : QString());
    return true;
}

bool CLoginDlg::OnRadLineTypeCheck(QWidget* sender, QEvent*)
{
    m_lines->onTypeRadio(sender);
    return true;
}

std::intptr_t CLoginDlg::OnEngineStartFailed(std::uintptr_t wParam, std::intptr_t)
{
    const auto text = MessageBus::take<std::string>(wParam);
    m_lines->engineStartFailed(text.get());
    return 0;
}

}  // namespace norvela
