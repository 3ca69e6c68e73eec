// hexvane station: each board that appears on a slot's port is flashed once,
// every attempt a row of the ledger, until Ctrl+C ends the shift with its
// counts. The command line's face of the station (station/station.h).

#include "cli/checkreport.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "engine/helptext.h"

#include "engine/hexcheck.h"
#include "engine/regularfile.h"
#include "ledger/ledger.h"
#include "ledger/ledgersync.h"
#include "station/station.h"
#include "station/stationoptions.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <memory>

namespace {

// How long the end of a shift waits for the shared server to take what is queued.
constexpr std::chrono::milliseconds kFlushAtEnd{3000};
// At most this often is the status line on a terminal drawn again.
constexpr std::chrono::milliseconds kRedraw{100};

// Rounded to one decimal: 12345 ms is shown as "12.3 s".
QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

QString countsText(const LedgerCounts &c)
{
    return QStringLiteral("%1 pass, %2 fail of %3").arg(c.pass).arg(c.fail).arg(c.total());
}

// Turns the station's and the sync's signals into output: JSON events on stdout, or lines for
// people plus a status line redrawn on stderr. It decides nothing about the boards; what it keeps
// is what was last drawn, what was last told about the server and the first failure's exit code.
// It holds references to the options and the station and a plain pointer to the sync, so all three
// must outlive it.
class StationRun : public QObject
{
public:
    StationRun(const StationOptions &o, Station &station, LedgerSync *sync)
        : m_o(o), m_station(station), m_sync(sync)
    {
        // The status line is redrawn with control sequences, so it is left out when stderr is a
        // file or a pipe, and with --json or --quiet.
        m_draw = !o.quiet && !o.json && out::StderrIsTerminal();
        m_redraw.setInterval(kRedraw);
        connect(&m_redraw, &QTimer::timeout, this, [this] { draw(); });
        connect(&station, &Station::slotAdded, this, [this](int i) { slotAdded(i); });
        // A change only sets a flag, and the timer draws. However many progress steps arrive
        // within one interval of 100 ms, they cost one redraw.
        connect(&station, &Station::slotChanged, this, [this] { m_changed = true; });
        connect(&station, &Station::attemptStarted, this,
                [this](int i, const LedgerRow &row) { started(i, row); });
        connect(
            &station, &Station::attemptEnded, this,
            [this](int i, const LedgerRow &row, const QString &cause) { ended(i, row, cause); });
        connect(&station, &Station::boardRemoved, this, [this](int i) { removed(i); });
        connect(&station, &Station::notice, this,
                [this](int i, const QString &text) { notice(i, text); });
        connect(&station, &Station::ledgerFailed, this,
                [this](const QString &why) { ledgerFailed(why); });
        connect(&station, &Station::fault, this,
                [this](int code, const QString &why, const QStringList &passed) {
                    fault(code, why, passed);
                });
        // This ends the exec() in cli::Station. quit() does nothing while no event loop runs,
        // which is why that function asks station.running() before it enters the loop.
        connect(&station, &Station::stopped, this, [] { QCoreApplication::quit(); });
        // With a local ledger there is no sync, so syncState is never called and may use m_sync
        // without a test.
        if (sync) {
            connect(sync, &LedgerSync::state, this,
                    [this](bool reachable, qint64 waiting, const QString &why) {
                        syncState(reachable, waiting, why);
                    });
            connect(sync, &LedgerSync::warning, this,
                    [this](const QString &text) { ledgerWarning(text); });
        }
    }

    // What the ledger found wrong and did not mend silently.
    void ledgerWarning(const QString &text)
    {
        // In JSON mode the text goes into an event on stdout and the terminal line needs no
        // clearing, as none is drawn then. The other handlers follow the same pattern.
        if (m_o.json) {
            out::Json({{QStringLiteral("event"), QStringLiteral("ledger-warning")},
                       {QStringLiteral("text"), text}});
            return;
        }
        clearLine();
        out::Error(QStringLiteral("ledger"), text);
    }

    // Call it after Station::prepare() has succeeded: the file, its hash and the number of lines
    // are taken from the station.
    void begin()
    {
        const Station &s = m_station;
        if (m_o.json) {
            out::Json({{QStringLiteral("event"), QStringLiteral("station")},
                       {QStringLiteral("station"), m_o.station},
                       {QStringLiteral("file"), s.file().path},
                       {QStringLiteral("sha256"), s.fileSha256()},
                       {QStringLiteral("bytes"), s.file().size},
                       {QStringLiteral("lines"), s.check().linesToSend},
                       {QStringLiteral("ports"), QJsonArray::fromStringList(m_o.ports)},
                       {QStringLiteral("speed"), m_o.settings.baud}});
        } else if (!m_o.quiet) {
            out::Stderr(
                QStringLiteral("hexvane: station %1: %2 (SHA-256 %3..., %4 lines) into every "
                               "board on %5 at %6 bps; Ctrl+C ends the shift")
                    .arg(m_o.station, QFileInfo(s.file().path).fileName(), s.fileSha256().left(12))
                    .arg(s.check().linesToSend)
                    .arg(m_o.ports.isEmpty() ? QStringLiteral("any serial port")
                                             : m_o.ports.join(QStringLiteral(", ")))
                    .arg(m_o.settings.baud));
        }
        // Marked as changed so that the first tick draws the line even if no slot has reported
        // anything yet.
        if (m_draw) {
            m_redraw.start();
            m_changed = true;
        }
    }

    // The exit code of the first board that failed; -1 while none has.
    int firstFailure() const { return m_firstFailure; }

    // Ends the status line for good. The timer stops first, so no later tick can draw over the
    // summary. Unlike clearLine it does not ask for a redraw.
    void finishDrawing()
    {
        m_redraw.stop();
        if (m_drawn) {
            // Back to the first column, then erase to the end of the line.
            out::StderrRaw("\r\x1b[K");
            m_drawn = false;
        }
    }

    // Prints the shift's counts beside the station's counts for this file. waiting is the number
    // of rows the server has not confirmed, 0 with a local ledger. JSON is tested before quiet, so
    // the summary event is printed even when both are set.
    void summary(qint64 waiting)
    {
        const LedgerCounts &shift = m_station.shiftCounts();
        const LedgerCounts &file = m_station.fileCounts();
        if (m_o.json) {
            out::Json({{QStringLiteral("event"), QStringLiteral("summary")},
                       {QStringLiteral("pass"), shift.pass},
                       {QStringLiteral("fail"), shift.fail},
                       {QStringLiteral("total"), shift.total()},
                       {QStringLiteral("file_pass"), file.pass},
                       {QStringLiteral("file_fail"), file.fail},
                       {QStringLiteral("file_total"), file.total()},
                       {QStringLiteral("waiting_for_server"), waiting}});
            return;
        }
        if (m_o.quiet)
            return;
        // The number is filled in first and the four texts in one call. arg() with several strings
        // replaces them in a single pass, so a "%2" in a file or station name is not taken for a
        // placeholder.
        out::Stdout(QStringLiteral("Shift ended: %1 boards, %2; %3 at station %4: %5")
                        .arg(shift.total())
                        .arg(countsText(shift), QFileInfo(m_station.file().path).fileName(),
                             m_o.station, countsText(file)));
        if (waiting > 0)
            out::Stderr(QStringLiteral("hexvane: ledger: %1 rows wait for the server in %2; "
                                       "they are sent when the station runs again")
                            .arg(waiting)
                            .arg(m_station.ledger().path()));
    }

private:
    // In text mode a new slot gets no line of its own; it shows in the slot count of the next
    // redraw.
    void slotAdded(int i)
    {
        m_changed = true;
        if (m_o.json)
            out::Json({{QStringLiteral("event"), QStringLiteral("slot")},
                       {QStringLiteral("slot"), m_station.slotAt(i).name}});
    }

    void started(int i, const LedgerRow &row)
    {
        m_changed = true;
        if (m_o.json)
            out::Json({{QStringLiteral("event"), QStringLiteral("start")},
                       {QStringLiteral("slot"), m_station.slotAt(i).name},
                       {QStringLiteral("device"), row.device},
                       {QStringLiteral("usb_serial"), row.usbSerial},
                       {QStringLiteral("uid"), row.uid}});
    }

    // Reports one finished attempt. The row's exit code, line and duration are optional, so each
    // is read with a fallback. cause can be set for a board that passed, too.
    void ended(int i, const LedgerRow &row, const QString &cause)
    {
        m_changed = true;
        // Only the first failure is kept: if one board ends with 6 and a later one with 5,
        // firstFailure() stays 6. A failed row without an exit code counts as interrupted here,
        // while the event below shows -1 for it.
        if (m_firstFailure < 0 && row.outcome != QLatin1String(kCompletedOutcome))
            m_firstFailure = row.exitCode.value_or(out::kInterrupted);
        const LedgerCounts &shift = m_station.shiftCounts();
        const Station::Slot &slot = m_station.slotAt(i);
        if (m_o.json) {
            QJsonObject end{{QStringLiteral("event"), QStringLiteral("end")},
                            {QStringLiteral("slot"), slot.name},
                            {QStringLiteral("device"), row.device},
                            {QStringLiteral("usb_serial"), row.usbSerial},
                            {QStringLiteral("uid"), row.uid},
                            {QStringLiteral("outcome"), row.outcome},
                            {QStringLiteral("exit_code"), row.exitCode.value_or(-1)},
                            {QStringLiteral("line"), row.line.value_or(0)},
                            {QStringLiteral("seconds"), double(row.durationMs.value_or(0)) / 1000},
                            {QStringLiteral("receipt_sha256"), row.receiptSha256},
                            {QStringLiteral("pass"), shift.pass},
                            {QStringLiteral("fail"), shift.fail},
                            {QStringLiteral("total"), shift.total()}};
            if (!cause.isEmpty())
                end.insert(QStringLiteral("error"), cause);
            out::Json(end);
            return;
        }
        // Quiet drops the line of a board that passed; a failure is still printed.
        if (m_o.quiet && row.outcome == QLatin1String(kCompletedOutcome))
            return;
        // The result goes to stdout and the status line to stderr, but both may be the same
        // terminal. Without this the result would be written into the status line.
        clearLine();
        const bool pass = row.outcome == QLatin1String(kCompletedOutcome);
        // The device is added only where it says more than the slot's name: slot COM1 on
        // /dev/ttyUSB0 becomes "COM1 (/dev/ttyUSB0)", while a slot named by that device path is
        // shown once.
        QString board = slot.name;
        if (!row.device.isEmpty() && row.device != slot.name)
            board += QStringLiteral(" (%1)").arg(row.device);
        if (!row.usbSerial.isEmpty())
            board += QStringLiteral(" serial ") + row.usbSerial;
        // A pass reads like "120 lines in 4.2 s"; a failure gives its outcome and the cause.
        QString what = pass ? QStringLiteral("%1 lines in %2")
                                  .arg(row.line.value_or(0))
                                  .arg(seconds(row.durationMs.value_or(0)))
                            : QStringLiteral("%1: %2").arg(row.outcome, cause);
        if (pass && !cause.isEmpty())
            what += QStringLiteral(", but ") + cause;
        // All four texts go in through one arg() call, so a percent sign in a device name or a
        // cause is left as it is.
        out::Stdout(QStringLiteral("%1  %2: %3; shift: %4")
                        .arg(pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"), board, what,
                             countsText(shift)));
    }

    void removed(int i)
    {
        m_changed = true;
        if (m_o.json)
            out::Json({{QStringLiteral("event"), QStringLiteral("removed")},
                       {QStringLiteral("slot"), m_station.slotAt(i).name}});
    }

    void notice(int i, const QString &text)
    {
        // Notices, ledger errors and faults do not look at quiet: they are printed in either mode.
        if (m_o.json) {
            out::Json({{QStringLiteral("event"), QStringLiteral("notice")},
                       {QStringLiteral("slot"), m_station.slotAt(i).name},
                       {QStringLiteral("text"), text}});
            return;
        }
        clearLine();
        out::Error(m_station.slotAt(i).name, text);
    }

    void ledgerFailed(const QString &why)
    {
        if (m_o.json) {
            out::Json({{QStringLiteral("event"), QStringLiteral("ledger-error")},
                       {QStringLiteral("error"), why}});
            return;
        }
        clearLine();
        out::Error(QStringLiteral("ledger"), why);
    }

    // passed names the boards that passed before the fault, so the operator knows which ones are
    // done. The code is only reported here; the process takes its exit code from
    // station.faultCode() at the end.
    void fault(int code, const QString &why, const QStringList &passed)
    {
        if (m_o.json) {
            out::Json({{QStringLiteral("event"), QStringLiteral("fault")},
                       {QStringLiteral("error"), why},
                       {QStringLiteral("exit_code"), code},
                       {QStringLiteral("passed"), QJsonArray::fromStringList(passed)}});
            return;
        }
        clearLine();
        out::Stderr(QStringLiteral("hexvane: %1. The shift ends: no further board is taken. %2")
                        .arg(why, passed.isEmpty() ? QStringLiteral("No board passed before it.")
                                                   : QStringLiteral("Passed before it: %1.")
                                                         .arg(passed.join(QStringLiteral(", ")))));
    }

    // Called on each state signal of the sync, which can repeat itself; most of the work is to
    // tell only what is new.
    void syncState(bool reachable, qint64 waiting, const QString &why)
    {
        const qint64 sent = m_sync->sentRows();
        // News is the first state, the server coming or going, and the queue becoming empty or no
        // longer empty. Going from 0 to 3 waiting rows is news, from 3 to 2 is not, from 2 to 0 is
        // again.
        const bool news = !m_told || reachable != m_reachable || (waiting == 0) != (m_waiting == 0);
        // JSON readers also get an event whenever the number of sent rows has changed.
        if (!news && !(m_o.json && sent != m_sent))
            return;
        // Stored only past the return above, so the next call compares with what was last taken as
        // news, not with the last signal. They are stored before the quiet test below.
        m_told = true;
        m_reachable = reachable;
        m_waiting = waiting;
        m_sent = sent;
        if (m_o.json) {
            QJsonObject e{{QStringLiteral("event"), QStringLiteral("ledger")},
                          {QStringLiteral("reachable"), reachable},
                          {QStringLiteral("waiting"), waiting},
                          {QStringLiteral("sent"), sent}};
            if (!why.isEmpty())
                e.insert(QStringLiteral("error"), why);
            out::Json(e);
            return;
        }
        if (m_o.quiet)
            return;
        clearLine();
        // A reachable server with rows still waiting prints nothing in text mode; the next line
        // comes when the queue is empty or the server is lost.
        if (!reachable)
            out::Error(QStringLiteral("ledger"),
                       QStringLiteral("the server cannot be reached (%1): rows wait here and "
                                      "are sent when it is back")
                           .arg(why));
        else if (waiting == 0)
            out::Stderr(QStringLiteral("hexvane: ledger: the server has every row"));
    }

    // Call it before writing a lasting line in text mode. It takes the status line away and marks
    // it as changed, so the next tick draws it again below the new text. When nothing is drawn it
    // writes nothing.
    void clearLine()
    {
        if (m_drawn) {
            out::StderrRaw("\r\x1b[K");
            m_drawn = false;
            m_changed = true;
        }
    }

    void draw()
    {
        // The flag is cleared before the slots are read and set again by the next signal, so an
        // idle station writes nothing to the terminal.
        if (!m_changed)
            return;
        m_changed = false;
        int waiting = 0;
        QStringList busy;
        // A slot in a state other than Flashing or Waiting counts only in the total. With three
        // slots, one flashing at 40 %, one waiting and one holding a finished board, the line
        // starts "3 slots, 1 waiting; flashing COM1 40%".
        for (int i = 0; i < m_station.slotCount(); ++i) {
            const Station::Slot &s = m_station.slotAt(i);
            if (s.state == Station::State::Flashing)
                busy << QStringLiteral("%1 %2%").arg(s.name).arg(s.percent);
            else if (s.state == Station::State::Waiting)
                ++waiting;
        }
        QString line =
            QStringLiteral("%1 slots, %2 waiting").arg(m_station.slotCount()).arg(waiting);
        if (!busy.isEmpty())
            line += QStringLiteral("; flashing ") + busy.join(QStringLiteral(", "));
        line += QStringLiteral("; shift: ") + countsText(m_station.shiftCounts());
        // Only the text goes through Printable; the control sequences around it must reach the
        // terminal raw. The erase comes last, since a line shorter than the one before would
        // otherwise leave its old tail standing. There is no newline, so the next draw starts on
        // the same line.
        out::StderrRaw("\r" + out::Printable(line).toUtf8() + "\x1b[K");
        m_drawn = true;
    }

    const StationOptions &m_o;
    Station &m_station;
    // Not owned; null when the ledger is a local file.
    LedgerSync *m_sync;
    QTimer m_redraw;
    // Whether this run may draw at all, settled in the constructor; m_drawn below says whether a
    // status line stands on the terminal now.
    bool m_draw = false;
    bool m_drawn = false;
    bool m_changed = false;
    // False until the first sync state is taken, which makes that one news whatever it says.
    // m_reachable, m_waiting and m_sent mean nothing before then.
    bool m_told = false;
    int m_firstFailure = -1;
    bool m_reachable = false;
    qint64 m_waiting = 0;
    qint64 m_sent = 0;
};

} // namespace

namespace cli {

namespace {

// The raw string begins with a line break, which sets this text off from the usage placed before
// it.
const char kStationAbout[] = R"(
Flashes FILE once into each board that appears on a slot's port and waits for
its removal; a failed board stays FAIL until removed, never flashed twice.
Each -p is a slot (serial:SERIAL, usb:PATH, COMn, a device path); without -p,
every serial device that appears. One line per board on stdout; Ctrl+C ends
the shift. Each attempt is a ledger row, chained to the station's last (see
hexvane ledger verify); a row or receipt that cannot be written ends it.

)";

// HEXVANE_HELP_SHIFT_END stands between two raw strings and is joined to them at compile time, so
// it must expand to a string literal. The codes listed are those cli::Station returns.
const char kStationTail[] = R"(
Example:
  hexvane station --boards 2 -p COM1 -p COM2 -s 115200 fw.hex

Exit codes:
  0    --boards: every board passed (else the first failing board's code)
  2    usage error (unknown option, speed or port, no file)
  3    FILE cannot be read or is empty, or a receipt cannot be written into DIR
  5    the file check found problems (nothing is sent without --force)
  7    the ledger (with a server, its queue) cannot be opened or written
  130  the shift was ended by )" HEXVANE_HELP_SHIFT_END R"( (its normal end)
)";

} // namespace

// The usage and the option list come from the shared flash option help, asked for this command;
// only the description and the tail are written here.
QString StationHelp()
{
    return FlashOptionsUsage(FlashCommand::Station) + QLatin1String(kStationAbout) +
           FlashOptionsHelp(FlashCommand::Station) + QLatin1String(kStationTail);
}

// Runs a whole shift and returns its exit code. The checks go from cheap to lasting: arguments,
// the ledger's location, the file, the database driver, and only then is a ledger opened. Inside
// this namespace Station is this function, so the class is written ::Station.
int Station(const QStringList &args)
{
    StationOptions o;
    QString why;
    if (!ParseStationArguments(args, &o, &why))
        return UsageError(why);
    // No window is opened from here, so the option ends the command as a usage error before
    // anything is opened.
    if (o.window) {
        out::Error(QStringLiteral("no display"),
                   QStringLiteral("the station window needs one (DISPLAY or WAYLAND_DISPLAY); "
                                  "without one, leave out --window"));
        return out::kUsage;
    }
    // Only the location is parsed at this point; nothing is opened yet.
    const std::optional<LedgerLocation> where =
        ParseLedgerLocation(o.ledger.isEmpty() ? DefaultLedgerPath() : o.ledger, &why);
    if (!where)
        return UsageError(QStringLiteral("--ledger: ") + why);
    // A file that cannot be read ends it before the ledger is touched.
    if (QFile file; !OpenRegularFile(o.file, &file, &why)) {
        out::Error(o.file, why);
        return out::kFileError;
    }
    const bool shared = where->kind == LedgerLocation::Kind::Postgres;
    if (shared) {
        // Asked before the queue is opened, so a missing driver ends the run at its start and not
        // after boards have been flashed.
        if (const QString problem = PostgresDriverProblem(); !problem.isEmpty()) {
            out::Error(QStringLiteral("ledger ") + where->shown(), problem);
            return out::kLedgerError;
        }
    }
    // With a server, the rows wait in this station's own queue.
    const QString localPath = shared ? StationQueuePath(o.station) : where->path;
    // OpenQueue finds the queue by the station's name. In that case localPath serves only the
    // error message below, which then names the queue and not the server.
    std::unique_ptr<::Ledger> ledger = shared ? ::Ledger::OpenQueue(o.station, &why)
                                              : ::Ledger::OpenForStation(localPath, false, &why);
    if (!ledger) {
        out::Error(QStringLiteral("ledger ") + localPath, why);
        return out::kLedgerError;
    }
    // Attempts an earlier run left open, already closed by the ledger as it was opened. JSON gives
    // one event for each row, the text mode a single line with their number.
    for (const LedgerRow &row : ledger->recovered()) {
        if (o.json)
            out::Json({{QStringLiteral("event"), QStringLiteral("recovered")},
                       {QStringLiteral("uid"), row.uid},
                       {QStringLiteral("slot"), row.slot},
                       {QStringLiteral("outcome"), row.outcome}});
    }
    if (!ledger->recovered().isEmpty() && !o.json && !o.quiet)
        out::Stderr(QStringLiteral("hexvane: ledger: %1 attempt(s) cut off by the end of an "
                                   "earlier run recorded as interrupted")
                        .arg(ledger->recovered().size()));
    // Made before the station, which is given the pointer, but started only after prepare() has
    // succeeded. It stays null for a local ledger.
    std::unique_ptr<LedgerSync> sync;
    if (shared)
        sync = std::make_unique<LedgerSync>(ledger->path(), *where);

    ::Station station(o, *ledger, sync.get());
    // Declared after the ledger, the sync and the station, so it is destroyed before them; the
    // references it holds depend on that order.
    StationRun run(o, station, sync.get());
    // These warnings arose while the ledger was opened, before anything was connected to hear
    // them, so they are passed on by hand.
    for (const QString &warning : ledger->warnings())
        run.ledgerWarning(QStringLiteral("%1: %2").arg(ledger->path(), warning));
    Interrupt interrupt([&station] { station.stop(); });
    // A code other than 0 ends the command before the first board, with no start line and no
    // summary. For file problems the list found by the check follows the reason on stderr,
    // indented by two spaces.
    const int code = station.prepare(&why);
    if (code != 0) {
        out::Stderr(QStringLiteral("hexvane: ") + why);
        if (code == out::kFileProblems)
            cli::PrintProblems(station.check(), [](const QString &line) {
                out::Stderr(QStringLiteral("  ") + line);
            });
        return code;
    }
    // By now StationRun is connected, so the first state the sync reports is not lost.
    if (sync)
        sync->start();
    // Printed before start(), so the line or event that describes the station comes ahead of those
    // for its slots and boards.
    run.begin();
    station.start();
    // Ctrl+C may have come during the preparation, before there was a shift to end. Asking again
    // here keeps such a request from being lost.
    if (Interrupt::Requested())
        station.stop();
    // If the station has already stopped, its stopped signal came while no loop was running and
    // its quit() had no effect; exec() would then wait with nothing left to end it.
    if (station.running())
        QCoreApplication::exec();
    // Done before the flush, which can take up to three seconds, so that no outdated status line
    // stands there meanwhile.
    run.finishDrawing();
    qint64 waiting = 0;
    if (sync) {
        sync->flush(kFlushAtEnd);
        // From the queue itself: a row the server has not confirmed is
        // counted, also one whose write the server never answered.
        waiting = ledger->waitingToSend();
    }
    run.summary(waiting);
    // The order decides which code wins: a fault of the station first, then an interruption, then
    // the first failed board. If a board failed with 5 and the shift was then interrupted, the
    // result is the interrupted code; without the interruption it is 5.
    if (station.faultCode() != 0)
        return station.faultCode();
    if (station.interrupted())
        return out::kInterrupted;
    // -1 means that no board failed, and becomes the code for a complete run.
    return run.firstFailure() < 0 ? int(out::kComplete) : run.firstFailure();
}

} // namespace cli
