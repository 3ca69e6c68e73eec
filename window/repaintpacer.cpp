#include "window/repaintpacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QWidget>

namespace {
// Four frames a second: enough to follow a progress display and to see the
// lines go by, while lines can come a hundred times as often. In a real X11
// window a frame costs wakes and round trips through the display server (and
// a caption, a window property the window manager answers): measured, ten
// frames a second cost a run more than its lines did. A frame is painted at
// the first line that goes out after this much time, or by the deadline,
// kShowWithin after the first change it shows.
constexpr std::chrono::milliseconds kFrame{250};
// Lets the driver take a line before a paint competes with it for the CPU.
constexpr std::chrono::milliseconds kAfterLine{1};
// Room for a timer's lateness and the paint itself within kShowWithin.
constexpr std::chrono::milliseconds kDeadlineMargin{5};

QList<RepaintPacer *> &activePacers()
{
    static QList<RepaintPacer *> pacers;
    return pacers;
}
} // namespace

RepaintPacer::RepaintPacer(QWidget *window) : m_window(window)
{
    m_frame.setSingleShot(true);
    m_frame.setTimerType(Qt::PreciseTimer);
    connect(&m_frame, &QTimer::timeout, this, [this] { paint(); });
    if (m_window) {
        m_window->installEventFilter(this);
        activePacers().append(this);
    }
}

RepaintPacer::~RepaintPacer()
{
    Stop();
}

RepaintPacer *RepaintPacer::Of(const QWidget *window)
{
    if (!window)
        return nullptr;
    const QWidget *top = window->window();
    for (RepaintPacer *pacer : activePacers()) {
        if (pacer->m_window == top)
            return pacer;
    }
    return nullptr;
}

void RepaintPacer::Stop()
{
    Flush();
    m_frame.stop();
    activePacers().removeAll(this);
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = nullptr;
}

void RepaintPacer::Changed()
{
    if (!m_pending) {
        m_pending = true;
        m_pendingSince = FlashClock::now();
    }
    schedule();
}

void RepaintPacer::AckSeen()
{
    m_lineDue = true;
}

void RepaintPacer::LineSent()
{
    m_lineDue = false;
    schedule();
}

void RepaintPacer::Flush()
{
    if (m_window && (m_pending || m_held))
        paint();
}

bool RepaintPacer::eventFilter(QObject *watched, QEvent *event)
{
    // Both the posted requests of update() and the sent ones of repaint()
    // come here; the widgets' dirty areas stay recorded until the paint.
    if (watched == m_window && event->type() == QEvent::UpdateRequest && !m_painting) {
        m_held = true;
        schedule();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void RepaintPacer::schedule()
{
    if (!m_held && !m_pending)
        return;
    const auto now = FlashClock::now();
    const auto due = m_lastPaint + kFrame;
    // A frame that is due is painted a moment after the line went out, once
    // the driver has taken it: measured, a paint at once held up the line's
    // delivery through a pseudo-terminal. Else lines come faster than frames:
    // the first one to find a frame due paints, and the timer covers a pause
    // in the run, and the deadline of what is pending.
    auto at = now >= due && !m_lineDue ? now + kAfterLine : due + kFrame;
    if (m_pending)
        at = std::min(at, m_pendingSince + kShowWithin - kDeadlineMargin);
    if (!m_frame.isActive() || at < m_frameAt) {
        m_frame.start(std::max(std::chrono::ceil<std::chrono::milliseconds>(at - now),
                               std::chrono::milliseconds(0)));
        m_frameAt = at;
    }
}

void RepaintPacer::paint()
{
    m_frame.stop();
    if (!m_window || (!m_held && !m_pending))
        return;
    if (m_pending) {
        // Held like any other request, the show's own (repaint() among them)
        // are answered by the one paint below.
        m_pending = false;
        if (m_show)
            m_show();
        m_frame.stop();
    }
    m_held = false;
    m_painting = true;
    QCoreApplication::removePostedEvents(m_window, QEvent::UpdateRequest);
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(m_window, &request);
    m_painting = false;
    m_lastPaint = FlashClock::now();
}
