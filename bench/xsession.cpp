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

} // namespace bench
