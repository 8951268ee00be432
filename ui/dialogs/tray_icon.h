// The window's icon in the system tray: tooltip, double click shows the window, a menu
// "显示" / "隐藏" / "退出"; the icon goes when the window goes.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace norvela {

class CTrayEx : public QObject {
public:
    enum MenuItem { kShow = 202, kHide = 203, kExit = 204 };

    CTrayEx();
    ~CTrayEx() override;

    void setTooltip(const QString& text);
    QString tooltip() const { return m_tooltip; }
    // Attaches to the main window and adds the icon. onExit closes the window for good
    // (without the question of the close button).
    void attach(QWidget* window, std::function<void()> onExit);
    void detach();

    // Whether the desktop shows tray icons at all; without one, hiding the window would
    // leave no way back, so the window minimises instead.
    static bool available();
    bool visible() const;

    void OnWndMenuSelect(int itemId);
    void OnWndTrayDoubleClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addIcon();
    void removeIcon();

    QPointer<QWidget> m_window;
    QString m_tooltip = QStringLiteral("TrayIcon");
    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
    std::function<void()> m_onExit;
};

}  // namespace norvela
