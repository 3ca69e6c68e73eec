#include "transfer/eventwait.h"

#include <QCoreApplication>
#include <QEventLoop>

EventWait::EventWait()
{
    m_wake.setSingleShot(true);
    m_wake.setTimerType(Qt::PreciseTimer);
}

void EventWait::ProcessEventsUntil(FlashClock::time_point wakeAt)
{
    const auto now = FlashClock::now();
    if (wakeAt <= now) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return;
    }
    // Re-armed only when the moment changes or the timer has gone off early:
    // most passes of a wait are for a character that came in, not the timer.
    if (!m_wake.isActive() || m_armedFor != wakeAt) {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now);
        m_wake.start(remaining + std::chrono::milliseconds(1));
        m_armedFor = wakeAt;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}
