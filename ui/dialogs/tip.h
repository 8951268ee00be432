// The program's one modal pop-up for every question and message: "popuptip.xml" laid
// over the parent's client area with a text and up to three buttons; its result says
// which button closed it (1 confirm, 2 cancel, 3 charge).
#pragma once

#include <QPointer>
#include <QString>

#include <QDialog>
class QWidget;

namespace norvela {

class CTip {
public:
    static CTip& instance();

    void setPlacement(int xOffset, int widthReduction, int yOffset, int heightReduction, int margin);
    void setMessage(const QString& text, int pictureFlag);
    void setConfirmLabel(const QString& text);
    // Applies to the next showModal only: a pop-up shown without it says "取消".
    void setCancelLabel(const QString& text);
    void setChargeButton(int flag);

    // Runs the pop-up modally over parent. Returns at once while another pop-up is
    // open or when the layout does not load. The result is the button's, and cancel (2)
    // whenever no button closed it.
    void showModal(QWidget* parent);
    int lastResult() const { return m_result; }
    bool isOpen() const { return !m_window.isNull(); }
    // The open pop-up (tests drive its buttons), nullptr when none is open.
    QDialog* openWindow() const { return m_window.data(); }

private:
    CTip() = default;
    void applyPanelKind();

    int m_updateMode = 0;
    QPointer<QDialog> m_window;
    int m_panelKind = 1;
    int m_result = 0;
    QString m_message;
    QString m_confirmLabel = QStringLiteral("确定");
    QString m_cancelLabel = QStringLiteral("取消");
    bool m_cancelLabelSet = false;
    int m_pictureFlag = 1;
    int m_chargeFlag = 1;
    int m_xOffset = 0, m_widthReduction = 0, m_yOffset = 0, m_heightReduction = 0, m_margin = 0;
};

}  // namespace norvela
