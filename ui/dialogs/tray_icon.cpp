/*
 * Keeps a system tray icon beside one watched window and turns its menu and double click into
 * actions on that window. attach comes first: it stores the window, installs the event filter and
 * builds the menu before addIcon hands that menu to the icon. Later Show and Hide events of the
 * window lead to addIcon again, Destroy and detach to removeIcon. The actions check m_window, so
 * after detach they do nothing.
 */
#include "ui/dialogs/tray_icon.h"

#include "ui/kit/layout_loader.h"

#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

namespace norvela {

CTrayEx::CTrayEx() = default;

CTrayEx::~CTrayEx()
{
    // Members are destroyed in reverse order, m_menu before m_icon, so the icon is taken down here
    // while its menu still exists.
    removeIcon();
}

void CTrayEx::setTooltip(const QString& text)
{
    // A text of 200 characters keeps its first 127, which leaves one place for the terminator.
    m_tooltip = text.left(127);  // the shell's tooltip field holds 128 characters
    if (m_icon) m_icon->setToolTip(m_tooltip);
}

bool CTrayEx::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

bool CTrayEx::visible() const
{
    return m_icon && m_icon->isVisible();
}

void CTrayEx::attach(QWidget* window, std::function<void()> onExit)
{
    m_window = window;
    m_onExit = std::move(onExit);
    if (!window) return;
    window->installEventFilter(this);
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QStringLiteral("ID_trayMenu"));
    const std::pair<int, const char*> items[] = {{kShow, "显示"}, {kHide, "隐藏"}, {kExit, "退出"}};
    for (const auto& [id, text] : items) {
        QAction* a = m_menu->addAction(QString::fromUtf8(text));
        // id gets a capture of its own because C++17 lambdas cannot capture a structured binding.
        connect(a, &QAction::triggered, this, [this, id = id] { OnWndMenuSelect(id); });
    }
    addIcon();
}

void CTrayEx::detach()
{
    if (m_window) m_window->removeEventFilter(this);
    removeIcon();
    m_window = nullptr;
}

void CTrayEx::addIcon()
{
    if (!m_window) return;
    if (!m_icon) {
        m_icon = std::make_unique<QSystemTrayIcon>();
        m_icon->setIcon(QIcon(ui::resourcePicture(QStringLiteral("tray.png"))));
        m_icon->setContextMenu(m_menu.get());
        connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::DoubleClick) OnWndTrayDoubleClick();
            if (r == QSystemTrayIcon::Context && m_window) m_window->activateWindow();
        });
    }
    m_icon->setToolTip(m_tooltip);
    if (!m_icon->isVisible()) m_icon->show();
}

void CTrayEx::removeIcon()
{
    if (m_icon) m_icon->hide();
    // With the pointer null, the next addIcon builds a new icon and connects it again.
    m_icon.reset();
}

void CTrayEx::OnWndTrayDoubleClick()
{
    if (!m_window) return;
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
}

void CTrayEx::OnWndMenuSelect(int itemId)
{
    if (!m_window) return;
    switch (itemId) {
    case kShow:
        m_window->showNormal();
        m_window->activateWindow();
        break;
    case kHide:
        if (available()) m_window->hide();
        else m_window->showMinimized();
        break;
    case kExit:
        if (m_onExit) m_onExit();
        break;
    default:
        break;
    }
}

bool CTrayEx::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window) {
        // Hide adds the icon too, since a hidden window is reached through it.
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide) addIcon();
        else if (event->type() == QEvent::Destroy) removeIcon();
    }
    return false;
}

}  // namespace norvela
