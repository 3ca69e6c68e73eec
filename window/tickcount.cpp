/*
 * Counts milliseconds on the steady clock, so wall-clock changes cannot move it.
 */
#include "window/tickcount.h"

#include <chrono>

quint32 GetTickCount()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<quint32>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
