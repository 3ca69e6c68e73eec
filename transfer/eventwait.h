#pragma once

#include "transfer/flashtiming.h"

#include <QTimer>

// Lets a run wait without spinning: each call handles the events that are
// pending, or sleeps in the event loop until the next one arrives or the
// given moment comes, whichever is first.
class EventWait
{
public:
    EventWait();
    void ProcessEventsUntil(FlashClock::time_point wakeAt);

private:
    QTimer m_wake;
    FlashClock::time_point m_armedFor{};
};
