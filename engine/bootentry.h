#pragma once

#include "serial/seriallink.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>
#include <vector>

// Getting a board into its bootloader before the start command: a reset
// sequence on DTR and RTS, and a text the running firmware takes as "go to
// your bootloader". Opening a port leaves both lines on; the presets start
// from there.

// One step: set a line, wait, or send a text (drained before the next step).
struct EntryStep
{
    enum class Kind { SetLine, Wait, Send };
    Kind kind = Kind::Wait;
    SerialLink::ModemLine line = SerialLink::ModemLine::Dtr; // SetLine
    bool on = false;                                         // SetLine
    std::chrono::milliseconds wait{0};                       // Wait
    QByteArray bytes;                                        // Send
    qint32 baud = 0;                                         // Send: 0 for the line speed

    // "D0", "R1", "W100", "send 5 bytes".
    QString text() const;
};

// What was asked for, as the options and the settings give it.
struct EntryOptions
{
    static constexpr std::chrono::milliseconds kDefaultPulse{100};
    static constexpr std::chrono::milliseconds kDefaultWait{200};

    QString reset = QStringLiteral("none"); // none, dtr, rts, dtr+rts, custom:STEPS
    QString enter;                          // with C escapes; empty for none
    std::chrono::milliseconds pulse = kDefaultPulse;
    std::chrono::milliseconds wait = kDefaultWait;
    qint32 enterSpeed = 0; // 0: the line speed
};

struct EntryPlan
{
    QString reset = QStringLiteral("none"); // the sequence's name as given, in lower case
    QString enter;                          // as given, escaped
    std::vector<EntryStep> steps;

    bool empty() const { return steps.empty(); }
    // The first line a step sets: what a port without modem lines is refused for.
    std::optional<SerialLink::ModemLine> firstLine() const;
};

// The longest wait a step, --reset-pulse or --reset-wait may ask for.
inline constexpr std::chrono::milliseconds kLongestEntryWait{60000};

// The steps of a sequence: "none" none; "dtr": DTR off for pulse, on, then
// wait ("rts" and "dtr+rts" the same with RTS, and both); "custom:D1|W50|D0"
// as written, W in whole milliseconds. Nothing, with why in words, for
// anything else.
std::optional<std::vector<EntryStep>> ParseResetSequence(const QString &text,
                                                         std::chrono::milliseconds pulse,
                                                         std::chrono::milliseconds wait,
                                                         QString *why);
// \r \n \t \\ \" \' \0 \xNN in text; anything else as it stands (UTF-8).
std::optional<QByteArray> DecodeEnterText(const QString &text, QString *why);
// The reset sequence, then the text (drained) and the wait.
std::optional<EntryPlan> MakeEntryPlan(const EntryOptions &options, QString *why);

// A time in whole milliseconds, as --reset-pulse and --reset-wait take it.
std::optional<std::chrono::milliseconds> ParseEntryMilliseconds(const QString &text);

// Runs a plan on an open link, from the event loop: each wait a timer, each
// text drained before the next step. Ends exactly once with finished().
class EntryRunner : public QObject
{
    Q_OBJECT
public:
    // When each step happened, from start().
    struct Done
    {
        QString step;                 // EntryStep::text()
        std::chrono::microseconds at; // when it began
    };
    struct Result
    {
        bool ok = false;
        QString why; // when not ok: in words, naming the line or the cause
        std::vector<Done> steps;
    };

    // The link must stay open while the runner runs; it is not closed here.
    EntryRunner(SerialLink &link, EntryPlan plan, QObject *parent = nullptr);

    void start();
    // At once, between steps: the lines stay as they are.
    void stop();
    bool running() const { return m_running; }
    const Result &result() const { return m_result; }

signals:
    void stepDone(const EntryRunner::Done &done);
    void finished(const EntryRunner::Result &result);

private:
    void next();
    void end(bool ok, const QString &why = {});

    SerialLink &m_link;
    EntryPlan m_plan;
    size_t m_index = 0;
    QTimer m_timer;
    // A wait ends here, not when the timer says: timers may fire early.
    std::chrono::steady_clock::time_point m_until{};
    QElapsedTimer m_clock;
    QMetaObject::Connection m_drained;
    LineSettings m_lineSettings; // to go back to after a text at another speed
    Result m_result;
    bool m_running = false;
    bool m_restoreSpeed = false; // a text has left at its own speed
};
