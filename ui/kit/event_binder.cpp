/*
 * Keeps a list of handlers for each pair of element and event, and runs it when Qt reports that
 * event. bind fills the list and, for the first handler of a pair, connects the button's signal or
 * installs the event filter. Signals and filter both end in dispatch, which stops at the first
 * handler that returns true. For filtered events that result goes back to Qt and keeps the event
 * from the widget.
 */
#include "ui/kit/event_binder.h"

#include <QAbstractButton>
#include <QEvent>
#include <QMouseEvent>
#include <QWidget>

namespace norvela::ui {

namespace {

bool needsFilter(UiEvent e)
{
    return e != UiEvent::Click && e != UiEvent::CheckChanged;
}

}  // namespace

EventBinder::EventBinder(QObject* parent) : QObject(parent) {}

void EventBinder::bind(QWidget* element, UiEvent event, ElementHandler handler)
{
    if (!element || !handler) return;
    auto key = std::make_pair(static_cast<QObject*>(element), static_cast<int>(event));
    // While a pair has handlers, further ones only join its list: a second connection would run
    // the whole list twice per click.
    const bool first = m_handlers.find(key) == m_handlers.end();
    m_handlers[key].push_back(std::move(handler));
    if (!first) return;

    if (event == UiEvent::Click) {
        // Click and CheckChanged need a QAbstractButton; no other widget has the signal that would
        // run the handler.
        if (auto* button = qobject_cast<QAbstractButton*>(element)) {
            connect(button, &QAbstractButton::clicked, this,
                    [this, button] { dispatch(button, UiEvent::Click, nullptr); });
        }
    } else if (event == UiEvent::CheckChanged) {
        if (auto* button = qobject_cast<QAbstractButton*>(element)) {
            connect(button, &QAbstractButton::toggled, this,
                    [this, button] { dispatch(button, UiEvent::CheckChanged, nullptr); });
        }
    }
    if (needsFilter(event)) {
        element->installEventFilter(this);
        // Without tracking, Qt sends move events only while a mouse button is held down.
        if (event == UiEvent::MouseMove) element->setMouseTracking(true);
        if (event == UiEvent::MouseStay || event == UiEvent::MouseLeave) element->setAttribute(Qt::WA_Hover);
    }
    // Handlers are keyed by address, so they must go with the element: a new widget at the same
    // address would inherit them. During destroyed the pointer serves only as a key.
    if (m_watched.insert(element).second)
        connect(element, &QObject::destroyed, this, [this, element] {
            m_watched.erase(element);
            unbind(element);
        });
}

void EventBinder::unbind(QWidget* element)
{
    for (auto it = m_handlers.begin(); it != m_handlers.end();) {
        if (it->first.first == element) it = m_handlers.erase(it);
        else ++it;
    }
}

// qtEvent is null for Click and CheckChanged, so handlers of those must not read it.
bool EventBinder::dispatch(QWidget* element, UiEvent event, QEvent* qtEvent)
{
    auto it = m_handlers.find(std::make_pair(static_cast<QObject*>(element), static_cast<int>(event)));
    if (it == m_handlers.end()) return false;
    // Copy: a handler may bind or unbind while it runs.
    const auto handlers = it->second;
    for (const auto& h : handlers) {
        if (h(element, qtEvent)) return true;
    }
    return false;
}

bool EventBinder::eventFilter(QObject* watched, QEvent* event)
{
    auto* w = qobject_cast<QWidget*>(watched);
    if (!w) return false;
    // The cast comes before the type is known; mouse may be read only in the button cases below.
    auto* mouse = static_cast<QMouseEvent*>(event);
    switch (event->type()) {
    case QEvent::MouseMove:
        return dispatch(w, UiEvent::MouseMove, event);
    case QEvent::Enter:
        return dispatch(w, UiEvent::MouseStay, event);
    case QEvent::Leave:
        return dispatch(w, UiEvent::MouseLeave, event);
    case QEvent::MouseButtonPress:
        if (mouse->button() == Qt::LeftButton) return dispatch(w, UiEvent::LButtonDown, event);
        if (mouse->button() == Qt::RightButton) return dispatch(w, UiEvent::RButtonDown, event);
        return false;
    // Qt sends a double click as press, release, double click, release: LButtonDown handlers run
    // once for it, LButtonUp handlers twice.
    case QEvent::MouseButtonDblClick:
        if (mouse->button() == Qt::LeftButton) return dispatch(w, UiEvent::LDoubleClick, event);
        return false;
    case QEvent::MouseButtonRelease:
        if (mouse->button() == Qt::LeftButton) {
            if (dispatch(w, UiEvent::LButtonUp, event)) {
                // The button never sees its release: lift it so it does not stay pressed.
                if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setDown(false);
                return true;
            }
            return false;
        }
        if (mouse->button() == Qt::RightButton) return dispatch(w, UiEvent::RButtonUp, event);
        return false;
    default:
        return false;
    }
}

}  // namespace norvela::ui
