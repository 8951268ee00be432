// Binds element events to handlers: clicks and check changes through the buttons'
// signals, mouse events through one event filter. A handler returns true to mark the
// event handled; a handled left-button-up keeps the button's click from following.
#pragma once

#include "ui/kit/ui_events.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

class QEvent;
class QWidget;

namespace norvela::ui {

using ElementHandler = std::function<bool(QWidget* sender, QEvent* event)>;

class EventBinder : public QObject {
public:
    explicit EventBinder(QObject* parent = nullptr);

    // Binds handler to event on element; several handlers on one pair run in binding
    // order until one marks the event handled. A null element is ignored.
    void bind(QWidget* element, UiEvent event, ElementHandler handler);
    // Drops every binding of element (for elements of a window that goes away).
    void unbind(QWidget* element);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool dispatch(QWidget* element, UiEvent event, QEvent* qtEvent);

    std::map<std::pair<QObject*, int>, std::vector<ElementHandler>> m_handlers;
    std::set<QObject*> m_watched;  // elements whose destruction drops their bindings
};

}  // namespace norvela::ui
