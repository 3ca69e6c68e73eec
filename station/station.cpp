#include "station/station.h"

#include "engine/exitcodes.h"
#include "engine/progress.h"
#include "engine/sessionoutcome.h"
#include "ledger/ledgersync.h"
#include "serial/devicewatch.h"
#include "serial/portfacts.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"
#include "serial/ports.h"
#include "serial/portselector.h"
#include "settings/appsettings.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include "serial/win/win32devicenotify.h"
#endif

namespace {

QString hexOf(const QByteArray &digest)
{
    return QString::fromLatin1(digest.toHex());
}

#ifdef Q_OS_UNIX
// With follow the number is that of the node a link leads to, without it that of the link itself.
// 0 means the path could not be looked at.
quint64 inodeOf(const QString &path, bool follow)
{
    struct stat st
    {
    };
    const QByteArray name = QFile::encodeName(path);
    const int r = follow ? ::stat(name.constData(), &st) : ::lstat(name.constData(), &st);
    return r == 0 ? quint64(st.st_ino) : 0;
}
#endif

bool usable(const QString &node)
{
#ifdef Q_OS_UNIX
    return ::access(QFile::encodeName(node).constData(), R_OK | W_OK) == 0;
#else
    // Listed by the system and a DOS device now: whether it opens, the open tells.
    return Win32PortPresent(node);
#endif
}

// A receipt's name from an attempt's uid: the station's name made safe.
QString receiptName(QString uid)
{
    return uid.replace(QLatin1Char('/'), QLatin1Char('_'));
}

QString boardText(const QString &slot, const QString &usbSerial)
{
    return usbSerial.isEmpty() ? slot : QStringLiteral("%1 (serial %2)").arg(slot, usbSerial);
}

} // namespace

// A board as the system has it now. Two looks see the same board while its
// node and every link to it seen at the first look are the same files (by
// inode: a link renamed into place is the same file): a board replugged gets
// a new node or new links (udev makes them anew; a virtual board a new pty),
// while links that appear later (udev adds them after the node) do not make
// it another.
struct Station::Board
{
    QString node; // empty: no board
    bool usable = false;
    QString usbSerial, byId, byPath;
    // Both this and links stay empty on Windows, where the node's name alone decides whether a
    // board is the same.
    quint64 inode = 0;
    // The numbers of the links themselves, not of what they lead to.
    QList<quint64> links;
    QStringList paths; // the node and the links, as named

    // Covers what same cannot see: a board pulled and put back between two looks may come under
    // the same names and with reused inode numbers, but its paths are among those that went.
    bool goneIn(const QSet<QString> &gone) const
    {
        for (const QString &path : paths) {
            if (gone.contains(path))
                return true;
        }
        return false;
    }

    bool same(const Board &held) const
    {
        if (node.isEmpty() || node != held.node || inode != held.inode)
            return false;
        // One way only: what was held must still be there, and more may have come. Held {41}
        // against {41, 57} now is the same board; against {57} it is another.
        for (quint64 link : held.links) {
            if (!links.contains(link))
                return false;
        }
        return true;
    }
};

struct Station::SlotRun
{
    Slot view;
    int number = 0; // the selector's COM number
    std::unique_ptr<FlashSession> session;
    std::unique_ptr<AttemptRecorder> recorder;
    LedgerRow row;
    QElapsedTimer clock;
    Board held;           // the board of the latest attempt
    bool holding = false; // that board is still in place: not flashed again
    QElapsedTimer lineKept; // since the ledger last kept the line reached
    // The last cause given out, so that one lasting trouble is not told again at each look.
    QString noticeShown;
};

Station::Station(const StationOptions &options, Ledger &ledger, LedgerSync *sync, QObject *parent)
    : QObject(parent), m_options(options), m_ledger(ledger), m_sync(sync),
      m_receipts(ReceiptPlace::Folder(options.receipts))
{
    m_clock.start();
    m_settle.setSingleShot(true);
    connect(&m_settle, &QTimer::timeout, this, &Station::look);
}

Station::~Station()
{
    // The slots and their sessions are destroyed after this body. A session that still signalled
    // on its way out would reach a station already partly taken down, so they are cut off first.
    for (auto &s : m_slots) {
        if (s->session)
            s->session->disconnect(this);
    }
}

const Station::Slot &Station::slotAt(int index) const
{
    return m_slots[size_t(index)]->view;
}

QString Station::fileSha256() const
{
    return hexOf(m_file.sha256);
}

int Station::prepare(QString *why)
{
    QString cause;
    if (!HashReceiptFile(m_options.file, &m_file, &cause)) {
        *why = QStringLiteral("%1: %2").arg(m_options.file, cause);
        return exitcode::kFileError;
    }
    if (!CheckHexFile(m_file.path, &m_check, &cause)) {
        *why = QStringLiteral("%1: %2").arg(m_options.file, cause);
        return exitcode::kFileError;
    }
    if (m_check.lines == 0) {
        *why = QStringLiteral("%1: the file is empty; no board is flashed").arg(m_options.file);
        return exitcode::kFileError;
    }
    if (!m_check.ok() && !m_options.force) {
        *why = QStringLiteral("%1: the check found %2; no board is flashed (--force sends it "
                              "anyway)")
                   .arg(m_options.file)
                   .arg(m_check.problemCount == 1
                            ? QStringLiteral("1 problem")
                            : QStringLiteral("%1 problems").arg(m_check.problemCount));
        return exitcode::kFileProblems;
    }
    if (!m_options.receipts.isEmpty()) {
        // Before anything is made in it.
        if (const QString problem = ReceiptFolderProblem(m_options.receipts); !problem.isEmpty()) {
            *why = QStringLiteral("--receipts %1: %2").arg(m_options.receipts, problem);
            return exitcode::kLedgerError;
        }
    }
    if (!m_receipts.check(&cause)) {
        *why =
            QStringLiteral("--receipts %1: %2; no board is flashed").arg(m_options.receipts, cause);
        return exitcode::kFileError;
    }
    if (!m_options.receipts.isEmpty()) {
        // What a kill left of this station's receipts being written: the
        // names its receipts get, up to the attempt's uid.
        const QString first = QFileInfo(ReceiptPathFor(m_options.receipts + QLatin1Char('/'),
                                                       receiptName(m_options.station + '/'), 2))
                                  .fileName();
        RemoveReceiptLeftovers(m_options.receipts,
                               first.left(first.size() - int(qstrlen(".receipt.json"))));
    }
    // Each board's row is written as it starts and ends: a ledger that
    // takes no write ends the shift before any board.
    if (!m_ledger.recordShift(m_options.station, m_file.path, fileSha256(), &cause)) {
        *why = QStringLiteral("ledger %1: it cannot be written (%2); no board is flashed")
                   .arg(QDir::toNativeSeparators(m_ledger.path()), cause);
        return exitcode::kLedgerError;
    }
    refreshCounts();
    return 0;
}

void Station::start()
{
    m_watch = std::make_unique<DeviceWatch>();
    for (const QString &selector : std::as_const(m_options.ports)) {
        addSlot(selector, selector);
        if (!IsPortSelector(selector) && ComNumberOf(selector) == 0)
            m_watch->watchFolderOf(selector);
    }
    connect(m_watch.get(), &DeviceWatch::changed, this, &Station::look);
    look();
}

void Station::stop()
{
    // Set before the sessions are stopped, so that a look brought on by their ending starts no new
    // board.
    m_stopping = true;
    m_interrupted = true;
    for (auto &s : m_slots) {
        if (s->session && !s->session->ended())
            s->session->stop();
    }
    // Needed when no session is running: then no onFinished will come to end the shift.
    checkStopped();
}

bool Station::running() const
{
    // True from construction until stopped has been emitted, so also before start.
    return !m_stoppedSent;
}

int Station::flashing() const
{
    int n = 0;
    // An ended session stays in its slot until the next attempt, so having one is not enough to
    // count.
    for (const auto &s : m_slots)
        n += s->session && !s->session->ended();
    return n;
}

int Station::addSlot(const QString &name, const QString &selector)
{
    auto s = std::make_unique<SlotRun>();
    s->view.name = name;
    s->view.selector = selector;
    s->number = ComNumberOf(selector);
    m_slots.push_back(std::move(s));
    const int index = int(m_slots.size()) - 1;
    emit slotAdded(index);
    return index;
}

Station::Board Station::find(SlotRun &s, const SerialSnapshot &snapshot, const PortTable &table,
                             QString *cause)
{
    Board b;
    const QString &selector = s.view.selector;
    QString entry = selector; // what leads to the device
    if (s.number > 0) {
        entry = table.device(s.number);
    } else if (!IsPortSelector(selector)) {
        QString ambiguous; // refused as a usage error before the shift
        entry = PortPathOf(selector, &ambiguous).value_or(selector);
    }
    QStringList linkPaths;
    if (IsPortSelector(entry)) {
        const SelectorMatch match = MatchSelector(*ParsePortSelector(entry), snapshot);
        if (match.unique())
            b.node = match.matches.first().node;
        else if (match.matches.size() > 1)
            *cause = match.why;
    } else {
#ifdef Q_OS_WIN
        // COM names are no files: a port is there when the system lists it.
        for (const SystemPort &port : snapshot.ports) {
            if (port.name.compare(entry, Qt::CaseInsensitive) == 0)
                b.node = port.name;
        }
#else
        if (!entry.isEmpty() && QFileInfo::exists(entry)) {
            b.node = DeviceNode(entry);
            if (QFileInfo(entry).isSymLink())
                linkPaths << entry;
        }
#endif
    }
    if (b.node.isEmpty())
        return b;
    const SelectableDevice d = SelectableDeviceOf(b.node, snapshot);
    b.usbSerial = d.serialNumber;
    b.byId = d.byId;
    b.byPath = d.byPath;
    b.usable = usable(b.node);
    for (const QString &link : {d.byId, d.byPath}) {
        if (!link.isEmpty() && !linkPaths.contains(link))
            linkPaths << link;
    }
    b.paths = linkPaths;
    b.paths << b.node;
#ifdef Q_OS_UNIX
    b.inode = inodeOf(b.node, true);
    for (const QString &link : std::as_const(linkPaths)) {
        if (const quint64 inode = inodeOf(link, false))
            b.links.append(inode);
    }
    // The links were read before the node was looked at. A link read just
    // before its board went, whose node number the system has since given to
    // the next board plugged in, would lead this slot to that other board:
    // each link must still lead to the node. If one moved, the watch sees it
    // and the next look finds the board as it is.
    for (const QString &link : std::as_const(linkPaths)) {
        if (DeviceNode(link) != b.node)
            return {};
    }
#endif
    return b;
}

void Station::look()
{
    // Signals of the sessions started here may ask for another look.
    if (m_looking) {
        m_lookAgain = true;
        return;
    }
    m_looking = true;
    do {
        m_lookAgain = false;
        const QSet<QString> gone = m_watch ? m_watch->takeGone() : QSet<QString>();
        const SerialSnapshot snapshot = SerialSnapshot::Take();
        const PortTable table = CurrentPortTable();
        if (m_options.ports.isEmpty() && !m_stopping)
            addDeviceSlots(snapshot);
        for (size_t i = 0; i < m_slots.size(); ++i) {
            SlotRun &s = *m_slots[i];
            if (s.session && !s.session->ended())
                continue;
            QString cause;
            const Board b = find(s, snapshot, table, &cause);
            if (s.holding) {
                if (b.same(s.held) && !s.held.goneIn(gone))
                    continue;
                // Gone, or another board in its place.
                s.holding = false;
                s.view.state = State::Waiting;
                s.view.device.clear();
                s.view.usbSerial.clear();
                s.view.cause.clear();
                s.view.percent = 0;
                emit boardRemoved(int(i));
                emit slotChanged(int(i));
            }
            if (cause != s.noticeShown) {
                s.noticeShown = cause;
                if (!cause.isEmpty())
                    emit notice(int(i), cause);
            }
            const bool more = m_options.boards == 0 || m_started < m_options.boards;
            if (!m_stopping && more && !b.node.isEmpty() && b.usable && passedBefore(b)) {
                holdPassed(int(i), b);
            } else if (!m_stopping && more && !b.node.isEmpty() && b.usable) {
                startAttempt(int(i), b);
            } else if (s.view.cause != cause) {
                s.view.cause = cause;
                emit slotChanged(int(i));
            }
        }
    } while (m_lookAgain);
    m_looking = false;
}

bool Station::passedBefore(const Board &b) const
{
    return !m_options.again && !b.usbSerial.isEmpty() && m_passedSerials.contains(b.usbSerial);
}

void Station::holdPassed(int index, const Board &b)
{
    // A USB bootloader's board goes and comes back as it starts its new
    // firmware: by its serial number it is the board that passed.
    SlotRun &s = *m_slots[size_t(index)];
    s.held = b;
    s.holding = true;
    s.view.state = State::Pass;
    s.view.device = b.node;
    s.view.usbSerial = b.usbSerial;
    s.view.percent = 100;
    s.view.cause = QStringLiteral("passed earlier in this shift: not flashed again");
    emit notice(index, QStringLiteral("serial %1 passed earlier in this shift: not flashed again "
                                      "(--again flashes it)")
                           .arg(b.usbSerial));
    emit slotChanged(index);
}

void Station::addDeviceSlots(const SerialSnapshot &snapshot)
{
    // A dedicated station: every serial device that appears is a slot, named
    // by its socket where it has a by-path name. udev makes the node before
    // its links, so a device with no by-path name is given a slot of its own
    // only once it has had kSettle to get one.
    const qint64 now = m_clock.elapsed();
    QHash<QString, qint64> seen;
    qint64 nextLook = -1;
    for (const SelectableDevice &d : SelectableDevices(snapshot)) {
        // A by-path selector stands for the socket, so the next board plugged in there uses the
        // same slot again; a bare node name is the fallback.
        const QString selector = d.byPath.isEmpty() ? d.node : d.usbSelector();
        bool known = false;
        // The device is compared too: a slot made under the node's name must not get a twin when
        // the by-path link turns up later.
        for (const auto &s : m_slots)
            known = known || s->view.selector == selector || s->view.device == d.node;
        if (known)
            continue;
        if (d.byPath.isEmpty()) {
            const qint64 first = m_firstSeen.value(d.node, now);
            seen.insert(d.node, first);
            if (now - first < kSettle.count()) {
                const qint64 at = first + kSettle.count();
                // Of several devices still waiting, the one due first sets the time; the look it
                // brings works out the rest again.
                nextLook = nextLook < 0 ? at : qMin(nextLook, at);
                continue;
            }
        }
        addSlot(selector, selector);
    }
    // Replaced as a whole, so a device that went is forgotten and starts its wait anew if it
    // returns.
    m_firstSeen = seen;
    // If the link never comes there may be no further change to bring a look, so the timer does.
    if (nextLook >= 0)
        m_settle.start(std::chrono::milliseconds(qMax<qint64>(1, nextLook - now)));
}

void Station::startAttempt(int index, const Board &board)
{
    SlotRun &s = *m_slots[size_t(index)];
    s.view.state = State::Flashing;
    s.view.device = board.node;
    s.view.usbSerial = board.usbSerial;
    s.view.percent = 0;
    s.view.line = 0;
    s.view.lines = m_check.linesToSend;
    s.view.cause.clear();
    ++s.view.attempts;
    ++m_started;
    s.held = board;
    s.holding = false;
    s.clock.start();
    s.lineKept.start();

    LedgerRow row;
    row.uid = NewAttemptUid(m_options.station);
    row.station = m_options.station;
    row.slot = s.view.name;
    row.port = s.view.selector;
    row.device = board.node;
    row.usbSerial = board.usbSerial;
    row.file = m_file.path;
    s.session = std::make_unique<FlashSession>();
    FlashSession &session = *s.session;
    s.recorder = std::make_unique<AttemptRecorder>(session);
    row.startedUtc = s.recorder->startedUtc();
    connect(s.recorder.get(), &AttemptRecorder::ended, this,
            [this, index](const AttemptEnd &e) { onEnded(index, e); });
    ReceiptPort port;
    port.name = s.view.name;
    port.device = board.node;
    port.stableName = board.byId;
    port.serialNumber = board.usbSerial;
    s.recorder->setPortFacts(port);
    s.recorder->setSpeedOrigin(m_options.speedOrigin());
    const PortTarget target{s.view.name, s.number, board.node, {}};
    session.setTarget(target);
    session.setLineSettings(m_options.settings);
    session.setFile(m_file.path);

    // The file is what the shift started with, or no board gets it.
    ReceiptFile now;
    QString why;
    if (!HashReceiptFile(m_file.path, &now, &why)) {
        row.fileSha256 = fileSha256();
        row.fileSize = m_file.size;
        s.row = row;
        s.recorder->setFileFacts(m_file);
        failBeforeStart(index, QStringLiteral("%1 cannot be read: %2").arg(m_file.path, why));
        return;
    }
    row.fileSha256 = hexOf(now.sha256);
    row.fileSize = now.size;
    s.row = row;
    s.recorder->setFileFacts(now);
    if (now.sha256 != m_file.sha256 || now.size != m_file.size) {
        failBeforeStart(index,
                        QStringLiteral("%1 changed since the shift started (SHA-256 %2... "
                                       "now %3...): start the station again to flash it")
                            .arg(m_file.path, fileSha256().left(12), row.fileSha256.left(12)));
        return;
    }
    if (!m_ledger.begin(row, &why)) {
        s.view.state = State::Fail;
        s.view.cause = QStringLiteral("not flashed: the ledger cannot be written (%1)").arg(why);
        s.holding = true;
        // No attempt: nothing is recorded, and no session is left waiting.
        s.recorder.reset();
        s.session.reset();
        endByFault(exitcode::kLedgerError,
                   QStringLiteral("ledger %1: it cannot be written (%2); %3 was not flashed")
                       .arg(QDir::toNativeSeparators(m_ledger.path()), why,
                            boardText(s.view.name, board.usbSerial)));
        emit slotChanged(index);
        checkStopped();
        return;
    }
    emit attemptStarted(index, row);
    emit slotChanged(index);

    if (!m_options.receipts.isEmpty()) {
        const QString path = m_receipts.take(receiptName(row.uid), &why);
        if (path.isEmpty()) {
            // No board is flashed without its receipt.
            emit receiptFailed(index, why);
            endByFault(exitcode::kFileError,
                       QStringLiteral("the receipt of %1 cannot be written: %2")
                           .arg(boardText(s.view.name, board.usbSerial), why));
            s.recorder->endWithout(
                FlashSession::Outcome::FileFailed,
                QStringLiteral("not flashed: its receipt cannot be written (%1)").arg(why));
            s.recorder.reset();
            s.session.reset();
            return;
        }
        s.recorder->setReceipt(path, true);
    }
    session.setProblemPolicy(m_options.force ? FlashSession::ProblemPolicy::Force
                                             : FlashSession::ProblemPolicy::Refuse);
    session.setPacing(m_options.pacing);
    const std::optional<EntryPlan> entry =
        EntryPlanFor(m_options, target, CurrentPortTable(), &why);
    if (!entry) {
        session.setPortOpener([why](QString *cause) -> SerialLink * {
            *cause = why;
            return nullptr;
        });
    } else {
        session.setEntry(*entry);
    }
    SlotRun *run = &s;
    connect(&session, &FlashSession::lineSent, this,
            [this, run, index](const QByteArray &, qint64 line, qint64 sent, qint64 length) {
                run->view.line = line;
                if (run->lineKept.hasExpired(kKeepLine.count())) {
                    QString why;
                    // Best effort: the row's end still records the line.
                    m_ledger.progress(run->row.uid, line, &why);
                    run->lineKept.start();
                }
                const int percent = int(WholePercentage(sent, length));
                if (percent != run->view.percent) {
                    run->view.percent = percent;
                    emit slotChanged(index);
                }
            });
    if (!session.prepare())
        return; // onEnded has run
    s.view.lines = session.result().check.linesToSend;
    session.run();
}

void Station::failBeforeStart(int index, const QString &cause)
{
    SlotRun &s = *m_slots[size_t(index)];
    if (!m_options.receipts.isEmpty()) {
        QString why;
        const QString path = m_receipts.take(receiptName(s.row.uid), &why);
        if (path.isEmpty()) {
            emit receiptFailed(index, why);
            endByFault(exitcode::kFileError,
                       QStringLiteral("the receipt of %1 cannot be written: %2")
                           .arg(boardText(s.view.name, s.view.usbSerial), why));
        } else {
            s.recorder->setReceipt(path, true);
        }
    }
    s.recorder->endWithout(FlashSession::Outcome::FileFailed, cause);
    // Its session never ran: none is left that would seem to.
    s.recorder.reset();
    s.session.reset();
}

void Station::onEnded(int index, const AttemptEnd &e)
{
    SlotRun &s = *m_slots[size_t(index)];
    LedgerRow row = s.row;
    row.endedUtc = e.endedUtc;
    row.durationMs = s.clock.elapsed();
    row.outcome = e.outcomeName;
    row.exitCode = e.exitCode;
    row.line = e.line;
    // Only a receipt that exists is named.
    row.receiptSha256 = e.receiptSha256;
    QString cause = e.cause;
    if (e.receiptMissing()) {
        const QString lost = QStringLiteral("%1: %2").arg(e.receiptPath, e.receiptError);
        emit receiptFailed(index, lost);
        // The board is as the session left it; only its receipt is missing.
        const QString missing = QStringLiteral("its receipt is missing (%1)").arg(lost);
        cause = cause.isEmpty() ? missing : cause + QStringLiteral("; ") + missing;
        endByFault(exitcode::kFileError, QStringLiteral("the receipt of %1 cannot be written: %2")
                                             .arg(boardText(s.view.name, s.view.usbSerial), lost));
    }
    const bool pass = e.completed();
    s.view.state = pass ? State::Pass : State::Fail;
    s.view.cause = cause;
    if (pass)
        s.view.percent = 100;
    s.view.lastOutcome = row.outcome;
    s.view.lastCause = cause;
    s.holding = true;
    record(index, row, cause);
    emit slotChanged(index);
    checkStopped();
    // Whether the board is still there is for the next look, out of this
    // session's signal: the board may have gone while it was flashed.
    QTimer::singleShot(0, this, &Station::look);
}

void Station::record(int index, LedgerRow row, const QString &cause)
{
    QString why;
    const SlotRun &s = *m_slots[size_t(index)];
    const bool pass = row.outcome == QLatin1String(kCompletedOutcome);
    if (!m_ledger.finish(row, &why)) {
        endByFault(exitcode::kLedgerError,
                   QStringLiteral("ledger %1: it cannot be written (%2); the attempt on %3 is "
                                  "not recorded")
                       .arg(QDir::toNativeSeparators(m_ledger.path()), why,
                            boardText(s.view.name, row.usbSerial)));
    } else if (m_sync) {
        m_sync->kick();
    }
    if (pass) {
        m_passed << boardText(s.view.name, row.usbSerial);
        if (!row.usbSerial.isEmpty())
            m_passedSerials.insert(row.usbSerial);
    }
    (pass ? m_shift.pass : m_shift.fail) += 1;
    m_shift.byOutcome[row.outcome] += 1;
    refreshCounts();
    emit attemptEnded(index, row, cause);
}

void Station::refreshCounts()
{
    QString why;
    LedgerQuery query;
    query.station = m_options.station;
    // Counted by content and not by name, so a renamed file keeps its figures. They come from the
    // ledger, while m_shift holds this run alone.
    query.fileSha256 = fileSha256();
    m_fileCounts = m_ledger.counts(query, &why);
}

void Station::endByFault(int code, const QString &why)
{
    if (m_faultCode != 0) {
        emit ledgerFailed(why);
        return;
    }
    m_faultCode = code;
    m_faultReason = why;
    m_passedBeforeFault = m_passed;
    m_stopping = true;
    emit fault(code, why, m_passedBeforeFault);
}

void Station::checkStopped()
{
    // The shift's boards have all been taken: it ends once they have ended.
    if (m_options.boards > 0 && m_started >= m_options.boards)
        m_stopping = true;
    // With a limit of 3 and three sessions running, the first to end sets m_stopping but leaves
    // two, so nothing is sent; the last finds none running and stopped goes out. m_stoppedSent
    // keeps later calls from sending it again.
    if (!m_stopping || m_stoppedSent || flashing() > 0)
        return;
    m_stoppedSent = true;
    emit stopped();
}
