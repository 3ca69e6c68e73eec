// hexvane flash: one file into one board, or into several at once, each
// board its own engine on this one thread.

#include "cli/checkreport.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/porttargets.h"

#include "engine/flashsession.h"
#include "engine/progress.h"
#include "engine/receipt.h"
#include "engine/sessionoutcome.h"
#include "serial/portfacts.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"
#include "serial/portselector.h"
#include "serial/win/win32names.h"
#include "settings/appsettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

using Outcome = FlashSession::Outcome;

// At most this often is the progress on a terminal drawn again.
constexpr std::chrono::milliseconds kRedraw{100};

struct Options
{
    QStringList ports;
    QString speed;
    QString file;
    QString link = QStringLiteral("auto");
    bool quiet = false;
    bool json = false;
    bool force = false;
    QString receipt;   // --receipt: a file, or a folder for several boards
    bool wait = false; // --wait: for the ports to appear
    std::optional<std::chrono::milliseconds> waitLimit; // --wait=SECONDS
};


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
        } else if (isLong("--link")) {
            if (!value(QStringLiteral("--link"), &v))
                return cli::UsageError(QStringLiteral("--link needs paced, unpaced or auto"));
            if (v != QLatin1String("paced") && v != QLatin1String("unpaced") &&
                v != QLatin1String("auto"))
                return cli::UsageError(
                    QStringLiteral("unknown link '%1': paced, unpaced or auto").arg(v));
            o->link = v;
        } else if (arg == QLatin1String("-q") || arg == QLatin1String("--quiet")) {
            o->quiet = true;
        } else if (arg == QLatin1String("--json")) {
            o->json = true;
        } else if (arg == QLatin1String("--force")) {
            o->force = true;
        } else if (isLong("--receipt")) {
            if (!value(QStringLiteral("--receipt"), &v) || v.isEmpty())
                return cli::UsageError(QStringLiteral("--receipt needs a file or a folder"));
            o->receipt = v;
        } else if (isLong("--wait")) {
            o->wait = true;
            if (arg.size() > 6) {
                bool ok = false;
                const double s = arg.mid(7).toDouble(&ok);
                if (!ok || s <= 0 || s > 1e6)
                    return cli::UsageError(
                        QStringLiteral("--wait=SECONDS needs a number of seconds above 0"));
                o->waitLimit = std::chrono::milliseconds(qint64(s * 1000));
            }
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

// Where one -p leads, from the [Ports] table as this run numbers it.
std::optional<PortTarget> parseTarget(const QString &text, const PortTable &table, QString *why)
{
    // serial:SERIAL, usb:PATH: whichever one device matches now.
    if (IsPortSelector(text))
        return cli::SelectedTarget(text);
    if (text.startsWith(QLatin1String("COM"), Qt::CaseInsensitive)) {
#ifdef Q_OS_WIN
        Q_UNUSED(table);
        // The system's own names, COM1 to COM256: COM12 is as good as COM1.
        if (const std::optional<int> number = win32::ParseComName(text))
            return PortTarget{win32::ComName(*number), 0, win32::ComName(*number)};
        const int last = win32::kLastComNumber;
#else
        bool ok = false;
        const int n = text.mid(3).toInt(&ok);
        if (ok && n >= kFirstPortNumber && n <= kLastPortNumber)
            return cli::NumberedTarget(n, table);
        const int last = kLastPortNumber;
#endif
        *why = QStringLiteral("'%1' is not a port: COM%2 to COM%3, or a device path")
                   .arg(text)
                   .arg(kFirstPortNumber)
                   .arg(last);
        return std::nullopt;
    }
    return PortTarget{text, 0, text};
}

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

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
    std::unique_ptr<ReceiptBuilder> receipt; // with --receipt
    qint64 lineOffset = 0;                   // where the next line starts in the file
    QString receiptPath;
    QString receiptError;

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
    FlashRun(const Options &o, const LineSettings &settings) : m_o(o), m_settings(settings)
    {
        m_drawProgress = !o.quiet && !o.json && out::StderrIsTerminal();
        m_redraw.setInterval(kRedraw);
        connect(&m_redraw, &QTimer::timeout, this, [this] { draw(); });
    }

    void add(const PortTarget &target)
    {
        auto b = std::make_unique<Board>();
        b->target = target;
        m_boards.push_back(std::move(b));
    }

    int run()
    {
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
                if (b->receipt) {
                    b->receipt->begin();
                    b->receipt->recordWrite(
                        QByteArray(protocol::kStartCommand, protocol::kStartCommandSize));
                }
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
        s.setTarget(b.target);
        s.setLineSettings(m_settings);
        s.setFile(m_o.file);
        s.setProblemPolicy(m_o.force ? FlashSession::ProblemPolicy::Force
                                     : FlashSession::ProblemPolicy::Refuse);
        if (m_o.link == QLatin1String("paced"))
            s.setPacing(SerialLink::Pacing::Paced);
        else if (m_o.link == QLatin1String("unpaced"))
            s.setPacing(SerialLink::Pacing::Unpaced);
        connect(&s, &FlashSession::lineSent, this,
                [this, &b](const QByteArray &text, qint64 line, qint64 sent, qint64 length) {
                    if (b.receipt) {
                        b.receipt->recordWrite(text + protocol::kLineEnd);
                        b.receipt->recordLineSent(line, b.lineOffset, FlashClock::now());
                        b.lineOffset = sent;
                    }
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
                [&b](qint64, qint64 sent, qint64, std::chrono::nanoseconds waited) {
            if (b.receipt)
                b.receipt->recordAck(waited);
            if (++b.acked == kMeasuredLines) {
                b.sinceMeasure.start();
                b.measuredFrom = sent;
            }
        });
        connect(&s, &FlashSession::strayReply, this, [&b](char byte, qint64, bool) {
            if (b.receipt)
                b.receipt->recordStray(byte, FlashClock::now());
        });
        connect(&s, &FlashSession::finished, this,
                [this, &b](const FlashSession::Result &r) { ended(b, r); });
        // A selector that matched no device or several: this board fails alone.
        if (const QString why = cli::UnmatchedPortWhy(b.target.name); !why.isEmpty())
            s.setPortOpener([why](QString *cause) -> SerialLink * {
                *cause = why;
                return nullptr;
            });
        if (!m_o.receipt.isEmpty())
            b.receiptPath = ReceiptPathFor(m_o.receipt, b.target.name, int(m_boards.size()));
        if (!s.prepare())
            return;
        b.target.device = s.link()->deviceName();
        b.length = s.fileLength();
        if (!m_o.receipt.isEmpty())
            b.receipt = std::make_unique<ReceiptBuilder>(receiptHeader(b));
        if (m_o.json) {
            QJsonObject start{{QStringLiteral("event"), QStringLiteral("start")},
                              {QStringLiteral("file"), m_o.file},
                              {QStringLiteral("port"), b.target.name},
                              {QStringLiteral("device"), b.target.device},
                              {QStringLiteral("speed"), m_settings.baud},
                              {QStringLiteral("lines"), s.result().check.linesToSend},
                              {QStringLiteral("bytes"), b.length},
                              {QStringLiteral("link"), linkName(s.engine()->pacing())}};
            if (b.receipt)
                start.insert(QStringLiteral("receipt"), b.receiptPath);
            out::Event(start);
        }
    }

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

    ReceiptHeader receiptHeader(const Board &b) const
    {
        ReceiptHeader h;
        h.toolVersion = QStringLiteral(HEXVANE_VERSION);
        QString why;
        if (!HashReceiptFile(m_o.file, &h.file, &why))
            h.file.path = QFileInfo(m_o.file).absoluteFilePath();
        h.port.name = b.target.name;
        h.port.device = b.target.device;
        if (b.target.number > 0) {
            const PortFacts facts = DescribePort(b.target.number);
            if (DeviceNode(facts.device) == DeviceNode(b.target.device)) {
                h.port.stableName = facts.stableName;
                h.port.description = facts.description;
                h.port.manufacturer = facts.manufacturer;
                h.port.serialNumber = facts.serialNumber;
                h.port.vendorId = facts.vendorId;
                h.port.productId = facts.productId;
            }
        }
        h.line = m_settings;
        const SerialLink::Pacing pacing =
            b.session.engine() ? b.session.engine()->pacing() : SerialLink::Pacing::Unknown;
        h.link = pacing == SerialLink::Pacing::Paced     ? ReceiptLink::Paced
                 : pacing == SerialLink::Pacing::Unpaced ? ReceiptLink::Unpaced
                                                         : ReceiptLink::Unknown;
        return h;
    }

    // The board's receipt, also for a run that never reached the port; a
    // receipt asked for and not written fails a flash that completed.
    void writeReceipt(Board &b)
    {
        if (m_o.receipt.isEmpty())
            return;
        if (!b.receipt) {
            b.receipt = std::make_unique<ReceiptBuilder>(receiptHeader(b));
            b.receipt->begin();
        }
        b.receipt->finish(SessionReceiptOutcome(b.session.result().outcome), b.code, b.why);
        QString why;
        if (b.receipt->write(b.receiptPath, &why))
            return;
        b.receiptError = why;
        error(b.receiptPath, why);
        if (b.code == out::kComplete)
            b.code = out::kFileError;
    }

    // The cause as the serial layer tells it, without the port's name that
    // the error line gives anyway.
    static QString withoutLabel(const Board &b, QString cause)
    {
        for (const QString &prefix : {b.label() + QStringLiteral(": "),
                                      b.target.name + QStringLiteral(": "),
                                      b.target.device + QStringLiteral(": ")}) {
            if (cause.startsWith(prefix))
                return cause.mid(prefix.size());
        }
        return cause;
    }

    // Problems found by the check, told once however many boards there are.
    void reportCheck(const HexCheckResult &check, bool refused)
    {
        if (m_checkReported)
            return;
        m_checkReported = true;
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

    void ended(Board &b, const FlashSession::Result &r)
    {
        if (r.checked && !r.check.ok())
            reportCheck(r.check, r.outcome == Outcome::FileRefused);
        const bool wasRunning = b.session.engine() != nullptr;
        b.line = r.run.line;
        b.sent = r.run.sent;
        b.code = SessionExitCode(r.outcome);
        b.outcome = SessionOutcomeName(r.outcome);
        b.elapsedMs = wasRunning ? r.run.elapsedMs : b.clock.elapsed();
        b.duplicates = r.run.duplicates;
        const QString sentText = QStringLiteral("%1 of %2 sent")
                                     .arg(r.run.sent)
                                     .arg(out::Counted(r.run.length, "byte", "bytes"));
        QString what = b.label();
        switch (r.outcome) {
        case Outcome::Completed:
        case Outcome::FileRefused:
            break;
        case Outcome::TimedOut:
            b.why = QStringLiteral("the device stopped answering at line %1 (%2)")
                        .arg(r.run.line)
                        .arg(sentText);
            break;
        case Outcome::FileFailed:
            if (wasRunning) {
                b.why = QStringLiteral("%1 changed or could not be read while it was being "
                                       "sent; the flash is not complete (%2)")
                            .arg(m_o.file, sentText);
            } else {
                what = m_o.file;
                b.why = r.why;
            }
            break;
        case Outcome::PortFailed:
            b.why = withoutLabel(b, r.why);
            break;
        case Outcome::PortLost:
            b.why = QStringLiteral("the port went away at line %1 (%2)").arg(r.run.line).arg(sentText);
            break;
        case Outcome::NothingToSend:
            b.why = QStringLiteral("%1 holds no line to send").arg(m_o.file);
            break;
        case Outcome::Stopped:
        case Outcome::Cancelled:
            b.why = QStringLiteral("interrupted after line %1 (%2; whole lines only)")
                        .arg(r.run.line)
                        .arg(sentText);
            break;
        }
        if (!b.why.isEmpty())
            error(what, b.why);
        writeReceipt(b);
        endJson(b);
        m_changed = true;
        if (wasRunning && --m_running == 0)
            QCoreApplication::quit();
    }

    // An error line; while progress is drawn, held until it is done, so the
    // block is drawn in place and the errors follow it once.
    void error(const QString &what, const QString &why)
    {
        const QString line = QStringLiteral("hexvane: %1: %2\n").arg(what, why);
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
        if (!b.receiptPath.isEmpty())
            end.insert(b.receiptError.isEmpty() ? QStringLiteral("receipt")
                                                : QStringLiteral("receipt_error"),
                       b.receiptError.isEmpty() ? b.receiptPath : b.receiptError);
        out::Event(end);
    }

    // Seconds left: from the measured rate once a few lines are answered,
    // else from the wire time of what is left.
    double secondsLeft(const Board &b) const
    {
        const qint64 left = b.length - b.sent;
        if (b.acked > kMeasuredLines && b.sinceMeasure.isValid() && b.sinceMeasure.elapsed() > 0) {
            const double rate = double(b.sent - b.measuredFrom) / b.sinceMeasure.elapsed() * 1000;
            if (rate > 0)
                return left / rate;
        }
        return std::chrono::duration<double>(CharacterTime(m_settings)).count() * double(left);
    }

    QString progressLine(const Board &b) const
    {
        const QString head = m_boards.size() > 1 ? b.target.name + QStringLiteral("  ") : QString();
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
            bytes += progressLine(*m_boards[i]).toUtf8() + "\x1b[K";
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
                out::Stdout(QStringLiteral("Flash complete: %1 to %2 at %3 bps, %4 in %5")
                                .arg(file, b.label())
                                .arg(m_settings.baud)
                                .arg(out::Counted(b.line, "line", "lines"), seconds(b.elapsedMs)));
            return;
        }
        int complete = 0;
        for (const auto &b : m_boards) {
            complete += b->code == out::kComplete;
            out::Stdout(QStringLiteral("%1: %2, %3, %4%5")
                            .arg(b->label(), b->outcome, out::Counted(b->line, "line", "lines"),
                                 seconds(b->elapsedMs))
                            .arg(b->why.isEmpty() ? QString() : QStringLiteral(": ") + b->why));
        }
        out::Stdout(QStringLiteral("Flashed %1 to %2 of %3 boards")
                        .arg(file)
                        .arg(complete)
                        .arg(m_boards.size()));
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
};

} // namespace

namespace cli {

int Flash(const QStringList &args)
{
    Options o;
    if (const int code = parse(args, &o); code >= 0)
        return code;

    // The speed: given, else the window's saved settings, else its default.
    LineSettings settings = EightNOne(kDefaultLineSpeed);
    if (!o.speed.isEmpty()) {
        const std::optional<qint32> baud = ParseSpeedText(o.speed);
        if (!baud)
            return UsageError(QStringLiteral("unknown speed '%1'").arg(o.speed));
        settings = EightNOne(*baud);
    } else if (const std::optional<LineSettings> saved = AppSettings::SavedLineSettings()) {
        settings = *saved;
    }

    // Numbered as the window's start-up would number them, so a newly
    // plugged adapter has a number; in memory only, the settings stay as
    // they are.
    PortTable table = PortTable::Load();
#ifndef Q_OS_WIN
    NumberNewSerialDevices(CurrentSerialDevices(), &table);
#endif
    if (o.ports.isEmpty()) {
        const std::optional<int> number = AppSettings::SavedPort();
        if (!number)
            return UsageError(QStringLiteral("no port given (-p), and none saved by the window"));
        o.ports << PortText(*number);
    }
    if (o.wait) {
        if (const int code = WaitForPorts(o.ports, o.waitLimit, o.json, o.quiet); code >= 0)
            return code;
        // What appeared meanwhile is numbered as at the start.
        table = PortTable::Load();
#ifndef Q_OS_WIN
        NumberNewSerialDevices(CurrentSerialDevices(), &table);
#endif
    }
    std::vector<PortTarget> targets;
    for (const QString &p : o.ports) {
        QString why;
        const std::optional<PortTarget> t = parseTarget(p, table, &why);
        if (!t)
            return UsageError(why);
        for (const PortTarget &other : targets) {
            if (other.name == t->name)
                return UsageError(QStringLiteral("%1 is given twice").arg(t->name));
            // Two names for one device would interleave two runs on it.
            if (!t->device.isEmpty() && DeviceNode(other.device) == DeviceNode(t->device))
                return UsageError(QStringLiteral("%1 and %2 are the same device (%3)")
                                      .arg(other.name, t->name, DeviceNode(t->device)));
        }
        targets.push_back(*t);
    }

    // From here on Ctrl+C ends in 130 with nothing half sent: before the run
    // it is seen once the checks are done, during it before the next line.
    Interrupt interrupt({});
    FlashRun run(o, settings);
    interrupt.setHandler([&run] { run.interrupted(); });
    for (const PortTarget &t : targets)
        run.add(t);
    return run.run();
}

} // namespace cli
