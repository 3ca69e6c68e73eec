// hexvane flash: one file into one board, or into several at once, each
// board its own engine on this one thread.

#include "cli/checkreport.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/output.h"

#include "engine/flashengine.h"
#include "engine/hexcheck.h"
#include "engine/hexlinereader.h"
#include "engine/progress.h"
#include "serial/commsettings.h"
#include "serial/mscomm.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"
#include "serial/speedtable.h"
#include "settings/savedsettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

using Outcome = FlashEngine::Outcome;

// At most this often is the progress on a terminal drawn again.
constexpr std::chrono::milliseconds kRedraw{100};

struct Options
{
    QStringList ports;
    QString speed;
    QString file;
    bool quiet = false;
    bool json = false;
    bool force = false;
};

QString saved(const QString &key)
{
    return SavedSettings::Read(QStringLiteral("Vantrel"), QStringLiteral("AutoSaveSettings"), key);
}

// The settings string for a speed as typed: "115200" or "115200bps".
QString settingsForSpeed(QString text)
{
    if (!text.endsWith(QLatin1String("bps")))
        text += QLatin1String("bps");
    return SettingsForLabel(text);
}

// Returns an exit code when the arguments are not usable, else -1.
int parse(const QStringList &args, Options *o)
{
    bool optionsEnd = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        const auto value = [&](const QString &name, QString *into) {
            const QString eq = name + QLatin1Char('=');
            if (arg.startsWith(eq)) {
                *into = arg.mid(eq.size());
                return true;
            }
            if (i + 1 >= args.size())
                return false;
            *into = args[++i];
            return true;
        };
        // "--port" or "--port=COM1", not "--portable": a near miss is an unknown option.
        const auto isLong = [&arg](const char *name) {
            return arg == QLatin1String(name) ||
                   arg.startsWith(QLatin1String(name) + QLatin1Char('='));
        };
        QString v;
        if (optionsEnd || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            if (!o->file.isEmpty())
                return cli::UsageError(QStringLiteral("flash takes one file"));
            o->file = arg;
        } else if (arg == QLatin1String("--")) {
            optionsEnd = true;
        } else if (arg == QLatin1String("-p") || isLong("--port")) {
            if (!value(arg == QLatin1String("-p") ? arg : QStringLiteral("--port"), &v))
                return cli::UsageError(QStringLiteral("%1 needs a port").arg(arg));
            for (const QString &port : v.split(QLatin1Char(','))) {
                if (port.trimmed().isEmpty())
                    return cli::UsageError(QStringLiteral("an empty port name"));
                o->ports << port.trimmed();
            }
        } else if (arg == QLatin1String("-s") || isLong("--speed")) {
            if (!value(arg == QLatin1String("-s") ? arg : QStringLiteral("--speed"), &v))
                return cli::UsageError(QStringLiteral("%1 needs a speed").arg(arg));
            o->speed = v;
        } else if (arg == QLatin1String("-q") || arg == QLatin1String("--quiet")) {
            o->quiet = true;
        } else if (arg == QLatin1String("--json")) {
            o->json = true;
        } else if (arg == QLatin1String("--force")) {
            o->force = true;
        } else {
            return cli::UsageError(QStringLiteral("unknown option '%1'").arg(arg));
        }
    }
    if (o->quiet && o->json)
        return cli::UsageError(QStringLiteral("-q and --json do not go together"));
    if (o->file.isEmpty())
        return cli::UsageError(QStringLiteral("no file to flash"));
    return -1;
}

// Where one -p leads: a COM number or a device of the system's.
struct Target
{
    QString name;   // as the user knows it: "COM1", or the device path
    int number = 0; // COM number, 0 for a device path
    QString device; // the system's name, once known
};

std::optional<Target> parseTarget(const QString &text, QString *why)
{
    if (text.startsWith(QLatin1String("COM"), Qt::CaseInsensitive)) {
        bool ok = false;
        const int n = text.mid(3).toInt(&ok);
#ifdef Q_OS_WIN
        // The system's own names: COM12 is as good as COM1.
        if (ok && n >= 1)
            return Target{text.toUpper(), 0, text.toUpper()};
#else
        if (ok && n >= kFirstPortNumber && n <= kLastPortNumber)
            return Target{PortText(n), n, PortDeviceName(n)};
#endif
        *why = QStringLiteral("'%1' is not a port: COM%2 to COM%3, or a device path")
                   .arg(text)
                   .arg(kFirstPortNumber)
                   .arg(kLastPortNumber);
        return std::nullopt;
    }
    return Target{text, 0, text};
}

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

QString kib(qint64 bytes)
{
    return QString::number(double(bytes) / 1024.0, 'f', 1);
}

QString outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Completed:
        return QStringLiteral("completed");
    case Outcome::TimedOut:
        return QStringLiteral("timeout");
    case Outcome::Cancelled:
        return QStringLiteral("cancelled");
    case Outcome::Stopped:
        return QStringLiteral("interrupted");
    case Outcome::FileFailed:
        return QStringLiteral("file-changed");
    case Outcome::NothingToSend:
        return QStringLiteral("nothing-to-send");
    }
    return {};
}

int exitCodeOf(Outcome o)
{
    switch (o) {
    case Outcome::Completed:
        return out::kComplete;
    case Outcome::TimedOut:
        return out::kTimeout;
    case Outcome::Stopped:
    case Outcome::Cancelled:
        return out::kInterrupted;
    case Outcome::FileFailed:
    case Outcome::NothingToSend:
        return out::kFileError;
    }
    return out::kFileError;
}

struct Board
{
    Target target;
    MSComm port;
    HexLineReader file;
    std::unique_ptr<FlashEngine> engine;
    QElapsedTimer clock;
    qint64 line = 0; // lines sent
    qint64 sent = 0;
    qint64 length = 0; // the file's, when it was opened
    qint64 percent = -1;
    int code = -1;   // the exit code, once the board has ended
    QString outcome; // as the summary and JSON name it
    QString why;     // for a board that failed
    qint64 elapsedMs = 0;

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
    FlashRun(const Options &o, const QString &settings, qint64 totalLines)
        : m_o(o), m_settings(settings), m_totalLines(totalLines)
    {
        m_drawProgress = !o.quiet && !o.json && out::StderrIsTerminal();
        m_redraw.setInterval(kRedraw);
        connect(&m_redraw, &QTimer::timeout, this, [this] { draw(); });
    }

    void add(const Target &target)
    {
        auto b = std::make_unique<Board>();
        b->target = target;
        m_boards.push_back(std::move(b));
    }

    int run()
    {
        for (auto &b : m_boards)
            begin(*b);
        m_running = 0;
        for (auto &b : m_boards) {
            if (b->engine)
                ++m_running;
        }
        if (m_running > 0 && Interrupt::Requested())
            interrupted();
        if (m_running > 0) {
            if (m_drawProgress) {
                draw();
                m_redraw.start();
            }
            for (auto &b : m_boards) {
                if (b->engine)
                    b->engine->start();
            }
            if (m_running > 0)
                QCoreApplication::exec();
            m_redraw.stop();
            if (m_drawProgress)
                draw(true);
        }
        summarize();
        // The first failing board in the order the ports were given.
        for (auto &b : m_boards) {
            if (b->code != out::kComplete)
                return m_interrupted ? int(out::kInterrupted) : b->code;
        }
        return out::kComplete;
    }

private:
    void begin(Board &b)
    {
        b.clock.start();
        QString why;
        if (!b.file.open(m_o.file, &why)) {
            fail(b, out::kFileError, QStringLiteral("file-error"), m_o.file, why);
            return;
        }
        try {
            if (b.target.number > 0)
                b.port.setCommPort(qint16(b.target.number));
            else
                b.port.setDevicePath(b.target.device);
            b.port.setSettings(m_settings);
            b.port.setInputLen(1);
            b.port.setRThreshold(1);
            b.port.setPortOpen(true);
        } catch (const CommError &e) {
            b.file.close();
            fail(b, out::kPortError, QStringLiteral("port-error"), b.label(), PortProblem(b, e));
            return;
        }
        b.target.device = b.port.DeviceName();
        b.length = b.file.length();
        b.engine = std::make_unique<FlashEngine>(b.port, b.file);
        b.engine->setReadsReplies(true);
        connect(b.engine.get(), &FlashEngine::lineSent, this,
                [this, &b](const QByteArray &, qint64 line, qint64 sent, qint64 length) {
                    b.line = line;
                    b.sent = sent;
                    const qint64 percent = WholePercentage(sent, length);
                    if (percent != b.percent) {
                        b.percent = percent;
                        if (m_o.json)
                            out::Json({{QStringLiteral("event"), QStringLiteral("progress")},
                                       {QStringLiteral("port"), b.target.name},
                                       {QStringLiteral("percent"), percent},
                                       {QStringLiteral("line"), line},
                                       {QStringLiteral("bytes_sent"), sent}});
                    }
                    m_changed = true;
                });
        connect(b.engine.get(), &FlashEngine::finished, this,
                [this, &b](const FlashEngine::Result &r) { ended(b, r); });
        if (m_o.json)
            out::Json({{QStringLiteral("event"), QStringLiteral("start")},
                       {QStringLiteral("file"), m_o.file},
                       {QStringLiteral("port"), b.target.name},
                       {QStringLiteral("device"), b.target.device},
                       {QStringLiteral("speed"), b.port.ParsedSettings().baud},
                       {QStringLiteral("lines"), m_totalLines},
                       {QStringLiteral("bytes"), b.length}});
    }

    // The cause as the serial layer tells it, without the port's name that
    // the error line gives anyway.
    static QString PortProblem(const Board &b, const CommError &e)
    {
        QString cause = e.Cause();
        const QString prefix = b.label() + QStringLiteral(": ");
        if (cause.startsWith(prefix))
            cause = cause.mid(prefix.size());
        return cause.isEmpty() ? e.Description() : cause;
    }

    void fail(Board &b, int code, const QString &outcome, const QString &what, const QString &why)
    {
        b.code = code;
        b.outcome = outcome;
        b.why = why;
        b.elapsedMs = b.clock.elapsed();
        out::Error(what, why);
        endJson(b);
    }

    void ended(Board &b, const FlashEngine::Result &r)
    {
        // The run is over for this board: its port and file go, so a board
        // that is done is free while the others still run. Not from inside
        // the port's own arrival signal, where the engine may have ended.
        QMetaObject::invokeMethod(
            this,
            [&b] {
                b.port.setPortOpen(false);
                b.file.close();
            },
            Qt::QueuedConnection);
        b.line = r.line;
        b.sent = r.sent;
        b.code = exitCodeOf(r.outcome);
        b.outcome = outcomeName(r.outcome);
        b.elapsedMs = r.elapsedMs;
        const QString sentText = QStringLiteral("%1 of %2 bytes sent").arg(r.sent).arg(r.length);
        switch (r.outcome) {
        case Outcome::Completed:
            break;
        case Outcome::TimedOut:
            b.why = QStringLiteral("the device stopped answering at line %1 (%2)")
                        .arg(r.line)
                        .arg(sentText);
            break;
        case Outcome::FileFailed:
            b.why = QStringLiteral("%1 changed or could not be read while it was being sent; "
                                   "the flash is not complete (%2)")
                        .arg(m_o.file, sentText);
            break;
        case Outcome::NothingToSend:
            b.why = QStringLiteral("%1 holds no line to send").arg(m_o.file);
            break;
        case Outcome::Stopped:
        case Outcome::Cancelled:
            b.why = QStringLiteral("interrupted after line %1 (%2; whole lines only)")
                        .arg(r.line)
                        .arg(sentText);
            break;
        }
        if (r.outcome != Outcome::Completed) {
            if (m_drawProgress)
                draw(true); // the error below the progress, not through it
            out::Error(b.label(), b.why);
        }
        endJson(b);
        m_changed = true;
        if (--m_running == 0)
            QCoreApplication::quit();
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
                        {QStringLiteral("seconds"), double(b.elapsedMs) / 1000.0},
                        {QStringLiteral("exit_code"), b.code}};
        if (!b.why.isEmpty())
            end.insert(QStringLiteral("error"), b.why);
        out::Json(end);
    }

    QString progressLine(const Board &b) const
    {
        const QString head = m_boards.size() > 1 ? b.target.name + QStringLiteral("  ") : QString();
        if (b.code >= 0 && b.outcome != QLatin1String("completed"))
            return head + b.outcome;
        const qint64 length = b.length;
        const double s = double(b.clock.elapsed()) / 1000.0;
        const double rate = s > 0 ? double(b.sent) / s : 0;
        QString text = QStringLiteral("%1%2%  %3/%4 lines  %5/%6 KiB  %7 KiB/s")
                           .arg(head)
                           .arg(qMax<qint64>(b.percent, 0), 3)
                           .arg(b.line)
                           .arg(m_totalLines)
                           .arg(kib(b.sent), kib(length))
                           .arg(kib(qint64(rate)));
        if (b.code < 0 && rate > 0)
            text +=
                QStringLiteral("  %1 left").arg(seconds(qint64((length - b.sent) / rate * 1000)));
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
            bytes += progressLine(*m_boards[i]).toLocal8Bit() + "\x1b[K";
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
        if (m_boards.size() == 1) {
            const Board &b = *m_boards.front();
            if (b.code == out::kComplete)
                out::Stdout(QStringLiteral("Flash complete: %1 to %2 at %3 bps, %4 lines in %5")
                                .arg(file, b.label())
                                .arg(b.port.ParsedSettings().baud)
                                .arg(b.line)
                                .arg(seconds(b.elapsedMs)));
            return;
        }
        int complete = 0;
        for (const auto &b : m_boards) {
            complete += b->code == out::kComplete;
            out::Stdout(QStringLiteral("%1: %2, %3 lines, %4%5")
                            .arg(b->label(), b->outcome)
                            .arg(b->line)
                            .arg(seconds(b->elapsedMs))
                            .arg(b->why.isEmpty() ? QString() : QStringLiteral(": ") + b->why));
        }
        out::Stdout(QStringLiteral("Flashed %1 to %2 of %3 boards")
                        .arg(file)
                        .arg(complete)
                        .arg(m_boards.size()));
    }

public:
    void interrupted()
    {
        m_interrupted = true;
        for (auto &b : m_boards) {
            if (b->engine && b->engine->running())
                b->engine->stop();
        }
    }

private:
    const Options &m_o;
    QString m_settings;
    qint64 m_totalLines;
    std::vector<std::unique_ptr<Board>> m_boards;
    QTimer m_redraw;
    int m_running = 0;
    int m_drawn = 0;
    bool m_drawProgress = false;
    bool m_changed = false;
    bool m_interrupted = false;
};

} // namespace

namespace cli {

int Flash(const QStringList &args)
{
    Options o;
    if (const int code = parse(args, &o); code >= 0)
        return code;

    // The speed: given, else the window's saved one, else the window's default.
    QString settings;
    if (!o.speed.isEmpty()) {
        settings = settingsForSpeed(o.speed);
        if (settings.isEmpty())
            return UsageError(QStringLiteral("unknown speed '%1'").arg(o.speed));
    } else {
        settings = saved(QStringLiteral("PortSpeed"));
        if (settings.isEmpty() || !ParseCommSettings(settings))
            settings = QLatin1String(kDefaultSpeed.settings);
    }

#ifndef Q_OS_WIN
    // As the window's start-up does, so a newly plugged adapter has a number.
    NumberNewSerialDevices(CurrentSerialDevices());
#endif
    if (o.ports.isEmpty()) {
        const std::optional<int> number = ParseSavedPortNumber(saved(QStringLiteral("Com_Port")));
        if (!number)
            return UsageError(QStringLiteral("no port given (-p), and none saved by the window"));
        o.ports << PortText(*number);
    }
    std::vector<Target> targets;
    for (const QString &p : o.ports) {
        QString why;
        const std::optional<Target> t = parseTarget(p, &why);
        if (!t)
            return UsageError(why);
        for (const Target &other : targets) {
            if (other.name == t->name)
                return UsageError(QStringLiteral("%1 is given twice").arg(t->name));
        }
        targets.push_back(*t);
    }

    // From here on Ctrl+C ends in 130 with nothing half sent: before the run
    // it is seen once the check is done, during it before the next line.
    Interrupt interrupt({});
    HexCheckResult check;
    QString why;
    if (!CheckHexFile(o.file, &check, &why)) {
        out::Error(o.file, why);
        return out::kFileError;
    }
    if (!check.ok()) {
        const auto toStderr = [](const QString &line) { out::Stderr(QStringLiteral("  ") + line); };
        if (!o.force) {
            out::Error(o.file, QStringLiteral("%1; nothing was sent (--force sends it anyway)")
                                   .arg(ProblemCount(check)));
            PrintProblems(check, toStderr);
            if (o.json)
                out::Json(CheckJson(o.file, check));
            return out::kFileProblems;
        }
        if (!o.quiet)
            out::Error(o.file,
                       QStringLiteral("%1; sent anyway (--force)").arg(ProblemCount(check)));
    }

    if (interrupt.Requested())
        return out::kInterrupted; // during the check: nothing was sent
    FlashRun run(o, settings, check.lines);
    interrupt.setHandler([&run] { run.interrupted(); });
    for (const Target &t : targets)
        run.add(t);
    return run.run();
}

} // namespace cli
