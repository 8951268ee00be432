// Page switching: the six pages, the side page buttons and the small handlers that
// move between the home page's areas.
#include "ui/main/login_dlg.h"

#include <QAbstractButton>

#include <array>

namespace norvela {

namespace {

// Turns a page number from 1 to 6 into a set of visible elements and keeps the side navigation in
// step with it. A button's handler finds the number from the sender's object name, and showPage
// applies that row of a fixed table, then tells the line and pay pages' own objects. A few
// handlers bypass the table and flip single elements, such as the hover tips.
struct PageEntry {
    std::initializer_list<const char*> shown;
    std::initializer_list<const char*> hidden;
};

// Which elements each page shows and hides, page 1 first.
const std::array<PageEntry, 6>& pageTable()
{
    // Each row names the same eight elements once, split between shown and hidden, so the result
    // doesn't depend on the page being left. An element missing from a row would keep the state
    // the previous page gave it.
    static const std::array<PageEntry, 6> table{{
        {{"ID_Ele_LineList", "ID_Ele_PidList", "ID_ui_subSelList"},
         {"@ID_ui_msgpage", "@ID_ui_optionpage", "ID_ui_procSel", "ID_ui_lineSelect", "@ID_ui_payPage"}},
        {{"ID_ui_procSel"},
         {"@ID_ui_msgpage", "@ID_ui_optionpage", "ID_ui_lineSelect", "@ID_ui_payPage", "ID_Ele_LineList",
          "ID_Ele_PidList", "ID_ui_subSelList"}},
        {{"ID_ui_lineSelect"},
         {"@ID_ui_msgpage", "@ID_ui_optionpage", "ID_ui_procSel", "@ID_ui_payPage", "ID_Ele_LineList", "ID_Ele_PidList",
          "ID_ui_subSelList"}},
        {{"@ID_ui_payPage"},
         {"@ID_ui_msgpage", "@ID_ui_optionpage", "ID_ui_subSelList", "ID_ui_procSel", "ID_ui_lineSelect",
          "ID_Ele_LineList", "ID_Ele_PidList"}},
        {{"@ID_ui_optionpage"},
         {"@ID_ui_msgpage", "ID_ui_subSelList", "ID_ui_procSel", "ID_ui_lineSelect", "@ID_ui_payPage",
          "ID_Ele_LineList", "ID_Ele_PidList"}},
        {{"@ID_ui_msgpage", "ID_Ele_PidList"},
         {"ID_ui_subSelList", "ID_ui_procSel", "ID_ui_lineSelect", "@ID_ui_payPage", "ID_Ele_LineList",
          "@ID_ui_optionpage"}},
    }};
    return table;
}

}  // namespace

void CLoginDlg::showPage(int n)
{
    // Any other number changes no element and only schedules the repaint below.
    if (n >= 1 && n <= 6) {
        const PageEntry& page = pageTable()[static_cast<size_t>(n - 1)];
        // Hiding comes first, so areas of the old and the new page are not visible together.
        for (const char* id : page.hidden) m_elements.setVisible(QString::fromLatin1(id), false);
        for (const char* id : page.shown) m_elements.setVisible(QString::fromLatin1(id), true);
        if (n == 3) m_lines->pageShown();
        // Called for every page, so the pay page also learns when it is not the one in force.
        m_pay->pageShown(n == 4);
        if (n == 4) {
            m_pay->showBackground();
            m_pay->load();
        }
        // The side navigation shows the page in force, however it was reached.
        static const char* const buttons[] = {"ID_Btn_ProcSel", "@ID_appSetPage", "@ID_btn_areaSetPage",
                                              "@ID_btn_payweb", "@ID_btn_optionpage", "@ID_btn_msgpage"};
        // Page 4 picks buttons[3], "@ID_btn_payweb". The blocker keeps this button's toggled
        // signal from reaching its listeners, as the page is already switched.
        if (auto* b = elementAs<QAbstractButton>(QString::fromLatin1(buttons[n - 1])); b && !b->isChecked()) {
            const QSignalBlocker block(b);
            b->setChecked(true);
        }
    }
    if (m_window) m_window->update();
}

void CLoginDlg::checkPageButton(const QString& id)
{
    // setChecked emits toggled but not clicked, so callers switch the page themselves with
    // showPage.
    if (auto* b = elementAs<QAbstractButton>(id)) b->setChecked(true);
}

bool CLoginDlg::OnCommonLButtonUp(QWidget*, QEvent*)
{
    // m_discardCheck, when set, answers in place of the line page's own question. The result is
    // inverted: false when the edits may be dropped, true when the user stays.
    const bool leave = m_discardCheck ? m_discardCheck() : m_lines->confirmDiscardEdits();
    return !leave;
}

bool CLoginDlg::OnBtn_ProcSelShow(QWidget* sender, QEvent* event)
{
    // These pairs must match the order of the buttons array in showPage, or a click would check a
    // different button.
    static const std::pair<const char*, int> pages[] = {
        {"ID_Btn_ProcSel", 1}, {"@ID_appSetPage", 2}, {"@ID_btn_areaSetPage", 3},
        {"@ID_btn_payweb", 4}, {"@ID_btn_optionpage", 5}, {"@ID_btn_msgpage", 6},
    };
    const QString id = sender ? sender->objectName() : QString();
    for (const auto& [name, page] : pages) {
        if (id == QLatin1String(name)) {
            showPage(page);
            return true;
        }
    }
    if (id == QLatin1String("@ID_btn_mainweb")) return OnBtnVistHomepage(sender, event);
    if (id == QLatin1String("@ID_btn_helpweb")) openHelpPage();
    // A null sender or an unknown name also ends here, with no page change.
    return true;
}

bool CLoginDlg::OnBtnClickCommon(QWidget*, QEvent*)
{
    checkPageButton(QStringLiteral("ID_Btn_ProcSel"));
    showPage(1);
    return true;
}

bool CLoginDlg::OnBtn_ProcSelHide(QWidget*, QEvent*)
{
    // Doesn't go through showPage, so the side button and the table's other elements stay as they
    // are.
    m_elements.setVisible(QStringLiteral("ID_infopage"), true);
    m_elements.setVisible(QStringLiteral("ID_Ele_LineList"), true);
    m_elements.setVisible(QStringLiteral("ID_ui_procSel"), false);
    if (m_window) m_window->update();
    return true;
}

bool CLoginDlg::OnBtnClkIPForever(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_ui_lineSelect"), true);
    // This element is in no row of the page table, so showPage never changes it.
    m_elements.setVisible(QStringLiteral("ID_ui_new_process"), false);
    if (m_window) m_window->update();
    return true;
}

bool CLoginDlg::OnHLPLineFEHover(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_ui_tipFOREVERIP"), true);
    // Raised so that overlapping sibling widgets don't cover the tip.
    if (QWidget* w = element(QStringLiteral("ID_ui_tipFOREVERIP"))) w->raise();
    return true;
}

bool CLoginDlg::OnHLPLineFELeave(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_ui_tipFOREVERIP"), false);
    return true;
}

bool CLoginDlg::OnHLPLineLLHover(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_ui_tipLL"), true);
    if (QWidget* w = element(QStringLiteral("ID_ui_tipLL"))) w->raise();
    return true;
}

bool CLoginDlg::OnHLPLineLLLeave(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_ui_tipLL"), false);
    return true;
}

}  // namespace norvela
