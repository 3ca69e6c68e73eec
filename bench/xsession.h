#pragma once

// A real X11 display for the benchmark: Xvfb on a free display number, with
// openbox managing its windows, so a run there pays what a desktop makes it
// pay (painting through the X server, the caption as a window property the
// window manager draws, window-manager events).

#include "process.h"

#include <string>
#include <vector>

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

// A session bus of its own with the accessibility bus started on it, as on a
// desktop where a screen reader runs: a window told to keep Qt's bridge on
// (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1) finds it there and talks to it.
class AccessibilityBus
{
public:
    // False with *error when dbus-daemon or the accessibility bus cannot be started.
    bool start(std::string *error);
    // What a window's environment needs to use it.
    std::vector<std::string> environment() const;
    void stop();

private:
    BackgroundProcess m_sessionBus;
    std::string m_address;
};

} // namespace bench
