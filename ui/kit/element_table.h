// Element look-up: every element id of a loaded layout (the widgets' object names,
// a leading "@" included) mapped to its widget, filled once after loading.
#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace norvela::ui {

class ElementTable {
public:
    // Indexes root and every named descendant widget. A name seen twice keeps the
    // first (outermost) widget, as a look-up by id in the layout would.
    void build(QWidget* root);
    void clear();
    // Indexes the named descendants of root (widgets made after build), keeping the names
    // already known.
    void add(QWidget* root);

    // Elements not made yet: each id lies in a container whose contents are made on demand.
    // Looking one of them up first calls make(container), which makes them and add()s them,
    // so every caller finds an element whether or not its container was made before.
    void holdBack(const QString& container, const QStringList& ids, std::function<void(const QString&)> make);
    // True while id lies in a container not made yet (a look-up would make it).
    bool isHeldBack(const QString& id) const { return m_heldBack.contains(id); }
    void makeHeldBack(QString container) const;

    // The element or nullptr; a missing id is reported once to the debug output so a
    // layout that lacks an element shows up without crashing the window.
    QWidget* find(const QString& id) const;
    template <class T>
    T* as(const QString& id) const { return qobject_cast<T*>(find(id)); }

    // The layout has the element, made or held back.
    bool contains(const QString& id) const { return m_elements.contains(id) || m_heldBack.contains(id); }
    int size() const { return static_cast<int>(m_elements.size()); }

    // Convenience for the many show/hide lines of the window. Showing a container whose
    // contents are held back makes them first.
    void setVisible(const QString& id, bool visible) const;
    bool isVisible(const QString& id) const;

private:
    QHash<QString, QPointer<QWidget>> m_elements;
    mutable QHash<QString, QString> m_heldBack;  // id -> its container, until made
    std::function<void(const QString&)> m_make;
    mutable QHash<QString, bool> m_reportedMissing;
};

}  // namespace norvela::ui
