/*
 * Picks the path for a flash receipt, and turns the signals of one FlashSession into an AttemptEnd
 * and, when a receipt path is set, a receipt on disk. ReceiptPlace makes a missing folder in
 * check, which take does not, so check goes first. AttemptRecorder makes its receipt builder at
 * the session's starting signal, feeds it from the line, ACK and stray signals, and makes it at
 * the end for a run that never started. Both ways to end, finished and endWithout, go through
 * finish, then writeReceipt, then the ended signal; m_ended lets only the first of them through.
 */
#include "engine/attempt.h"

#include "engine/exitcodes.h"
#include "engine/nativepath.h"
#include "engine/sessionoutcome.h"
#include "serial/portfacts.h"
#include "serial/portnames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

#ifndef HEXVANE_VERSION
// A build that sets this must give a quoted string, since QStringLiteral takes only a literal.
#define HEXVANE_VERSION "0"
#endif

namespace {

using Outcome = FlashSession::Outcome;

// More attempts than this in one folder under one name is a folder no one
// looks after: the attempt fails rather than search on.
constexpr int kMaxSameName = 100000;
// What the receipts' folder is tried with before anything is sent: about a
// small receipt's size.
constexpr qint64 kProbeBytes = 16 * 1024;

// Only exactly 1 takes the singular: 1 gives "1 byte", 0 gives "0 bytes".
QString counted(qint64 n, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// After the speed in a timeout's cause.
QString speedOriginText(SpeedOrigin origin)
{
    // With no default label, a compiler can warn here when a new SpeedOrigin is left out; such a
    // value would add no text to the cause.
    switch (origin) {
    case SpeedOrigin::Unsaid:
    case SpeedOrigin::Given:
        break;
    case SpeedOrigin::Saved:
        return QStringLiteral(", the saved speed");
    case SpeedOrigin::Default:
        return QStringLiteral(", the default speed (none given or saved)");
    }
    return {};
}

// The cause as the serial layer tells it, without the port's names that the
// error line gives anyway.
QString withoutPortName(const PortTarget &t, const QString &cause)
{
    // With name ttyUSB0 and device /dev/ttyUSB0 the label is "ttyUSB0 (/dev/ttyUSB0)", and a cause
    // "/dev/ttyUSB0: Permission denied" comes back as "Permission denied". At most one prefix is
    // cut.
    const QString label = t.device.isEmpty() || t.device == t.name
                              ? t.name
                              : QStringLiteral("%1 (%2)").arg(t.name, t.device);
    for (const QString &name : {label, t.name, t.device}) {
        const QString prefix = name + QStringLiteral(": ");
        // An empty name would make the prefix a bare ": ", which says nothing about the port, so
        // it is passed over.
        if (!name.isEmpty() && cause.startsWith(prefix))
            return cause.mid(prefix.size());
    }
    return cause;
}

// Creates path only when nothing is there; false when something is.
bool createNew(const QString &path, QString *why)
{
#ifdef Q_OS_UNIX
    // O_EXCL makes the test and the creation one step, so two processes going for the same name
    // cannot both get it.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        // A name in use leaves *why untouched, and that is how take tells "try the next number"
        // from a folder that cannot be written. The caller must pass in an empty string.
        if (errno != EEXIST)
            *why = QStringLiteral("cannot create a file in %1: %2")
                       .arg(QFileInfo(path).absolutePath(),
                            QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::close(fd);
    return true;
#else
    QFile file(path);
    if (file.exists())
        return false;
    if (!file.open(QIODevice::NewOnly | QIODevice::WriteOnly)) {
        // NewOnly also fails when the file appeared after the test above. That counts as a name in
        // use, so the cause is set only when there is still no file.
        if (!file.exists())
            *why = QStringLiteral("cannot create a file in %1: %2")
                       .arg(QFileInfo(path).absolutePath(), file.errorString());
        return false;
    }
    return true;
#endif
}

} // namespace

ReceiptPlace::ReceiptPlace(const QString &given, int boards)
    : m_given(given), m_boards(qMax(boards, 1))
{
    // Settled once, here: a trailing separator means a folder even if none exists yet, while a
    // path without one counts as a folder only if it is one already.
    m_folder = !given.isEmpty() && (EndsInFolderSeparator(given) || QFileInfo(given).isDir());
}

// Takes the path as a folder without looking at the disk or needing a trailing separator.
ReceiptPlace ReceiptPlace::Folder(const QString &folder)
{
    ReceiptPlace place;
    place.m_given = folder;
    place.m_folder = !folder.isEmpty();
    return place;
}

// Has a lasting effect: a missing folder is made, parents included, and stays. The probe file goes
// when its QTemporaryFile does.
bool ReceiptPlace::check(QString *why) const
{
    if (!wanted())
        return true;
    // For a file this is its parent: /r/out.json is tried as /r.
    const QString folder =
        m_folder ? QDir(m_given).absolutePath() : QFileInfo(m_given).absolutePath();
    if (!m_folder && QFileInfo(m_given).isDir()) {
        *why = QStringLiteral("%1 is a folder, not a file").arg(m_given);
        return false;
    }
    const QFileInfo info(folder);
    if (info.exists() && !info.isDir()) {
        *why =
            QStringLiteral("cannot make the folder %1: a file of that name is there").arg(folder);
        return false;
    }
    if (!info.exists() && !QDir().mkpath(folder)) {
        *why = QStringLiteral("cannot make the folder %1").arg(folder);
        return false;
    }
    // Whether a file can be made there, as the receipt's temporary file will
    // be, and take about a receipt's bytes down to the disk: a full disk
    // shows now, not after the flash.
    QTemporaryFile probe(folder + QStringLiteral("/.hexvane-receipt-XXXXXX"));
    if (!probe.open()) {
        *why = QStringLiteral("cannot write in the folder %1: %2").arg(folder, probe.errorString());
        return false;
    }
    const QByteArray block(kProbeBytes, '\n');
    // write may only fill Qt's buffer; flush hands the bytes to the system, so a refusal can show
    // at either call.
    bool written = probe.write(block) == block.size() && probe.flush();
#ifdef Q_OS_UNIX
    // A file system may put off allocating space, so a full disk can surface only at fsync.
    written = written && ::fsync(probe.handle()) == 0;
#endif
    if (!written) {
        *why = QStringLiteral("cannot write in the folder %1: %2")
                   .arg(folder, probe.error() != QFileDevice::NoError
                                    ? probe.errorString()
                                    : QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

// For a single file this only works out a path and remembers it. In a folder it also creates the
// file, empty, so the name stays held until the receipt is written. A null string with *why set is
// a failure; with *why untouched, no receipt is wanted.
QString ReceiptPlace::take(const QString &name, QString *why)
{
    if (!wanted())
        return QString();
    // A folder passes 2 whatever the real number of boards, so the name does not change with that
    // number.
    const QString base = ReceiptPathFor(m_given, name, m_folder ? 2 : m_boards);
    if (!m_folder) {
        // One run never gives two boards one file (/a/board, /b/board).
        QString path = base;
        const QFileInfo info(base);
        const QString suffix =
            info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
        // If /r/out.json is taken, the next is /r/out-2.json, then /r/out-3.json; a.b.json gives
        // a.b-2.json. Paths are compared in cleaned form, so /r/./out.json counts as the same
        // file. Only names handed out by this object count, not files on disk.
        for (int n = 2; m_taken.contains(QDir::cleanPath(path)); ++n)
            path = info.dir().filePath(info.completeBaseName() + QLatin1Char('-') +
                                       QString::number(n) + suffix);
        m_taken.insert(QDir::cleanPath(path));
        return path;
    }
    // name.receipt.json, name-2.receipt.json, ...: the first that is not there.
    const QString stem = base.left(base.size() - int(qstrlen(".receipt.json")));
    // The number 1 is never written: the first try is the plain name, and the second ends in -2.
    for (int n = 1; n <= kMaxSameName; ++n) {
        const QString path =
            n == 1 ? base
                   : stem + QLatin1Char('-') + QString::number(n) + QStringLiteral(".receipt.json");
        QString cause;
        if (createNew(path, &cause))
            return path;
        if (!cause.isEmpty()) {
            *why = cause;
            return QString();
        }
    }
    *why = QStringLiteral("%1 already holds %2 receipts named %3")
               .arg(m_given)
               .arg(kMaxSameName)
               .arg(QFileInfo(base).fileName());
    return QString();
}

std::optional<ReceiptEntry> ReceiptEntryOf(const EntryPlan &plan, const EntryRunner::Result &run,
                                           std::optional<std::chrono::microseconds> toStart)
{
    if (plan.empty())
        return std::nullopt;
    ReceiptEntry e;
    e.reset = plan.reset;
    e.enter = plan.enter;
    // The bytes are summed from the plan, while the steps below come from the run. Send steps of 1
    // and 3 bytes give 4, however many steps the run got through.
    for (const EntryStep &step : plan.steps) {
        if (step.kind == EntryStep::Kind::Send)
            e.enterBytes += step.bytes.size();
    }
    for (const EntryRunner::Done &d : run.steps)
        e.steps.push_back({d.step, qint64(d.at.count())});
    if (toStart)
        e.startCommandUs = qint64(toStart->count());
    return e;
}

QString UnpacedSparesText(qint64 duplicates)
{
    return QStringLiteral("%1 came; on this unpaced link Hexvane cannot tell whether the device "
                          "kept up with every line (for a UART, flash again with --link paced)")
        .arg(counted(duplicates, "spare ACK", "spare ACKs"));
}

// The clock starts with the object, so time spent before the port is opened counts in an attempt
// that never ran. The session is held by reference and must outlive the recorder's use of it;
// signals sent before this constructor are not seen.
AttemptRecorder::AttemptRecorder(FlashSession &session, QObject *parent)
    : QObject(parent), m_session(session), m_startedUtc(QDateTime::currentDateTimeUtc())
{
    m_clock.start();
    connect(&session, &FlashSession::starting, this, &AttemptRecorder::started);
    connect(&session, &FlashSession::lineSent, this,
            [this](const QByteArray &text, qint64 line, qint64 sent, qint64) {
                if (!m_receipt)
                    return;
                m_receipt->recordWrite(text + protocol::kLineEnd);
                // The line is recorded at the offset where it begins, and only then does m_offset
                // move on to the new total. If sent is 45 after one line, the next is recorded at
                // 45.
                m_receipt->recordLineSent(line, m_offset, FlashClock::now());
                m_offset = sent;
            });
    connect(&session, &FlashSession::acknowledged, this,
            [this](qint64, qint64, qint64, std::chrono::nanoseconds waited) {
                if (m_receipt)
                    m_receipt->recordAck(waited);
            });
    connect(&session, &FlashSession::strayReply, this, [this](char byte, qint64, bool) {
        if (m_receipt)
            m_receipt->recordStray(byte, FlashClock::now());
    });
    connect(&session, &FlashSession::finished, this, &AttemptRecorder::finished);
}

AttemptRecorder::~AttemptRecorder() = default;

// Values set beforehand in m_file and m_port win, then what the system reports for the device,
// then the session's target.
ReceiptHeader AttemptRecorder::header() const
{
    ReceiptHeader h;
    h.toolVersion = QStringLiteral(HEXVANE_VERSION);
    if (m_file) {
        h.file = *m_file;
    } else {
        QString why;
        // A file that cannot be hashed still gets its path into the receipt, and the reason is
        // dropped here.
        if (!HashReceiptFile(m_session.file(), &h.file, &why))
            h.file.path = AbsoluteNativePath(m_session.file());
    }
    const PortTarget &t = m_session.target();
    const QString device = m_session.link() ? m_session.link()->deviceName() : t.device;
    if (m_port)
        h.port = *m_port;
    // The board as the system knows the device opened, however it was
    // named; what the front end gave stands.
    const QString opened = h.port.device.isEmpty() ? device : h.port.device;
    const PortFacts facts = opened.isEmpty() ? PortFacts() : DescribeDevice(opened);
    if (facts.present) {
        const auto fill = [](QString &field, const QString &fact) {
            if (field.isEmpty())
                field = fact;
        };
        fill(h.port.stableName, facts.stableName);
        fill(h.port.description, facts.description);
        fill(h.port.manufacturer, facts.manufacturer);
        fill(h.port.serialNumber, facts.serialNumber);
        // The two ids are filled as a pair, and only when neither is known, so a given vendor is
        // never joined to another device's product.
        if (!h.port.vendorId && !h.port.productId) {
            h.port.vendorId = facts.vendorId;
            h.port.productId = facts.productId;
        }
    }
    if (h.port.name.isEmpty())
        h.port.name = t.name;
    if (h.port.device.isEmpty())
        h.port.device = device;
    h.line = m_session.lineSettings();
    const FlashSession::Result &r = m_session.result();
    h.entry =
        ReceiptEntryOf(r.entry, r.entryRun,
                       m_receipt || m_startSeen ? std::optional(r.entryToStart) : std::nullopt);
    const SerialLink::Pacing pacing =
        m_session.engine() ? m_session.engine()->pacing() : SerialLink::Pacing::Unknown;
    h.link = pacing == SerialLink::Pacing::Paced     ? ReceiptLink::Paced
             : pacing == SerialLink::Pacing::Unpaced ? ReceiptLink::Unpaced
                                                     : ReceiptLink::Unknown;
    return h;
}

void AttemptRecorder::started()
{
    // Must come before header(), which gives the time to the start command only once a start was
    // seen; m_receipt is still null while header() runs.
    m_startSeen = true;
    // A receipt already begun is kept, so a second starting signal cannot throw away what was
    // recorded.
    if (m_receiptPath.isEmpty() || m_receipt)
        return;
    m_receipt = std::make_unique<ReceiptBuilder>(header());
    m_receipt->begin();
    m_receipt->recordWrite(QByteArray(protocol::kStartCommand, protocol::kStartCommandSize));
}

// The receipt is written before ended is emitted, so listeners get its hash or error and the final
// exit code. m_ended is set first too, so a listener that ends the attempt again changes nothing.
void AttemptRecorder::finished(const FlashSession::Result &r)
{
    if (m_ended)
        return;
    finish(m_end, r);
    writeReceipt(m_end);
    m_ended = true;
    emit ended(m_end);
}

void AttemptRecorder::endWithout(FlashSession::Outcome outcome, const QString &cause)
{
    if (m_ended)
        return;
    FlashSession::Result r;
    r.outcome = outcome;
    // finish runs on an otherwise blank result and may word a cause from it, so the given cause
    // has to be set afterwards.
    finish(m_end, r);
    m_end.cause = cause;
    m_end.causeIsFile = true;
    writeReceipt(m_end);
    m_ended = true;
    emit ended(m_end);
}

void AttemptRecorder::finish(AttemptEnd &e, const FlashSession::Result &r)
{
    e.outcome = r.outcome;
    e.outcomeName = SessionOutcomeName(r.outcome);
    e.exitCode = SessionExitCode(r.outcome);
    e.ran = m_session.engine() != nullptr;
    e.line = r.run.line;
    e.bytesSent = r.run.sent;
    // Without an engine there is no run to take the length from, so the session's file length
    // stands in.
    e.length = e.ran ? r.run.length : m_session.fileLength();
    e.duplicates = r.run.duplicates;
    e.pacing = m_session.engine() ? m_session.engine()->pacing() : SerialLink::Pacing::Unknown;
    e.elapsedMs = e.ran ? r.run.elapsedMs : m_clock.elapsed();
    e.entry = r.entry;
    e.entryRun = r.entryRun;
    // Left unset when no start was seen, so a missing time is not mistaken for zero.
    if (m_startSeen)
        e.entryToStart = r.entryToStart;
    e.startedUtc = m_startedUtc;
    e.endedUtc = QDateTime::currentDateTimeUtc();

    const QString file = m_session.file();
    const QString sent =
        QStringLiteral("%1 of %2 sent").arg(r.run.sent).arg(counted(r.run.length, "byte", "bytes"));
    switch (r.outcome) {
    case Outcome::Completed:
        break;
    case Outcome::TimedOut:
        e.cause = QStringLiteral("the device stopped answering at line %1 (%2) at %3 bps%4")
                      .arg(r.run.line)
                      .arg(sent)
                      .arg(m_session.lineSettings().baud)
                      .arg(speedOriginText(m_speedOrigin));
        break;
    case Outcome::FileFailed:
        if (e.ran) {
            // Both values go in with one arg call: with chained calls, a file name holding %2
            // would have that part replaced as well.
            e.cause = QStringLiteral("%1 changed or could not be read while it was being sent; "
                                     "the flash is not complete (%2)")
                          .arg(file, sent);
        } else {
            e.cause = r.why;
            e.causeIsFile = true;
        }
        break;
    case Outcome::PortFailed:
        e.cause = withoutPortName(m_session.target(), r.why);
        break;
    case Outcome::PortLost:
        e.cause = QStringLiteral("the port went away at line %1 (%2)").arg(r.run.line).arg(sent);
        break;
    case Outcome::FileRefused:
        e.cause = QStringLiteral("the file check found %1; nothing was sent (--force sends it "
                                 "anyway)")
                      .arg(counted(r.check.problemCount, "problem", "problems"));
        e.causeIsFile = true;
        break;
    case Outcome::NothingToSend:
        if (!e.ran && !r.why.isEmpty()) {
            e.cause = r.why; // refused before the port was opened
            e.causeIsFile = true;
        } else {
            e.cause = QStringLiteral("%1 holds no line to send").arg(file);
        }
        break;
    case Outcome::Stopped:
    case Outcome::Cancelled:
        e.cause = QStringLiteral("interrupted after line %1 (%2; whole lines only)")
                      .arg(r.run.line)
                      .arg(sent);
        break;
    }
    // Only a paced link tells a spare ACK from the answer to the next line.
    e.sparesUnpaced = e.duplicates > 0 && e.pacing != SerialLink::Pacing::Paced;
}

void AttemptRecorder::writeReceipt(AttemptEnd &e)
{
    if (!m_receiptPath.isEmpty()) {
        e.receiptPath = m_receiptPath;
        if (!m_receipt) {
            // A run that never reached the port has a receipt too.
            m_receipt = std::make_unique<ReceiptBuilder>(header());
            m_receipt->begin(m_startedUtc);
        }
        // The receipt carries the exit code of the run itself; the change to kFileError below
        // happens only when this receipt could not be written.
        m_receipt->finish(SessionReceiptOutcome(e.outcome), e.exitCode, e.cause, e.endedUtc);
        QString why;
        if (m_receipt->write(m_receiptPath, &why)) {
            e.receiptSha256 =
                m_receipt->toJsonObject().value(QStringLiteral("content_sha256")).toString();
        } else {
            // A reserved file is removed only while its size is 0, so one with content stays. An
            // attempt that had already failed keeps its own exit code; the write error is then
            // told by receiptError alone.
            e.receiptError = why;
            // A name taken in a folder for this receipt is given back.
            if (m_receiptReserved && QFileInfo(m_receiptPath).size() == 0)
                QFile::remove(m_receiptPath);
            // The board has the file, but the run's record does not exist.
            if (e.exitCode == exitcode::kComplete)
                e.exitCode = exitcode::kFileError;
        }
    }
}
