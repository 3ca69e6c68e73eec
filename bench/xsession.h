#pragma once

// A real X11 display for the benchmark: Xvfb on a free display number, with
// openbox managing its windows, so a run there pays what a desktop makes it
// pay (painting through the X server, the caption as a window property the
// window manager draws, window-manager events).

#include "process.h"

#include <string>

namespace bench {

class XSession
{
public:
    // False with *error when Xvfb or openbox cannot be started.
    bool start(std::string *error);
    // ":N", for DISPLAY.
    const std::string &display() const { return m_display; }
    void stop();

private:
    BackgroundProcess m_server;
    BackgroundProcess m_windowManager;
    std::string m_display;
};

} // namespace bench
