#include "serial/seriallink.h"

namespace {
using std::chrono::ceil;
using std::chrono::milliseconds;
// A driver reports a byte as gone a little after it left the UART.
constexpr milliseconds kDrainSlack{2};
} // namespace

void SerialLink::drain(milliseconds limit)
{
    if (!m_draining) {
        m_drainTimer.setSingleShot(true);
        m_drainTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_drainTimer, &QTimer::timeout, this, &SerialLink::checkDrained,
                Qt::UniqueConnection);
    }
    m_draining = true;
    m_drainLimit = std::chrono::steady_clock::now() + limit;
    checkDrained();
}

void SerialLink::checkDrained()
{
    if (!m_draining)
        return;
    const qint64 pending = isOpen() ? pendingOutput() : 0;
    const auto now = std::chrono::steady_clock::now();
    if (pending <= 0 || now >= m_drainLimit) {
        m_draining = false;
        m_drainTimer.stop();
        emit drained(pending <= 0);
        return;
    }
    // Wake when what is queued should have left, or at the limit.
    auto wake = ceil<milliseconds>(characterTime() * pending) + kDrainSlack;
    wake = std::min(wake, ceil<milliseconds>(m_drainLimit - now));
    m_drainTimer.start(wake);
}

QString ModemLineName(SerialLink::ModemLine line)
{
    return line == SerialLink::ModemLine::Dtr ? QStringLiteral("DTR") : QStringLiteral("RTS");
}
