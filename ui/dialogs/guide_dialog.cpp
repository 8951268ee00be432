/*
 * Pages a modal guide through the panels of one layout by hiding one and showing its successor.
 * The next buttons share one handler, which reads the step from the clicked button's object name,
 * so button and panel numbers in the layout have to match. No page index is kept; which panel is
 * visible is the only state.
 */
#include "ui/dialogs/guide_dialog.h"

#include "ui/kit/element_table.h"
#include "ui/kit/layout_loader.h"

#include <QAbstractButton>
#include <QDialog>
#include <QTimer>

namespace norvela {

bool DlgGuid::showModal(QWidget* parent, const std::function<void(QDialog*)>& onShown)
{
    auto root = ui::loadLayout(QStringLiteral("dlgguid.xml"), parent);
    auto* dialog = qobject_cast<QDialog*>(root.get());
    if (!dialog) return false;
    m_window = dialog;
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    ui::ElementTable el;
    el.build(dialog);
    // The start state is set here, so it does not depend on which panels the layout leaves
    // visible.
    for (int i = 2; i <= 6; ++i) el.setVisible(QStringLiteral("ID_ui_guid%1").arg(i), false);
    el.setVisible(QStringLiteral("ID_ui_guid1"), true);
    for (int i = 1; i <= 5; ++i) {
        if (auto* b = el.as<QAbstractButton>(QStringLiteral("ID_btn_guidnext%1").arg(i)))
            QObject::connect(b, &QAbstractButton::clicked, dialog, [this, b] { OnBtnClick(b); });
    }
    // The layout's own close element ends the guide after its last panel, and the skip
    // element above every panel at any step.
    for (const char* id : {"ID_btn_guidclose", "ID_btn_guidskip"})
        if (auto* close = el.as<QAbstractButton>(QString::fromLatin1(id)))
            QObject::connect(close, &QAbstractButton::clicked, dialog, &QDialog::accept);
    ui::execCentred(dialog, parent, onShown);
    return true;
}

void DlgGuid::OnBtnClick(QWidget* sender)
{
    if (!m_window || !sender) return;
    const QString name = sender->objectName();
    const QString prefix = QStringLiteral("ID_btn_guidnext");
    if (name.startsWith(prefix)) {
        bool ok = false;
        // "ID_btn_guidnext3" leaves "3", so panel 3 is hidden and panel 4 shown; a suffix that is
        // no number clears ok and no panel changes.
        const int n = name.mid(prefix.size()).toInt(&ok);
        if (ok && n >= 1 && n <= 5) {
            if (QWidget* cur = m_window->findChild<QWidget*>(QStringLiteral("ID_ui_guid%1").arg(n))) cur->hide();
            if (QWidget* next = m_window->findChild<QWidget*>(QStringLiteral("ID_ui_guid%1").arg(n + 1))) next->show();
        }
    }
    m_window->update();
}

}  // namespace norvela
