#include "window/repaintpacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QWidget>

namespace {
// 10 paints a second at most: enough to follow a progress display, while
// lines can come a hundred times as often. In a real X11 window a paint costs
// wakes and a round trip through the display server: with lines 20 ms apart,
// 100 ms instead of 40 (a paint every fifth line instead of every third) took
// a fifth off a 16 KB file's CPU time and a tenth off a 2 KB file's.
constexpr std::chrono::milliseconds kFrame{100};
// Lets the driver take a line before a paint competes with it for the CPU.
constexpr std::chrono::milliseconds kAfterLine{1};
} // namespace

RepaintPacer::RepaintPacer(QWidget *window) : m_window(window)
{
    m_frame.setSingleShot(true);
    m_frame.setTimerType(Qt::PreciseTimer);
    connect(&m_frame, &QTimer::timeout, this, [this] {
        if (!m_lineDue)
            paint(); // else LineSent sees to it
    });
    if (m_window)
        m_window->installEventFilter(this);
}

RepaintPacer::~RepaintPacer()
{
    Stop();
}

void RepaintPacer::Stop()
{
    m_frame.stop();
    if (!m_window)
        return;
    m_window->removeEventFilter(this);
    // The repaint manager still counts a held request as on its way and will
    // not post another, so post it now.
    if (m_held)
        QCoreApplication::postEvent(m_window, new QEvent(QEvent::UpdateRequest),
                                    Qt::LowEventPriority);
    m_held = false;
    m_window = nullptr;
}

void RepaintPacer::AckSeen()
{
    m_lineDue = true;
}

void RepaintPacer::LineSent()
{
    m_lineDue = false;
    if (m_held)
        schedule();
}

bool RepaintPacer::eventFilter(QObject *watched, QEvent *event)
{
    // Both the posted requests of update() and the sent ones of repaint()
    // come here; the widgets' dirty areas stay recorded until the paint.
    if (watched == m_window && event->type() == QEvent::UpdateRequest && !m_painting) {
        m_held = true;
        if (!m_lineDue)
            schedule();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void RepaintPacer::schedule()
{
    const auto now = FlashClock::now();
    const auto due = m_lastPaint + kFrame;
    // A frame that is due is painted a moment after the line went out, once
    // the driver has taken it: measured, a paint at once held up the line's
    // delivery through a pseudo-terminal. Else lines come faster than frames:
    // the first one to find a frame due paints, and the timer only covers a
    // pause in the run.
    const auto at = now >= due ? now + kAfterLine : due + kFrame;
    if (!m_frame.isActive() || at < m_frameAt) {
        m_frame.start(std::chrono::ceil<std::chrono::milliseconds>(at - now));
        m_frameAt = at;
    }
}

void RepaintPacer::paint()
{
    if (!m_held || !m_window)
        return;
    m_held = false;
    m_painting = true;
    // Requests still queued are answered by this paint.
    QCoreApplication::removePostedEvents(m_window, QEvent::UpdateRequest);
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(m_window, &request);
    m_painting = false;
    m_lastPaint = FlashClock::now();
}
