/*
 * Keeps one QTimer per id, made on the id's first start and kept when stopped, so a later start
 * reuses it. Timeouts run through the event loop of the thread that started the id.
 */
#include "ui/kit/window_timers.h"

#include <QTimer>

namespace norvela::ui {

WindowTimers::WindowTimers(TickHandler onTick) : m_onTick(std::move(onTick)) {}

// Defined here because destroying the map needs the complete QTimer type.
WindowTimers::~WindowTimers() = default;

void WindowTimers::start(int id, int periodMs)
{
    auto& timer = m_timers[id];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        // Hour-long periods must not drift into a coarse timer's slack.
        timer->setTimerType(Qt::PreciseTimer);
        // Connected only on creation; connecting at each start would call the handler several
        // times per tick.
        QObject::connect(timer.get(), &QTimer::timeout, [this, id] {
            if (m_onTick) m_onTick(id);
        });
    }
    timer->start(periodMs);
}

void WindowTimers::stop(int id)
{
    auto it = m_timers.find(id);
    if (it != m_timers.end()) it->second->stop();
}

void WindowTimers::stopAll()
{
    for (auto& [id, timer] : m_timers) timer->stop();
}

bool WindowTimers::isActive(int id) const
{
    auto it = m_timers.find(id);
    return it != m_timers.end() && it->second->isActive();
}

int WindowTimers::period(int id) const
{
    auto it = m_timers.find(id);
    return (it != m_timers.end() && it->second->isActive()) ? it->second->interval() : 0;
}

}  // namespace norvela::ui
