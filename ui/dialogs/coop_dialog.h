// The business cooperation dialog: phone text, QR picture and a button that opens the
// customer-service link ("cooperationInfoDlg.xml").
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QString>

#include <functional>

#include <QDialog>
class QWidget;

namespace norvela {

class CoopDlg {
public:
    using OpenLink = std::function<void(const QString& link)>;

    void setContact(const QString& link, const QString& phone, const QPixmap& qr);
    // openLink opens the link in the browser (it also tells the user about an empty one).
    bool showModal(QWidget* parent, OpenLink openLink, const std::function<void(QDialog*)>& onShown = {});
    void OnBtnConnect();

private:
    QPointer<QDialog> m_window;
    QString m_link;
    QString m_phone;
    QPixmap m_qr;
    OpenLink m_openLink;
};

}  // namespace norvela
