/*
 * Maps object names to widgets and has parts of the layout made the first time they are wanted.
 * build indexes the widgets that exist, holdBack then registers ids whose container is still to be
 * filled, and find calls the stored make function for such an id. That function add()s the new
 * widgets, which moves their names from m_heldBack to m_elements before find looks again. The
 * look-ups are const, yet they can create widgets.
 */
#include "ui/kit/element_table.h"

#include <QDebug>

namespace norvela::ui {

void ElementTable::build(QWidget* root)
{
    m_elements.clear();
    m_heldBack.clear();
    if (!root) return;
    // The root goes in first, so a descendant of the same name does not replace it.
    if (!root->objectName().isEmpty()) m_elements.insert(root->objectName(), root);
    // findChildren walks breadth-first enough that outer elements come first.
    const auto kids = root->findChildren<QWidget*>();
    for (QWidget* w : kids) {
        const QString name = w->objectName();
        // Names starting with qt_ belong to Qt's own inner widgets, such as a scroll area's
        // viewport.
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_"))) continue;
        if (!m_elements.contains(name)) m_elements.insert(name, w);
    }
}

void ElementTable::add(QWidget* root)
{
    if (!root) return;
    const auto kids = root->findChildren<QWidget*>();
    for (QWidget* w : kids) {
        const QString name = w->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_"))) continue;
        if (!m_elements.contains(name)) m_elements.insert(name, w);
        m_heldBack.remove(name);
    }
}

void ElementTable::clear()
{
    m_elements.clear();
    m_heldBack.clear();
}

void ElementTable::holdBack(const QString& container, const QStringList& ids, std::function<void(const QString&)> make)
{
    // One make function serves the whole table: a later call replaces it for containers registered
    // earlier too.
    m_make = std::move(make);
    for (const QString& id : ids)
        if (!m_elements.contains(id)) m_heldBack.insert(id, container);
}

void ElementTable::makeHeldBack(const QString container) const
{
    bool waiting = false;
    for (auto it = m_heldBack.cbegin(); it != m_heldBack.cend() && !waiting; ++it) waiting = *it == container;
    if (!waiting) return;
    if (m_make) m_make(container);
    // Made or not, the container is asked for once: what it did not make stays missing.
    m_heldBack.removeIf([&container](const auto& entry) { return entry.value() == container; });
}

QWidget* ElementTable::find(const QString& id) const
{
    auto it = m_elements.constFind(id);
    // The QPointer is null once its widget is destroyed; the id then counts as missing.
    if (it != m_elements.constEnd() && *it) return it->data();
    if (const auto held = m_heldBack.constFind(id); held != m_heldBack.constEnd()) {
        makeHeldBack(QString(*held));  // a copy: making the container changes the table
        it = m_elements.constFind(id);
        if (it != m_elements.constEnd() && *it) return it->data();
    }
    if (!m_reportedMissing.value(id)) {
        m_reportedMissing.insert(id, true);
        qDebug().noquote() << "layout has no element" << id;
    }
    return nullptr;
}

void ElementTable::setVisible(const QString& id, bool visible) const
{
    if (visible) makeHeldBack(id);  // a container shown is made first
    if (QWidget* w = find(id)) w->setVisible(visible);
}

bool ElementTable::isVisible(const QString& id) const
{
    QWidget* w = find(id);
    // Measured only up to the window, so an element can count as visible before its window is
    // shown.
    return w && w->isVisibleTo(w->window()) && !w->isHidden();
}

}  // namespace norvela::ui
