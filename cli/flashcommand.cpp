// hexvane flash: one file into one board, or into several at once, each
// board its own engine on this one thread.

#include "cli/checkreport.h"
#include "cli/commands.h"
#include "cli/filewatch.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/porttargets.h"

#include "engine/attempt.h"
#include "engine/flashoptions.h"
#include "engine/flashsession.h"
#include "engine/progress.h"
#include "engine/receipt.h"
#include "engine/sessionoutcome.h"
#include "serial/ports.h"
#include "settings/appsettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace {

using Outcome = FlashSession::Outcome;

// At most this often is the progress on a terminal drawn again.
constexpr std::chrono::milliseconds kRedraw{100};

using Options = FlashOptions;

// One decimal is kept: 12345 ms becomes "12.3 s".
QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

// 1536 bytes become "1.5". The unit is left to the caller, which writes it once for a pair of
// numbers.
QString kib(qint64 bytes)
{
    return QString::number(double(bytes) / 1024.0, 'f', 1);
}



// Until a few lines have been answered, the time left is reckoned from the
// wire: a first answer that waited for the start pause says nothing.
constexpr qint64 kMeasuredLines = 8;

struct Board
{
    PortTarget target;
    FlashSession session;
    QElapsedTimer clock;
    QElapsedTimer sinceMeasure; // from the kMeasuredLines-th ACK
    qint64 measuredFrom = 0;    // bytes sent at that ACK
    qint64 line = 0;            // lines sent
    qint64 acked = 0;
    qint64 sent = 0;
    qint64 length = 0; // the file's, when it was opened
    qint64 percent = -1;
    int code = -1;   // the exit code, once the board has ended
    QString outcome; // as the summary and JSON name it
    QString why;     // for a board that failed
    qint64 elapsedMs = 0;
    qint64 duplicates = 0;
    std::unique_ptr<AttemptRecorder> recorder;
    AttemptEnd end;
    EntryPlan entry;
    bool started = false; // run() was called
    QString receiptPath;

    // Adds the device only where it says more than the name: "COM5 (/dev/ttyUSB0)", but plain
    // "/dev/ttyUSB0" for a port given by its path.
    QString label() const
    {
        return target.device.isEmpty() || target.device == target.name
                   ? target.name
                   : QStringLiteral("%1 (%2)").arg(target.name, target.device);
    }
};

class FlashRun : public QObject
{
public:
    // attempt: flash --watch's count, from 1; 0 outside it.
    FlashRun(const Options &o, const LineSettings &settings, int attempt = 0)
        : m_o(o), m_settings(settings), m_attempt(attempt)
    {
        m_drawProgress = !o.quiet && !o.json && out::StderrIsTerminal();
        m_redraw.setInterval(kRedraw);
        connect(&m_redraw, &QTimer::timeout, this, [this] { draw(); });
    }

    void add(const PortTarget &target, const EntryPlan &entry)
    {
        auto b = std::make_unique<Board>();
        b->target = target;
        b->entry = entry;
        m_boards.push_back(std::move(b));
    }

    int run()
    {
        m_receipts = ReceiptPlace(m_o.receipt, int(m_boards.size()));
        // A receipt that cannot be written is known before anything is sent.
        if (QString why; !m_receipts.check(&why)) {
            m_receiptRefused = why;
            error(m_o.receipt, why + QStringLiteral("; nothing was sent"));
        }
        for (auto &b : m_boards)
            prepare(*b);
        m_running = 0;
        for (auto &b : m_boards)
            m_running += b->code < 0;
        // A signal during the check: nothing has been sent yet.
        if (m_running > 0 && Interrupt::Requested())
            interrupted();
        if (m_running > 0) {
            if (m_drawProgress) {
                draw();
                m_redraw.start();
            }
            for (auto &b : m_boards) {
                if (b->code >= 0)
                    continue;
                b->started = true;
                b->session.run();
            }
            if (m_running > 0)
                QCoreApplication::exec();
            m_redraw.stop();
            if (m_drawProgress)
                draw(true);
        }
        for (const QString &error : std::as_const(m_errors))
            out::StderrRaw(error.toUtf8());
        summarize();
        // The first failing board in the order the ports were given.
        for (auto &b : m_boards) {
            if (b->code != out::kComplete)
                return m_interrupted ? int(out::kInterrupted) : b->code;
        }
        return out::kComplete;
    }

    // Called from the event loop by the signal handler's notifier, or directly by run() when the
    // signal came during the checks. It asks each session to stop; the boards still end through
    // finished, and m_running is not touched here.
    void interrupted()
    {
        m_interrupted = true;
        for (auto &b : m_boards)
            b->session.stop();
    }

private:
    void prepare(Board &b)
    {
        b.clock.start();
        FlashSession &s = b.session;
        b.recorder = std::make_unique<AttemptRecorder>(s);
        b.recorder->setSpeedOrigin(m_o.speedOrigin());
        s.setTarget(b.target);
        s.setLineSettings(m_settings);
        s.setFile(m_o.file);
        s.setProblemPolicy(m_o.force ? FlashSession::ProblemPolicy::Force
                                     : FlashSession::ProblemPolicy::Refuse);
        s.setRefusesEmptyFile(true);
        s.setPacing(m_o.pacing);
        s.setEntry(b.entry);
        connect(&s, &FlashSession::lineSent, this,
                [this, &b](const QByteArray &, qint64 line, qint64 sent, qint64 length) {
                    b.line = line;
                    b.sent = sent;
                    const qint64 percent = WholePercentage(sent, length);
                    if (percent != b.percent) {
                        b.percent = percent;
                        if (m_o.json)
                            out::Event({{QStringLiteral("event"), QStringLiteral("progress")},
                                       {QStringLiteral("port"), b.target.name},
                                       {QStringLiteral("percent"), percent},
                                       {QStringLiteral("line"), line},
                                       {QStringLiteral("bytes_sent"), sent}});
                    }
                    m_changed = true;
                });
        connect(&s, &FlashSession::acknowledged, this,
                [&b](qint64, qint64 sent, qint64, std::chrono::nanoseconds) {
                    if (++b.acked == kMeasuredLines) {
                        b.sinceMeasure.start();
                        b.measuredFrom = sent;
                    }
                });
        connect(b.recorder.get(), &AttemptRecorder::ended, this,
                [this, &b](const AttemptEnd &e) { ended(b, e); });
        if (m_receipts.wanted()) {
            QString why = m_receiptRefused;
            if (why.isEmpty()) {
                b.receiptPath = m_receipts.take(b.target.name, &why);
                if (b.receiptPath.isEmpty())
                    error(m_o.receipt, why + QStringLiteral("; nothing was sent"));
            }
            if (b.receiptPath.isEmpty()) {
                refuse(b, why);
                return;
            }
            b.recorder->setReceipt(b.receiptPath, m_receipts.isFolder());
        }
        if (!s.prepare())
            return;
        b.target.device = s.link()->deviceName();
        b.length = s.fileLength();
        if (m_o.json) {
            QJsonObject start{{QStringLiteral("event"), QStringLiteral("start")},
                              {QStringLiteral("file"), m_o.file},
                              {QStringLiteral("port"), b.target.name},
                              {QStringLiteral("device"), b.target.device},
                              {QStringLiteral("speed"), m_settings.baud},
                              {QStringLiteral("lines"), s.result().check.linesToSend},
                              {QStringLiteral("bytes"), b.length},
                              {QStringLiteral("link"), linkName(s.engine()->pacing())}};
            if (!b.receiptPath.isEmpty())
                start.insert(QStringLiteral("receipt"), b.receiptPath);
            if (!b.entry.empty()) {
                QJsonObject entry{{QStringLiteral("reset"), b.entry.reset}};
                if (!b.entry.enter.isEmpty())
                    entry.insert(QStringLiteral("enter"), b.entry.enter);
                start.insert(QStringLiteral("entry"), entry);
            }
            out::Event(start);
        }
    }

    // The switch has no default, so a compiler can warn when a new pacing value is added without a
    // name here.
    static QString linkName(SerialLink::Pacing pacing)
    {
        switch (pacing) {
        case SerialLink::Pacing::Paced:
            return QStringLiteral("paced");
        case SerialLink::Pacing::Unpaced:
            return QStringLiteral("unpaced");
        case SerialLink::Pacing::Unknown:
            break;
        }
        return QStringLiteral("unknown");
    }

    // A board that ends before its session: its receipt cannot be written.
    void refuse(Board &b, const QString &why)
    {
        b.code = out::kFileError;
        b.outcome = SessionOutcomeName(Outcome::FileFailed);
        b.why = why;
        b.elapsedMs = b.clock.elapsed();
        endJson(b);
    }

    // Problems found by the check, told once however many boards there are.
    void reportCheck(const HexCheckResult &check, bool refused)
    {
        // Each board checks the same file, so the first report speaks for the rest.
        if (m_checkReported)
            return;
        m_checkReported = true;
        // A refusal is told even with -q, as it explains why nothing happened. The notice about a
        // forced file is dropped with -q.
        if (refused) {
            error(m_o.file, QStringLiteral("%1; nothing was sent (--force sends it anyway)")
                                .arg(cli::ProblemCount(check)));
            cli::PrintProblems(check, [](const QString &line) {
                out::Stderr(QStringLiteral("  ") + line);
            });
            if (m_o.json)
                out::Event(cli::CheckJson(m_o.file, check));
        } else if (!m_o.quiet) {
            error(m_o.file, QStringLiteral("%1; sent anyway (--force)").arg(cli::ProblemCount(check)));
        }
    }

    void ended(Board &b, const AttemptEnd &e)
    {
        const FlashSession::Result &r = b.session.result();
        // An empty file is told as such, not as a check problem.
        const bool refusedEmpty = e.outcome == Outcome::NothingToSend && !e.ran;
        if (r.checked && !r.check.ok() && !refusedEmpty)
            reportCheck(r.check, e.outcome == Outcome::FileRefused);
        b.end = e;
        b.line = e.line;
        b.sent = e.bytesSent;
        b.code = e.exitCode;
        b.outcome = e.outcomeName;
        b.elapsedMs = e.elapsedMs;
        b.duplicates = e.duplicates;
        b.why = e.cause;
        // The check's report has told a refused file's problems.
        if (!e.cause.isEmpty() && e.outcome != Outcome::FileRefused)
            error(e.causeIsFile ? m_o.file : b.label(), e.cause);
        if (e.receiptMissing())
            error(e.receiptPath,
                  e.completed()
                      ? e.receiptError + QStringLiteral("; the flash completed, but its receipt "
                                                        "is missing")
                      : e.receiptError + QStringLiteral("; the receipt is missing"));
        endJson(b);
        m_changed = true;
        // A board that ends during its way into the bootloader never ran.
        if (b.started && --m_running == 0)
            QCoreApplication::quit();
    }

    // An error line; while progress is drawn, held until it is done, so the
    // block is drawn in place and the errors follow it once.
    void error(const QString &what, const QString &why)
    {
        const QString line = out::Printable(QStringLiteral("hexvane: %1: %2").arg(what, why)) +
                             QLatin1Char('\n');
        if (m_errorsSeen.contains(line))
            return; // the same file error for every board
        m_errorsSeen.insert(line);
        if (m_drawProgress && m_redraw.isActive())
            m_errors.append(line);
        else
            out::StderrRaw(line.toUtf8());
    }

    void endJson(const Board &b)
    {
        if (!m_o.json)
            return;
        QJsonObject end{{QStringLiteral("event"), QStringLiteral("end")},
                        {QStringLiteral("port"), b.target.name},
                        {QStringLiteral("device"), b.target.device},
                        {QStringLiteral("outcome"), b.outcome},
                        {QStringLiteral("line"), b.line},
                        {QStringLiteral("bytes_sent"), b.sent},
                        {QStringLiteral("duplicate_acks"), b.duplicates},
                        {QStringLiteral("seconds"), double(b.elapsedMs) / 1000.0},
                        {QStringLiteral("exit_code"), b.code}};
        if (!b.why.isEmpty())
            end.insert(QStringLiteral("error"), b.why);
        if (b.session.engine())
            end.insert(QStringLiteral("link"), linkName(b.session.engine()->pacing()));
        if (!b.end.entry.empty())
            end.insert(QStringLiteral("entry"), EntryJson(b.end));
        if (!b.end.receiptPath.isEmpty())
            end.insert(b.end.receiptMissing() ? QStringLiteral("receipt_error")
                                              : QStringLiteral("receipt"),
                       b.end.receiptMissing() ? b.end.receiptError : b.end.receiptPath);
        else if (!b.receiptPath.isEmpty())
            end.insert(QStringLiteral("receipt_error"), b.why);
        out::Event(end);
    }

    // Seconds left: from the measured rate once a few lines are answered,
    // else from the wire time of what is left.
    double secondsLeft(const Board &b) const
    {
        const qint64 left = b.length - b.sent;
        // The time must be above zero because it is divided by. Example: 400 bytes at the eighth
        // answer and 2400 sent 2000 ms later give 1000 bytes a second; with 8000 bytes left that
        // is 8 seconds.
        if (b.acked > kMeasuredLines && b.sinceMeasure.isValid() && b.sinceMeasure.elapsed() > 0) {
            const double rate = double(b.sent - b.measuredFrom) / b.sinceMeasure.elapsed() * 1000;
            if (rate > 0)
                return left / rate;
        }
        // With a character time of 1 ms, 5000 bytes left count as 5 seconds. Time spent waiting
        // for answers is not in this figure.
        return std::chrono::duration<double>(CharacterTime(m_settings)).count() * double(left);
    }

    QString progressLine(const Board &b) const
    {
        const QString head = m_boards.size() > 1 ? b.target.name + QStringLiteral("  ") : QString();
        // Asks for the outcome and not just the code, so a completed board whose receipt failed
        // still shows its counts.
        if (b.code >= 0 && b.outcome != QLatin1String("completed"))
            return head + b.outcome;
        const double s = double(b.clock.elapsed()) / 1000.0;
        const double rate = s > 0 ? double(b.sent) / s : 0;
        QString text = QStringLiteral("%1%2%  %3/%4 lines  %5/%6 KiB  %7 KiB/s")
                           .arg(head)
                           .arg(qMax<qint64>(b.percent, 0), 3)
                           .arg(b.line)
                           .arg(b.session.result().check.lines)
                           .arg(kib(b.sent), kib(b.length))
                           .arg(kib(qint64(rate)));
        if (b.code < 0 && b.line > 0)
            text += QStringLiteral("  %1 left").arg(seconds(qint64(secondsLeft(b) * 1000)));
        return text;
    }

    void draw(bool force = false)
    {
        if (!force && !m_changed)
            return;
        m_changed = false;
        QByteArray bytes;
        if (m_drawn > 1)
            bytes += "\r\x1b[" + QByteArray::number(m_drawn - 1) + 'A';
        else
            bytes += '\r';
        for (size_t i = 0; i < m_boards.size(); ++i) {
            bytes += out::Printable(progressLine(*m_boards[i])).toUtf8() + "\x1b[K";
            if (i + 1 < m_boards.size())
                bytes += '\n';
        }
        m_drawn = int(m_boards.size());
        if (force) {
            bytes += '\n';
            m_drawn = 0;
        }
        out::StderrRaw(bytes);
    }

    void summarize()
    {
        if (m_o.quiet || m_o.json)
            return;
        const QString file = QFileInfo(m_o.file).fileName();
        if (m_attempt > 0) {
            // One line per attempt; the failures' causes are on stderr.
            const Board &first = *m_boards.front();
            int complete = 0;
            for (const auto &b : m_boards)
                complete += b->end.completed();
            if (m_boards.size() == 1 && first.end.completed())
                out::Stdout(
                    QStringLiteral("attempt %1: Flash complete: %2 to %3 at %4 bps, %5 in %6")
                        .arg(m_attempt)
                        .arg(file, first.label())
                        .arg(m_settings.baud)
                        .arg(out::Counted(first.line, "line", "lines"), seconds(first.elapsedMs)));
            else if (m_boards.size() == 1)
                out::Stdout(QStringLiteral("attempt %1: %2 not flashed to %3: %4")
                                .arg(m_attempt)
                                .arg(file, first.label(), first.outcome));
            else
                out::Stdout(QStringLiteral("attempt %1: Flashed %2 to %3 of %4 boards")
                                .arg(m_attempt)
                                .arg(file)
                                .arg(complete)
                                .arg(m_boards.size()));
            return;
        }
        if (m_boards.size() == 1) {
            const Board &b = *m_boards.front();
            if (b.end.completed())
                out::Stdout(QStringLiteral("Flash complete: %1 to %2 at %3 bps, %4 in %5%6%7")
                                .arg(file, b.label())
                                .arg(m_settings.baud)
                                .arg(out::Counted(b.line, "line", "lines"), seconds(b.elapsedMs),
                                     b.end.sparesUnpaced
                                         ? QStringLiteral("; ") + UnpacedSparesText(b.duplicates)
                                         : QString(),
                                     b.end.receiptMissing()
                                         ? QStringLiteral("; the receipt is missing")
                                         : QString()));
            return;
        }
        int complete = 0;
        for (const auto &b : m_boards) {
            complete += b->end.completed();
            QString note = b->why;
            if (b->end.sparesUnpaced)
                note = UnpacedSparesText(b->duplicates);
            if (b->end.receiptMissing())
                note += (note.isEmpty() ? QString() : QStringLiteral("; ")) +
                        QStringLiteral("the receipt is missing");
            out::Stdout(QStringLiteral("%1: %2, %3, %4%5")
                            .arg(b->label(), b->outcome, out::Counted(b->line, "line", "lines"),
                                 seconds(b->elapsedMs))
                            .arg(note.isEmpty() ? QString() : QStringLiteral(": ") + note));
        }
        out::Stdout(QStringLiteral("Flashed %1 to %2 of %3 boards")
                        .arg(file)
                        .arg(complete)
                        .arg(m_boards.size()));
    }

    // The way into the bootloader and when each step began, in
    // milliseconds from the sequence's start.
    static QJsonObject EntryJson(const AttemptEnd &e)
    {
        QJsonArray steps;
        for (const EntryRunner::Done &d : e.entryRun.steps)
            steps.append(QJsonObject{{QStringLiteral("step"), d.step},
                                     {QStringLiteral("ms"), double(d.at.count()) / 1000.0}});
        QJsonObject entry{
            {QStringLiteral("reset"), e.entry.reset},
            {QStringLiteral("steps"), steps},
            {QStringLiteral("start_command_ms"),
             e.entryToStart ? QJsonValue(double(e.entryToStart->count()) / 1000.0) : QJsonValue()}};
        if (!e.entry.enter.isEmpty())
            entry.insert(QStringLiteral("enter"), e.entry.enter);
        return entry;
    }

    const Options &m_o;
    LineSettings m_settings;
    std::vector<std::unique_ptr<Board>> m_boards;
    QTimer m_redraw;
    QStringList m_errors; // held while progress is drawn
    QSet<QString> m_errorsSeen;
    int m_running = 0;
    int m_drawn = 0;
    bool m_drawProgress = false;
    bool m_changed = false;
    bool m_interrupted = false;
    bool m_checkReported = false;
    ReceiptPlace m_receipts;
    QString m_receiptRefused; // why receipts cannot be written: no board is flashed
    int m_attempt = 0;
};

using UsageErrorFn = std::function<int(const QString &)>;

// Where each -p leads, and how its board is brought into its bootloader.
// -1, or the exit code of a usage error.
int resolve(const Options &o, const PortTable &table,
            std::vector<std::pair<PortTarget, EntryPlan>> *boards, const UsageErrorFn &usageError)
{
    QList<PortTarget> targets;
    for (const QString &p : o.ports) {
        QString why;
        const std::optional<PortTarget> t = ResolvePortTarget(p, table, &why);
        if (!t)
            return usageError(why);
        targets.append(*t);
    }
    if (const QString why = SamePortWhy(targets); !why.isEmpty())
        return usageError(why);
    for (const PortTarget &t : targets) {
        QString why;
        const std::optional<EntryPlan> plan = EntryPlanFor(o, t, table, &why);
        if (!plan)
            return usageError(why);
        boards->push_back({t, *plan});
    }
    return -1;
}

// flash --watch: flashes, then again each time the file changes and has
// stood still, until Ctrl+C (130). Each attempt is a run of its own, with its
// events numbered and its receipts under names of their own in the folder.
int watch(Options o, const UsageErrorFn &usageError)
{
    if (!QFileInfo(o.file).isFile()) {
        out::Error(o.file, QStringLiteral("no such file to watch"));
        return out::kFileError;
    }
    // Every attempt its own receipt: --receipt is a folder here.
    if (!o.receipt.isEmpty() && !o.receipt.endsWith(QLatin1Char('/')))
        o.receipt += QLatin1Char('/');
    Interrupt interrupt({});
    FileWatch file(o.file);
    bool changed = false;
    QEventLoop waiting;
    QObject::connect(&file, &FileWatch::changed, &waiting, [&] {
        changed = true;
        waiting.quit();
    });
    for (int attempt = 1;; ++attempt) {
        out::SetEventAttempt(attempt);
        file.markFlashed();
        changed = false;
        // A board that is gone is waited for, as --wait does.
        if (const int code = cli::WaitForPorts(o.ports, std::nullopt, o.json, o.quiet, &interrupt);
            code >= 0)
            return code;
        std::vector<std::pair<PortTarget, EntryPlan>> boards;
        if (const int code = resolve(o, CurrentPortTable(), &boards, usageError); code >= 0)
            return code;
        {
            FlashRun run(o, o.settings, attempt);
            interrupt.setHandler([&run] { run.interrupted(); });
            for (const auto &[target, entry] : boards)
                run.add(target, entry);
            const int code = run.run();
            interrupt.setHandler({});
            if (code == out::kInterrupted || Interrupt::Requested())
                return out::kInterrupted;
        }
        if (!o.quiet && !o.json && out::StderrIsTerminal())
            out::Stderr(
                QStringLiteral("hexvane: watching %1 for a change (Ctrl+C stops)").arg(o.file));
        bool stopped = false;
        interrupt.setHandler([&] {
            stopped = true;
            waiting.quit();
        });
        if (!changed && !Interrupt::Requested())
            waiting.exec();
        interrupt.setHandler({});
        if (stopped || Interrupt::Requested()) {
            if (!o.json)
                out::Error(o.file, QStringLiteral("interrupted while watching for a change; "
                                                  "nothing was being sent"));
            return out::kInterrupted;
        }
    }
}

} // namespace

namespace cli {

int Flash(const QStringList &args)
{
    Options o;
    // With --json a usage error ends as every other failure does: with one
    // "end" event.
    const qsizetype optionsEnd = args.indexOf(QStringLiteral("--"));
    const bool json =
        args.mid(0, optionsEnd < 0 ? args.size() : optionsEnd).contains(QStringLiteral("--json"));
    const auto usageError = [&](const QString &why) {
        const int code = UsageError(why);
        if (json) {
            QJsonObject end{{QStringLiteral("event"), QStringLiteral("end")},
                            {QStringLiteral("outcome"), QStringLiteral("usage-error")},
                            {QStringLiteral("line"), 0},
                            {QStringLiteral("bytes_sent"), 0},
                            {QStringLiteral("duplicate_acks"), 0},
                            {QStringLiteral("seconds"), 0.0},
                            {QStringLiteral("exit_code"), code},
                            {QStringLiteral("error"), why}};
            if (!o.ports.isEmpty())
                end.insert(QStringLiteral("port"), o.ports.join(QLatin1Char(',')));
            out::Event(end);
        }
        return code;
    };
    if (QString why; !ParseFlashOptions(FlashCommand::Flash, args, &o, &why))
        return usageError(why);
    const LineSettings settings = o.settings;

    // Numbered as the window's start-up would number them, so a newly
    // plugged adapter has a number; in memory only, the settings stay as
    // they are.
    PortTable table = CurrentPortTable();
    if (o.ports.isEmpty()) {
        const std::optional<int> number = AppSettings::SavedPort();
        if (!number)
            return usageError(QStringLiteral("no port given (-p), and none saved by the window"));
        o.ports << PortText(*number);
    }
    // A port that can never be one is told at once, not after the wait.
    for (const QString &p : o.ports) {
        if (QString why; !ResolvePortTarget(p, table, &why))
            return usageError(why);
    }
    if (o.watch)
        return watch(o, usageError);
    if (o.wait) {
        if (const int code = WaitForPorts(o.ports, o.waitLimit, o.json, o.quiet); code >= 0)
            return code;
        // What appeared meanwhile is numbered as at the start.
        table = CurrentPortTable();
    }
    std::vector<std::pair<PortTarget, EntryPlan>> boards;
    if (const int code = resolve(o, table, &boards, usageError); code >= 0)
        return code;

    // From here on Ctrl+C ends in 130 with nothing half sent: before the run
    // it is seen once the checks are done, during it before the next line.
    Interrupt interrupt({});
    FlashRun run(o, settings);
    interrupt.setHandler([&run] { run.interrupted(); });
    for (const auto &[target, entry] : boards)
        run.add(target, entry);
    return run.run();
}

} // namespace cli
