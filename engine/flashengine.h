#pragma once

#include "protocol/protocol.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

class HexLineReader;
class MSComm;

// One flash run over one port: the start command, the pause, then the file
// line by line, each paced by the device's ACK. Driven by the event loop (the
// port's arrivals and one timer) and back in it between events, so several
// runs can go side by side on one thread. Knows no window: what it does is
// told through its signals, and it ends exactly once, with finished().
class FlashEngine : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        Completed,     // the counted bytes reached the file's length
        TimedOut,      // a line went without its ACK past the deadline
        Cancelled,     // cancel() was seen before a line
        Stopped,       // stop()
        FileFailed,    // the file changed or could not be read during the run
        NothingToSend, // the file holds no line
    };
    Q_ENUM(Outcome)

    struct Result
    {
        Outcome outcome = Outcome::Stopped;
        qint64 line = 0;      // the line last sent (for a timeout: the one not acknowledged)
        qint64 sent = 0;      // bytes of the file counted as sent
        qint64 length = 0;    // the file's length when it was opened
        qint64 elapsedMs = 0; // from the start command to the ending
    };

    // The file and the port must stay open until the run has finished; the
    // engine closes neither.
    FlashEngine(MSComm &port, HexLineReader &file, QObject *parent = nullptr);
    ~FlashEngine() override;

    // Whether the engine reads the device's replies from the port itself. A
    // front end that reads them (one character per notification) passes each
    // ACK on with acknowledge() instead.
    void setReadsReplies(bool reads);

    void start();
    // Takes effect before the next line.
    void cancel() { m_cancel = true; }
    // Takes effect at once.
    void stop();
    // An ACK from the device. Several in one arrival count as one, as the
    // run only looks for the acknowledgement once the arrival is handled.
    void acknowledge();

    bool running() const { return m_state != State::Idle && m_state != State::Done; }
    const Result &result() const { return m_result; }

signals:
    // Right after a line (without its terminator) has been handed to the port.
    void lineSent(const QByteArray &text, qint64 line, qint64 sent, qint64 length);
    void acknowledged(qint64 line, qint64 sent, qint64 length);
    void finished(const FlashEngine::Result &result);

private:
    enum class State { Idle, Pausing, Sending, WaitingAck, Done };

    void write(const char *data, qsizetype size);
    void sendNextLine();
    void onTimer();
    void onArrivalHandled();
    void readReplies();
    void armDeadline();
    void finish(Outcome outcome);

    MSComm &m_port;
    HexLineReader &m_file;
    QTimer m_timer; // the start pause, then each line's deadline
    FlashClock::time_point m_started{};
    FlashClock::time_point m_deadline{};
    State m_state = State::Idle;
    Result m_result;
    bool m_readsReplies = false;
    bool m_cancel = false;
    bool m_ackSeen = false;
};
