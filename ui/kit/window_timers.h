// Window timers with the ids the window's code uses (1102, 1105, ...). A QObject's own
// startTimer picks its ids, so each id keeps a QTimer of its own; starting an id again
// restarts its period, like a window timer set twice.
#pragma once

#include <QObject>

#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace norvela::ui {

class WindowTimers {
public:
    using TickHandler = std::function<void(int id)>;

    explicit WindowTimers(TickHandler onTick);
    ~WindowTimers();

    void start(int id, int periodMs);
    void stop(int id);
    void stopAll();
    bool isActive(int id) const;
    int period(int id) const;  // 0 when the id is not running

private:
    TickHandler m_onTick;
    std::map<int, std::unique_ptr<QTimer>> m_timers;
};

}  // namespace norvela::ui
