#pragma once

#include "protocol/protocol.h"
#include "serial/seriallink.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QTimer>

class HexLineReader;

// One flash run over one link: the start command, the pause, then the file
// line by line, each paced by the device's ACK. Driven by the event loop (the
// link's arrivals and one timer) and back in it between events, so several
// runs can go side by side on one thread. The one place where the device's
// replies are read and given a meaning. Knows no window: what it does is told
// through its signals, and it ends exactly once, with finished().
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
        PortLost,      // the port went away during the run
        NothingToSend, // the file holds no line
    };
    Q_ENUM(Outcome)

    struct Result
    {
        Outcome outcome = Outcome::Stopped;
        qint64 line = 0;       // the line last sent (for a timeout: the one not acknowledged)
        qint64 sent = 0;       // bytes of the file counted as sent
        qint64 length = 0;     // the file's length when it was opened
        qint64 elapsedMs = 0;  // from the start command to the ending
        qint64 duplicates = 0; // ACKs that could not have been for the line on its way
        qint64 strays = 0;     // other bytes from the device (XON, XOFF, noise, ...)
        QString lostCause;     // PortLost: as the system told it
    };

    // How much sooner than its line could have reached the device an ACK
    // may come on a link the line speed paces: a tenth of the line's wire
    // time is left for clocks and drivers that report a little early.
    static constexpr double kPacedAckMargin = 0.9;
    // Once a device has sent a spare ACK on a paced link, each next line
    // waits this many character times, and at least kSpareAckWait, for the
    // spare of the line before: long enough for a device (or a host) held up
    // for a few milliseconds. Only such devices pay it.
    static constexpr int kSpareAckCharacters = 3;
    static constexpr std::chrono::milliseconds kSpareAckWait{5};

    // The file and the link must stay open until the run has finished; the
    // engine closes neither.
    FlashEngine(SerialLink &link, HexLineReader &file, QObject *parent = nullptr);
    ~FlashEngine() override;

    // Whether ACKs that come sooner than their line could have reached the
    // device are refused (counted as duplicates): Unknown takes the link's
    // own word.
    void setPacing(SerialLink::Pacing pacing) { m_pacing = pacing; }
    SerialLink::Pacing pacing() const;
    // The SHA-256 of every byte the run is to write (HexCheckResult::
    // sendSha256): a run whose bytes differ (a line edited in place, its
    // size and time kept) ends as FileFailed, never as Completed.
    void setExpectedSent(const QByteArray &sha256) { m_expectedSent = sha256; }

    void start();
    // Takes effect before the next line.
    void cancel() { m_cancel = true; }
    // Takes effect at once.
    void stop();

    bool running() const { return m_state != State::Idle && m_state != State::Done; }
    const Result &result() const { return m_result; }

signals:
    // Right after a line (without its terminator) has been handed to the
    // link. Blank lines after the end record are not sent and not told.
    void lineSent(const QByteArray &text, qint64 line, qint64 sent, qint64 length);
    // waited: from the line's last byte handed to the link to its ACK.
    void acknowledged(qint64 line, qint64 sent, qint64 length, std::chrono::nanoseconds waited);
    // A byte from the device that did not count as an ACK for a line:
    // duplicate tells a refused ACK from any other byte.
    void strayReply(char byte, qint64 line, bool duplicate);
    void finished(const FlashEngine::Result &result);

private:
    enum class State { Idle, Pausing, Sending, Guarding, WaitingAck, Done };

    void write(const char *data, qsizetype size);
    bool sentWhatWasChecked();
    void sendNextLine();
    void skipBlankLinesAfterEnd();
    void onTimer();
    void onReceived(const QByteArray &bytes);
    void onLost(const QString &cause);
    bool tooSoon(FlashClock::time_point now) const;
    void advance();
    void armDeadline();
    void finish(Outcome outcome);

    SerialLink &m_link;
    HexLineReader &m_file;
    QTimer m_timer; // the start pause, then each line's deadline
    FlashClock::time_point m_started{};
    FlashClock::time_point m_lineWritten{};
    FlashClock::time_point m_earliestAck{};
    FlashClock::time_point m_deadline{};
    State m_state = State::Idle;
    SerialLink::Pacing m_pacing = SerialLink::Pacing::Unknown;
    SerialLink::Pacing m_runPacing = SerialLink::Pacing::Unknown;
    bool m_paced = false;
    Result m_result;
    bool m_cancel = false;
    bool m_endRecordSent = false;
    bool m_ackSeen = false;
    QByteArray m_expectedSent;
    std::unique_ptr<QCryptographicHash> m_sentHash;
};
