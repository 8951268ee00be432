/*
 * Fills a modal dialog with contact data stored beforehand and hands the link to a caller's
 * function when the connect button is clicked. setContact has to run before showModal, because
 * phone and picture are copied into the labels once, while the link is read at each click.
 * Elements the layout lacks are skipped.
 */
#include "ui/dialogs/coop_dialog.h"

#include "ui/kit/element_table.h"
#include "ui/kit/layout_loader.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QTimer>

namespace norvela {

void CoopDlg::setContact(const QString& link, const QString& phone, const QPixmap& qr)
{
    m_link = link;
    m_phone = phone;
    m_qr = qr;
}

bool CoopDlg::showModal(QWidget* parent, OpenLink openLink, const std::function<void(QDialog*)>& onShown)
{
    auto root = ui::loadLayout(QStringLiteral("cooperationInfoDlg.xml"), parent);
    auto* dialog = qobject_cast<QDialog*>(root.get());
    // Covers a root that is null as well as one that is no QDialog.
    if (!dialog) return false;
    m_window = dialog;
    m_openLink = std::move(openLink);
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    ui::ElementTable el;
    el.build(dialog);
    if (auto* b = el.as<QAbstractButton>(QStringLiteral("ID_btn_coopconnect")))
        QObject::connect(b, &QAbstractButton::clicked, dialog, [this] { OnBtnConnect(); });
    if (auto* close = el.as<QAbstractButton>(QStringLiteral("ID_btn_coopclose")))
        QObject::connect(close, &QAbstractButton::clicked, dialog, &QDialog::reject);
    if (auto* phone = el.as<QLabel>(QStringLiteral("ID_sht_coopphone"))) phone->setText(m_phone);
    if (auto* qr = el.as<QLabel>(QStringLiteral("ID_shp_cooperatqr"))) {
        // A null picture empties the label, so nothing the layout put there stays visible.
        if (m_qr.isNull()) qr->clear();
        else qr->setPixmap(m_qr);
    }
    ui::execCentred(dialog, parent, onShown);
    return true;
}

void CoopDlg::OnBtnConnect()
{
    // The dialog stays open.
    if (m_openLink) m_openLink(m_link);
}

}  // namespace norvela
