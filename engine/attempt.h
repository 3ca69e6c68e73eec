#pragma once

// One record of every attempt, whatever front end ran it: the command line
// (flash), the station and the window each run a FlashSession and let an
// AttemptRecorder watch it. The recorder feeds the receipt as the run goes,
// and at the end turns the session's result into one AttemptEnd: the
// outcome's name and exit code (engine/sessionoutcome.h), the cause in words,
// the receipt written or why not, and the fields a ledger row takes. The
// front ends only show it.
//
//     ReceiptPlace place(given, boards);        // --receipt, --receipts
//     if (!place.check(&why)) ...               // before anything is sent: exit 3
//     AttemptRecorder recorder(session);
//     recorder.setReceipt(place.take(portName, &why));
//     connect(&recorder, &AttemptRecorder::ended, ...);
//     session.prepare() && (session.run(), true);

#include "engine/flashoptions.h"
#include "engine/flashsession.h"
#include "engine/receipt.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

// Where the receipts of a run (flash --receipt) or of a shift (station
// --receipts) go.
class ReceiptPlace
{
public:
    ReceiptPlace() = default; // no receipts
    // flash --receipt given: a file for one board; a folder when it is one
    // or ends with '/'; several boards and a file name give one file per
    // board beside it (r.json: r-COM1.json).
    ReceiptPlace(const QString &given, int boards);
    // station --receipts: always a folder.
    static ReceiptPlace Folder(const QString &folder);

    bool wanted() const { return !m_given.isEmpty(); }
    bool isFolder() const { return m_folder; }
    QString given() const { return m_given; }

    // Before anything is sent: the folder is made where it is missing and a
    // file can be made in it. False with why in words (naming the folder).
    bool check(QString *why) const;

    // The path of the receipt of one attempt on the port named so (the
    // station: the attempt's uid). In a folder, a name no file there has,
    // made at once (empty) so that no other attempt, of this run or any
    // other, takes it: a receipt already there is never replaced. A file the
    // user named is replaced when written. Names of one run never collide.
    // Empty with why when the folder cannot take one.
    QString take(const QString &name, QString *why);

private:
    QString m_given;
    bool m_folder = false;
    int m_boards = 1;
    QSet<QString> m_taken;
};

// How an attempt ended, as every front end tells it.
struct AttemptEnd
{
    FlashSession::Outcome outcome = FlashSession::Outcome::Stopped;
    QString outcomeName;      // "completed", "timeout", ... (--json, the ledger)
    int exitCode = 0;         // the outcome's, or 3 for a completed flash whose receipt is missing
    QString cause;            // in words; empty when completed
    bool causeIsFile = false; // the cause is the file's (before any port): "hexvane: FILE: cause"
    bool ran = false;         // the port was opened and the start command sent
    qint64 line = 0;          // the line last sent; for a timeout, the one not answered
    qint64 bytesSent = 0;
    qint64 length = 0; // the file's
    qint64 duplicates = 0;
    // Spare ACKs (or other strays) seen on a link whose speed does not pace
    // it: there Hexvane cannot tell whether the device kept up.
    bool sparesUnpaced = false;
    SerialLink::Pacing pacing = SerialLink::Pacing::Unknown;
    qint64 elapsedMs = 0;
    QDateTime startedUtc;
    QDateTime endedUtc;

    // The way into the bootloader (FlashSession::Result::entry...).
    EntryPlan entry;
    EntryRunner::Result entryRun;
    std::optional<std::chrono::microseconds> entryToStart; // the start command went out then

    QString receiptPath;   // empty: no receipt asked for
    QString receiptError;  // the receipt asked for was not written: why
    QString receiptSha256; // its content_sha256, once written; else empty

    bool completed() const { return outcome == FlashSession::Outcome::Completed; }
    bool receiptMissing() const { return !receiptPath.isEmpty() && !receiptError.isEmpty(); }
};

// The entry as the receipt records it; none when the plan is empty.
std::optional<ReceiptEntry> ReceiptEntryOf(const EntryPlan &plan, const EntryRunner::Result &run,
                                           std::optional<std::chrono::microseconds> toStart);

// The sentence told when spares were seen on an unpaced link.
QString UnpacedSparesText(qint64 duplicates);

// Watches one session from before prepare() to its end.
class AttemptRecorder : public QObject
{
    Q_OBJECT
public:
    explicit AttemptRecorder(FlashSession &session, QObject *parent = nullptr);
    ~AttemptRecorder() override;

    // Where the receipt goes (ReceiptPlace::take); empty: none. reserved:
    // the name was made empty for it, and goes again if it is not written.
    void setReceipt(const QString &path, bool reserved = false)
    {
        m_receiptPath = path;
        m_receiptReserved = reserved;
    }
    // What is known of the device; without it, what the system reports of
    // the target's numbered port.
    void setPortFacts(const ReceiptPort &port) { m_port = port; }
    // The file as hashed already (the station hashes it per attempt).
    void setFileFacts(const ReceiptFile &file) { m_file = file; }
    void setSpeedOrigin(SpeedOrigin origin) { m_speedOrigin = origin; }

    // The attempt ends before its session is prepared (the station: the file
    // changed since the shift started): outcome with cause, the receipt as
    // for any other ending.
    void endWithout(FlashSession::Outcome outcome, const QString &cause);

    const QDateTime &startedUtc() const { return m_startedUtc; }
    bool hasEnded() const { return m_ended; }
    const AttemptEnd &result() const { return m_end; }

signals:
    // Once, when the session has finished: the receipt is written by then.
    void ended(const AttemptEnd &end);

private:
    void started();
    void finished(const FlashSession::Result &r);
    void finish(AttemptEnd &e, const FlashSession::Result &r);
    void writeReceipt(AttemptEnd &e);
    ReceiptHeader header() const;

    FlashSession &m_session;
    QString m_receiptPath;
    bool m_receiptReserved = false;
    SpeedOrigin m_speedOrigin = SpeedOrigin::Unsaid;
    std::optional<ReceiptPort> m_port;
    std::optional<ReceiptFile> m_file;
    std::unique_ptr<ReceiptBuilder> m_receipt;
    qint64 m_offset = 0; // where the next line starts in the file
    QDateTime m_startedUtc;
    QElapsedTimer m_clock;
    AttemptEnd m_end;
    bool m_ended = false;
    bool m_startSeen = false; // the start command went out
};
