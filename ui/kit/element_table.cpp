#include "ui/kit/element_table.h"

#include <QDebug>

namespace norvela::ui {

void ElementTable::build(QWidget* root)
{
    m_elements.clear();
    if (!root) return;
    if (!root->objectName().isEmpty()) m_elements.insert(root->objectName(), root);
    // findChildren walks breadth-first enough that outer elements come first.
    const auto kids = root->findChildren<QWidget*>();
    for (QWidget* w : kids) {
        const QString name = w->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_"))) continue;
        if (!m_elements.contains(name)) m_elements.insert(name, w);
    }
}

void ElementTable::clear()
{
    m_elements.clear();
}

QWidget* ElementTable::find(const QString& id) const
{
    auto it = m_elements.constFind(id);
    if (it != m_elements.constEnd() && *it) return it->data();
    if (!m_reportedMissing.value(id)) {
        m_reportedMissing.insert(id, true);
        qDebug().noquote() << "layout has no element" << id;
    }
    return nullptr;
}

void ElementTable::setVisible(const QString& id, bool visible) const
{
    if (QWidget* w = find(id)) w->setVisible(visible);
}

bool ElementTable::isVisible(const QString& id) const
{
    QWidget* w = find(id);
    return w && w->isVisibleTo(w->window()) && !w->isHidden();
}

}  // namespace norvela::ui
