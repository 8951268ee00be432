// Helpers for the window tests: a watcher that answers every pop-up the code under test
// opens (so a question can never hang a test) and remembers what it saw.
#pragma once

#include "ui/dialogs/tip.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>

#include <functional>
#include <vector>

namespace norvela::test {

struct SeenTip {
    QString text;
    QString confirm;
    QString cancel;
};

class PopupAnswerer {
public:
    // answer: the button to press on a tip ("ID_BtnTipSure", "ID_BtnTipCancel", ...).
    explicit PopupAnswerer(QString answer = QStringLiteral("ID_BtnTipCancel")) : m_answer(std::move(answer))
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    void setAnswer(QString answer) { m_answer = std::move(answer); }
    // Runs on every open tip before it is answered.
    std::function<void(QDialog*)> onTip;

    std::vector<SeenTip> tips;
    std::vector<QString> otherModals;

private:
    void poll()
    {
        if (QDialog* d = CTip::instance().openWindow()) {
            auto text = [d](const char* id) {
                if (auto* l = d->findChild<QLabel*>(QString::fromLatin1(id))) return l->text();
                if (auto* b = d->findChild<QAbstractButton*>(QString::fromLatin1(id))) return b->text();
                return QString();
            };
            tips.push_back({text("ID_TextTip"), text("ID_BtnTipSure"), text("ID_BtnTipCancel")});
            if (onTip) onTip(d);
            if (auto* b = d->findChild<QAbstractButton*>(m_answer)) b->click();
            return;
        }
        if (QWidget* modal = QApplication::activeModalWidget()) {
            otherModals.push_back(modal->objectName());
            if (auto* dlg = qobject_cast<QDialog*>(modal)) dlg->reject();
        }
    }

    QString m_answer;
    QTimer m_timer;
};

}  // namespace norvela::test
