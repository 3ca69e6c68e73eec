#pragma once

#include <QtGlobal>

// A millisecond tick that wraps every 2^32 ms (about 49.7 days), as the
// system tick the pause was first written against.
quint32 GetTickCount();

// Milliseconds from start to now, correct across one wrap of the tick.
inline quint32 TicksBetween(quint32 start, quint32 now)
{
    return now - start; // unsigned arithmetic: modulo 2^32
}
