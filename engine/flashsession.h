#pragma once

#include "engine/bootentry.h"
#include "engine/flashengine.h"
#include "engine/hexcheck.h"
#include "engine/hexlinereader.h"
#include "serial/ports.h"

#include <QElapsedTimer>
#include <QObject>
#include <functional>
#include <memory>

// One flash of one file into one board, for every front end: the file opened
// once, that open file checked, the port opened, the run, the port drained
// and closed where the run ends with a close, and one outcome with its cause.
class FlashSession : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        Completed,
        TimedOut,      // result().run.line went unanswered
        Cancelled,     // cancel() before a line
        Stopped,       // stop()
        FileFailed,    // cannot be opened or read, or changed; why says which
        PortFailed,    // cannot be opened; why says why
        PortLost,      // went away during the run
        FileRefused,   // the check found problems, and they were not to be sent
        NothingToSend, // the file holds no line
    };
    Q_ENUM(Outcome)

    enum class ProblemPolicy { Ask, Force, Refuse };

    struct Result
    {
        Outcome outcome = Outcome::Stopped;
        QString why; // FileFailed, PortFailed, PortLost, NothingToSend before the port: in words
        FlashEngine::Result run;
        HexCheckResult check;  // once the file was checked
        bool checked = false;
        bool drained = true;   // every byte written was on the wire before the port closed
        // The way into the bootloader, when there was one: the plan, and
        // when each of its steps began (from the sequence's start).
        EntryPlan entry;
        EntryRunner::Result entryRun;
        std::chrono::microseconds entryToStart{0}; // from the sequence's start to the start command
    };

    // Asked with the check's findings: true sends the file anyway.
    using Asker = std::function<bool(const HexCheckResult &)>;
    // Opens the port (or hands over one already open): null with the cause
    // in cause when it cannot. The session neither owns nor deletes it.
    using PortOpener = std::function<SerialLink *(QString *cause)>;

    explicit FlashSession(QObject *parent = nullptr);
    ~FlashSession() override;

    void setTarget(const PortTarget &target) { m_target = target; }
    void setLineSettings(const LineSettings &settings) { m_settings = settings; }
    void setFile(const QString &path) { m_path = path; }
    void setProblemPolicy(ProblemPolicy policy, Asker ask = {});
    // Without one the session opens a link of its own on the target.
    void setPortOpener(PortOpener opener) { m_opener = std::move(opener); }
    // Which endings close the port (drained first); without one, every one.
    void setClosesPort(std::function<bool(Outcome)> closes) { m_closes = std::move(closes); }
    void setPacing(SerialLink::Pacing pacing) { m_pacing = pacing; }
    // Run before the start command: a reset on DTR/RTS, an enter text. A
    // port that cannot set the lines the plan needs fails in prepare(),
    // before anything is sent.
    void setEntry(const EntryPlan &plan) { m_entry = plan; }
    const EntryPlan &entry() const { return m_entry; }
    // An empty file ends the session before the port is opened
    // (NothingToSend, why naming it empty), whatever the problem policy;
    // without it, it goes as any file: the start command, then nothing.
    void setRefusesEmptyFile(bool refuses) { m_refusesEmpty = refuses; }

    const PortTarget &target() const { return m_target; }
    LineSettings lineSettings() const { return m_settings; }
    const QString &file() const { return m_path; }
    // The link of the run, once prepared.
    SerialLink *link() const { return m_link; }
    FlashEngine *engine() const { return m_engine.get(); }
    qint64 fileLength() const { return m_reader.length(); }

    // Opens and checks the file, then opens the port. False when the session
    // ended there: finished() has been emitted, result() says why.
    bool prepare();
    // Runs the way into the bootloader, if any, then sends the start
    // command; the rest follows from the event loop.
    void run();
    void cancel();
    // At once: before the next line, and a line on its way is let out.
    void stop();

    bool running() const { return (m_engine && m_engine->running()) || m_entryRunner; }
    bool ended() const { return m_ended; }
    const Result &result() const { return m_result; }

signals:
    // run(): the start command goes out next.
    void starting();
    void lineSent(const QByteArray &text, qint64 line, qint64 sent, qint64 length);
    void acknowledged(qint64 line, qint64 sent, qint64 length, std::chrono::nanoseconds waited);
    void strayReply(char byte, qint64 line, bool duplicate);
    void finished(const FlashSession::Result &result);

private:
    void end(Outcome outcome, const QString &why = {});
    void onEngineFinished(const FlashEngine::Result &run);
    void closeAndFinish();
    void startEngine();
    void dropEngine();
    void onEntryFinished(const EntryRunner::Result &r);

    PortTarget m_target;
    LineSettings m_settings;
    QString m_path;
    ProblemPolicy m_policy = ProblemPolicy::Refuse;
    Asker m_ask;
    PortOpener m_opener;
    std::function<bool(Outcome)> m_closes;
    SerialLink::Pacing m_pacing = SerialLink::Pacing::Unknown;
    EntryPlan m_entry;
    bool m_refusesEmpty = false;

    HexLineReader m_reader;
    std::unique_ptr<SerialLink> m_ownLink;
    SerialLink *m_link = nullptr;
    std::unique_ptr<FlashEngine> m_engine;
    QMetaObject::Connection m_drainConnection;
    std::unique_ptr<EntryRunner> m_entryRunner;
    QMetaObject::Connection m_entryLost;
    QElapsedTimer m_entryClock;
    bool m_stopAsked = false;
    Result m_result;
    bool m_ended = false;
};

// The session's outcome for a run's.
FlashSession::Outcome SessionOutcome(FlashEngine::Outcome outcome);
