#include "serial/seriallink.h"

#include <algorithm>

namespace {
using std::chrono::ceil;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
// A driver reports a byte as gone a little after it left the UART; a USB
// adapter starts sending a little after it got the bytes.
constexpr milliseconds kDrainSlack{2};
} // namespace

SerialLink::SerialLink(QObject *parent) : QObject(parent)
{
    // A reply shows the device has had what came before it: on a link the
    // line speed does not pace, bytes get there sooner than their wire time.
    connect(this, &SerialLink::received, this, [this] { m_unanswered = 0; });
}

void SerialLink::noteWritten(qint64 bytes)
{
    const auto now = steady_clock::now();
    m_wireFree = std::max(m_wireFree, now) +
                 std::chrono::duration_cast<steady_clock::duration>(characterTime() * bytes);
    m_unanswered += bytes;
}

std::chrono::nanoseconds SerialLink::wireTimeLeft() const
{
    const auto left = std::min<std::chrono::nanoseconds>(m_wireFree - steady_clock::now(),
                                                         characterTime() * m_unanswered);
    return left > left.zero() ? left : std::chrono::nanoseconds::zero();
}

void SerialLink::drain(milliseconds limit)
{
    if (!m_draining) {
        m_drainTimer.setSingleShot(true);
        m_drainTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_drainTimer, &QTimer::timeout, this, &SerialLink::checkDrained,
                Qt::UniqueConnection);
    }
    m_draining = true;
    m_systemDrained = false;
    m_drainLimit = steady_clock::now() + limit;
    checkDrained();
}

void SerialLink::checkDrained()
{
    if (!m_draining)
        return;
    if (!isOpen()) {
        endDrain(true);
        return;
    }
    const qint64 pending = pendingOutput();
    auto now = steady_clock::now();
    if (pending > 0) {
        if (now >= m_drainLimit) {
            endDrain(false);
            return;
        }
        // Wake when what is queued should have left, or at the limit.
        auto wake = ceil<milliseconds>(characterTime() * pending) + kDrainSlack;
        wake = std::min(wake, ceil<milliseconds>(m_drainLimit - now));
        m_drainTimer.start(wake);
        return;
    }
    if (m_systemDrained) {
        // The device's time is over, or the limit came first.
        endDrain(m_heldFits);
        return;
    }
    m_systemDrained = true;
    waitUntilSent();
    now = steady_clock::now();
    // What the device may still hold leaves at the line's speed.
    const std::chrono::nanoseconds held =
        std::min<std::chrono::nanoseconds>(wireTimeLeft(), characterTime() * kDeviceBufferBytes);
    if (held <= held.zero()) {
        endDrain(true);
        return;
    }
    const milliseconds wait = ceil<milliseconds>(held) + kDrainSlack;
    const milliseconds left =
        std::max(ceil<milliseconds>(m_drainLimit - now), milliseconds::zero());
    m_heldFits = wait <= left;
    m_drainTimer.start(std::min(wait, left));
}

void SerialLink::endDrain(bool complete)
{
    m_draining = false;
    m_drainTimer.stop();
    emit drained(complete);
}

QString ModemLineName(SerialLink::ModemLine line)
{
    return line == SerialLink::ModemLine::Dtr ? QStringLiteral("DTR") : QStringLiteral("RTS");
}
