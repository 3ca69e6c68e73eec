#pragma once

#include "protocol/protocol.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>

class QWidget;

// Keeps a window's painting, and what a run shows, out of the way of the run.
// While it is on, the window's update requests are held back and carried out
// at most once a frame, and never between an acknowledgement (AckSeen) and
// the next line going out (LineSent): that stretch is paid once per line.
// What the run shows is set on the widgets at the frame too, just before its
// paint (SetShow, Changed), at most kShowWithin after it changed: the
// caption, a window property, then reaches the display server with the
// paint. A frame that is due is painted shortly after a line has gone out,
// while the device works; a pause in the run (a slow answer) gets its frame
// from a timer.
class RepaintPacer : public QObject
{
public:
    // How late what a run shows may reach the screen.
    static constexpr std::chrono::milliseconds kShowWithin{250};

    explicit RepaintPacer(QWidget *window);
    ~RepaintPacer() override; // as Stop()

    // Sets on the widgets what the run has to show; called at each frame
    // with something pending, before its paint.
    void SetShow(std::function<void()> show) { m_show = std::move(show); }
    // Something new to show: shown and painted by the next frame.
    void Changed();
    void AckSeen();
    void LineSent();
    // What is pending is shown and painted now: before an ending, a message
    // box, a wait for the user.
    void Flush();
    // Flush, then back to painting as usual.
    void Stop();

    // The pacer on window's top-level window, if a run has one on.
    static RepaintPacer *Of(const QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void schedule();
    void paint();

    QPointer<QWidget> m_window;
    std::function<void()> m_show;
    QTimer m_frame;
    FlashClock::time_point m_lastPaint{};
    FlashClock::time_point m_frameAt{};
    FlashClock::time_point m_pendingSince{};
    bool m_held = false;
    bool m_pending = false;
    bool m_lineDue = false;
    bool m_painting = false;
};
