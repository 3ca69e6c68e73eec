#include "xsession.h"

namespace bench {

bool XSession::start(std::string *error)
{
    // Xvfb picks a free display and names it on the given descriptor once it
    // accepts clients.
    if (!m_server.start(
            {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "640x300x24", "-nolisten", "tcp"},
            {}, error))
        return false;
    std::string number;
    if (!m_server.readLine(&number, 10000) || number.empty()) {
        *error = "Xvfb did not report its display";
        stop();
        return false;
    }
    m_display = ":" + number;
    // openbox runs its start-up command once it manages the screen; a window
    // shown before that would be mapped unmanaged.
    if (!m_windowManager.start({"/usr/bin/openbox", "--startup", "/bin/echo hexvane-wm-ready"},
                               {"DISPLAY=" + m_display}, error)) {
        stop();
        return false;
    }
    std::string line;
    while (m_windowManager.readLine(&line, 10000)) {
        if (line == "hexvane-wm-ready")
            return true;
    }
    *error = "openbox did not start on " + m_display;
    stop();
    return false;
}

void XSession::stop()
{
    m_windowManager.stop();
    m_server.stop();
    m_display.clear();
}

bool AccessibilityBus::start(std::string *error)
{
    if (!m_sessionBus.start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                            {}, error))
        return false;
    if (!m_sessionBus.readLine(&m_address, 10000) || m_address.empty()) {
        *error = "dbus-daemon did not report its address";
        stop();
        return false;
    }
    // Asking for the accessibility bus's address starts it; a window asks
    // the same at start-up, but would not wait for it to come up.
    SpawnOptions options;
    options.set = {"DBUS_SESSION_BUS_ADDRESS=" + m_address};
    Child ask = Spawn({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                       "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                      options);
    if (ask.pid < 0 || !Collect(ask).ok) {
        *error = "the accessibility bus (at-spi2-core) did not start";
        stop();
        return false;
    }
    return true;
}

std::vector<std::string> AccessibilityBus::environment() const
{
    return {"DBUS_SESSION_BUS_ADDRESS=" + m_address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

void AccessibilityBus::stop()
{
    m_sessionBus.stop();
    m_address.clear();
}

} // namespace bench
