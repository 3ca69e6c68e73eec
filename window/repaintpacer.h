#pragma once

#include "protocol/protocol.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class QWidget;

// Keeps a window's painting out of the way of a run. While it is on, the
// window's update requests are held back and carried out by the event loop
// at most once a frame, and never between an acknowledgement (AckSeen) and
// the next line going out (LineSent): that stretch is paid once per line. A
// frame that is due is painted shortly after a line has gone out, while the
// device works; a pause in the run (a slow answer, a message) gets its paint
// from a timer. What the widgets hold is set at once as before; only
// painting it waits.
class RepaintPacer : public QObject
{
public:
    explicit RepaintPacer(QWidget *window);
    ~RepaintPacer() override; // as Stop()

    void AckSeen();
    void LineSent();
    // Back to painting as usual; anything held back is left to the event loop.
    void Stop();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void schedule();
    void paint();

    QPointer<QWidget> m_window;
    QTimer m_frame;
    FlashClock::time_point m_lastPaint{};
    FlashClock::time_point m_frameAt{};
    bool m_held = false;
    bool m_lineDue = false;
    bool m_painting = false;
};
