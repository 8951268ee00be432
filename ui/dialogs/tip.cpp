#include "ui/dialogs/tip.h"

#include "ui/kit/element_table.h"
#include "ui/kit/layout_loader.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>

namespace norvela {

CTip& CTip::instance()
{
    static CTip tip;
    return tip;
}

void CTip::setPlacement(int xOffset, int widthReduction, int yOffset, int heightReduction, int margin)
{
    m_xOffset = xOffset;
    m_widthReduction = widthReduction;
    m_yOffset = yOffset;
    m_heightReduction = heightReduction;
    m_margin = margin;
}

void CTip::setMessage(const QString& text, int pictureFlag)
{
    m_message = text;
    m_pictureFlag = pictureFlag;
}

void CTip::setConfirmLabel(const QString& text)
{
    m_confirmLabel = text;
}

void CTip::setCancelLabel(const QString& text)
{
    m_cancelLabel = text;
    m_cancelLabelSet = true;
}

void CTip::setChargeButton(int flag)
{
    m_chargeFlag = flag;
}

void CTip::applyPanelKind()
{
    auto show = [this](const char* id, bool v) {
        if (QWidget* w = m_window->findChild<QWidget*>(QString::fromLatin1(id))) w->setVisible(v);
    };
    switch (m_panelKind) {
    case 1:
        show("ID_EleMainback", true);
        show("ID_EleCheckUpdate", false);
        show("ID_EleMainBack_Third", false);
        show("ID_EleMainBack_Fourth", false);
        break;
    case 2:
        show("ID_EleMainback", false);
        show("ID_EleCheckUpdate", true);
        break;
    case 3:
    case 4:
        show("ID_EleMainback", false);
        show("ID_EleCheckUpdate", false);
        show("ID_EleMainBack_Third", m_panelKind == 3);
        show("ID_EleMainBack_Fourth", m_panelKind == 4);
        break;
    default:
        break;
    }
}

void CTip::showModal(QWidget* parent)
{
    // Only a button is an answer: a call while another pop-up is open, a layout that does
    // not load, Escape or the window's close all mean cancel, never an older answer.
    m_result = 2;
    if (isOpen()) return;
    // A question over a window hidden to the tray must be seen: bring it back first.
    // The cancel label of a caller that set none is "取消", whatever an earlier caller set.
    const QString cancelLabel = m_cancelLabelSet ? m_cancelLabel : QStringLiteral("取消");
    m_cancelLabelSet = false;
    m_cancelLabel = QStringLiteral("取消");
    if (parent) {
        if (parent->isMinimized()) parent->showNormal();
        else parent->show();
        parent->update();
    }

    auto root = ui::loadLayout(QStringLiteral("popuptip.xml"), parent);
    auto* dialog = qobject_cast<QDialog*>(root.get());
    if (!dialog) return;
    m_window = dialog;
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // What lies under the pop-up is a picture of the parent, so the shade looks the same
    // with or without a compositing desktop.
    QPixmap under = parent ? parent->grab() : QPixmap();
    dialog->setWindowTitle(QStringLiteral("Norvela"));

    ui::ElementTable el;
    el.build(dialog);
    auto bindClose = [this, dialog, &el](const char* id, int result, const QString* label) {
        auto* b = el.as<QAbstractButton>(QString::fromLatin1(id));
        if (!b) return;
        if (label) b->setText(*label);
        QObject::connect(b, &QAbstractButton::clicked, dialog, [this, dialog, result] {
            m_result = result;
            dialog->done(result);
        });
    };
    bindClose("ID_BtnTipSure", 1, &m_confirmLabel);
    bindClose("ID_BtnTipCancel", 2, &cancelLabel);
    el.setVisible(QStringLiteral("ID_ElePic"), m_pictureFlag != 0);
    if (auto* text = el.as<QLabel>(QStringLiteral("ID_TextTip"))) text->setText(m_message);
    el.setVisible(QStringLiteral("ID_EleMainback"), m_updateMode == 0);
    el.setVisible(QStringLiteral("ID_EleCheckUpdate"), m_updateMode != 0);
    bindClose("ID_BtnCenterShow", 3, nullptr);
    if (QWidget* charge = el.find(QStringLiteral("ID_BtnCenterShow"))) {
        charge->setFixedWidth(m_chargeFlag ? 75 : 0);
        charge->setVisible(m_chargeFlag != 0);
    }
    bindClose("ID_BtnTipThird_Sure", 1, nullptr);
    bindClose("ID_BtnTipThird_Cancel", 2, nullptr);
    applyPanelKind();

    // Over the parent's client area, the message panel centred in it.
    QRect area = parent ? QRect(parent->mapToGlobal(QPoint(0, 0)), parent->size()) : QRect(0, 0, 760, 534);
    const int W = area.width();
    const int H = area.height();
    dialog->setFixedSize(std::max(1, W - m_widthReduction), std::max(1, H - m_heightReduction));
    dialog->move(area.left() + m_xOffset, area.top() + m_yOffset);
    if (QWidget* shade = el.find(QStringLiteral("ID_tipShade"))) {
        shade->setGeometry(0, 0, dialog->width(), dialog->height());
        if (!under.isNull()) {
            auto* backdrop = new QLabel(dialog);  // owned by the dialog
            backdrop->setObjectName(QStringLiteral("ID_tipBackdrop"));
            backdrop->setGeometry(shade->geometry());
            backdrop->setPixmap(under.copy(QRect(QPoint(m_xOffset, m_yOffset), dialog->size())));
            backdrop->stackUnder(shade);
        }
    }
    if (QWidget* panel = el.find(QStringLiteral("ID_EleMainback"))) {
        const int w = panel->width();
        const int h = panel->height();
        const QRect r((W - w - m_margin) / 2, (H - h - m_margin) / 2, w, h);
        panel->setGeometry(r);
        if (QWidget* fourth = el.find(QStringLiteral("ID_EleMainBack_Fourth"))) fourth->setGeometry(r);
        for (const char* id : {"ID_EleCheckUpdate", "ID_EleMainBack_Third"})
            if (QWidget* other = el.find(QString::fromLatin1(id))) other->setGeometry(r);
    }
    dialog->setModal(true);
    dialog->exec();
    root.reset();
}

}  // namespace norvela
