/*
 * Turns the options for reaching a bootloader into one flat list of steps and plays that list on
 * an open serial link. MakeEntryPlan calls the two parsers and joins their output; each parser
 * answers nullopt on bad input and writes the reason through why, which must then point to a
 * string. EntryRunner::next() walks the list by index and returns to the event loop whenever a
 * step takes time; the timer or the link's drained signal calls it again. The line settings read
 * in start() are the ones the link goes back to after a text sent at another speed.
 */
#include "engine/bootentry.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

using std::chrono::milliseconds;
using Line = SerialLink::ModemLine;

// What a drain after the text may take beyond its wire time.
constexpr milliseconds kDrainMargin{250};

EntryStep lineStep(Line line, bool on)
{
    EntryStep s;
    s.kind = EntryStep::Kind::SetLine;
    s.line = line;
    s.on = on;
    return s;
}

EntryStep waitStep(milliseconds wait)
{
    EntryStep s;
    s.kind = EntryStep::Kind::Wait;
    s.wait = wait;
    return s;
}

// Accepts ASCII digits only, so signs, spaces, dots and digits of other scripts are refused, and
// so is an empty text.
bool allDigits(QStringView text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// The value 0 to 15, or -1 for anything else, which callers test with < 0.
int hexDigit(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
        return c.unicode() - 'A' + 10;
    return -1;
}

} // namespace

QString EntryStep::text() const
{
    switch (kind) {
    case Kind::SetLine:
        return QStringLiteral("%1%2").arg(line == Line::Dtr ? 'D' : 'R').arg(on ? 1 : 0);
    case Kind::Wait:
        return QStringLiteral("W%1").arg(wait.count());
    case Kind::Send:
        return baud > 0 ? QStringLiteral("send %1 bytes at %2").arg(bytes.size()).arg(baud)
                        : QStringLiteral("send %1 bytes").arg(bytes.size());
    }
    // Reached only if kind holds a value outside the enum.
    return {};
}

std::optional<SerialLink::ModemLine> EntryPlan::firstLine() const
{
    for (const EntryStep &s : steps) {
        if (s.kind == EntryStep::Kind::SetLine)
            return s.line;
    }
    return std::nullopt;
}

std::optional<milliseconds> ParseEntryMilliseconds(const QString &text)
{
    // Six digits at most keeps the conversion below from overflowing; the limit itself is checked
    // after it, so 60000 passes and 60001 does not.
    if (!allDigits(text) || text.size() > 6)
        return std::nullopt;
    const milliseconds ms{text.toLongLong()};
    if (ms > kLongestEntryWait)
        return std::nullopt;
    return ms;
}

std::optional<std::vector<EntryStep>> ParseResetSequence(const QString &given, milliseconds pulse,
                                                         milliseconds wait, QString *why)
{
    const QString text = given.trimmed();
    // Names are matched in lower case, while text keeps the spelling given for the messages.
    const QString name = text.toLower();
    std::vector<EntryStep> steps;
    // An empty list is a success here, unlike nullopt.
    if (name == QLatin1String("none"))
        return steps;
    if (name == QLatin1String("dtr") || name == QLatin1String("rts") ||
        name == QLatin1String("dtr+rts")) {
        // The auto-reset of a capacitor-coupled reset pin: the edge when the
        // line goes off resets the board.
        std::vector<Line> lines;
        // Each test excludes only the other line's name, so "dtr+rts" passes both and gets DTR
        // first, then RTS.
        if (name != QLatin1String("rts"))
            lines.push_back(Line::Dtr);
        if (name != QLatin1String("dtr"))
            lines.push_back(Line::Rts);
        // All lines go off before the one shared pulse. With a pulse of 100 and a wait of 200,
        // "dtr+rts" becomes D0, R0, W100, D1, R1, W200.
        for (Line l : lines)
            steps.push_back(lineStep(l, false));
        steps.push_back(waitStep(pulse));
        for (Line l : lines)
            steps.push_back(lineStep(l, true));
        steps.push_back(waitStep(wait));
        return steps;
    }
    if (!name.startsWith(QLatin1String("custom:"))) {
        *why = QStringLiteral("unknown reset sequence '%1': none, dtr, rts, dtr+rts or "
                              "custom:STEPS")
                   .arg(text);
        return std::nullopt;
    }
    // Skips the seven characters of "custom:".
    const QString body = text.mid(7);
    if (body.trimmed().isEmpty()) {
        *why =
            QStringLiteral("'%1' has no steps: D0, D1, R0, R1 or Wms, separated by '|'").arg(text);
        return std::nullopt;
    }
    // Empty parts are kept by the split, so "D0||D1" or a trailing '|' yields an empty step, which
    // ends in the unknown-step error below.
    for (const QString &raw : body.split(QLatin1Char('|'))) {
        const QString step = raw.trimmed();
        // The letter may be in either case, but what follows must match exactly: "d0" is taken, "D
        // 0" and "D01" are not.
        const QChar kind = step.isEmpty() ? QChar() : step.at(0).toUpper();
        const QString rest = step.mid(1);
        if ((kind == QLatin1Char('D') || kind == QLatin1Char('R')) &&
            (rest == QLatin1String("0") || rest == QLatin1String("1"))) {
            steps.push_back(lineStep(kind == QLatin1Char('D') ? Line::Dtr : Line::Rts,
                                     rest == QLatin1String("1")));
            continue;
        }
        if (kind == QLatin1Char('W')) {
            if (const std::optional<milliseconds> ms = ParseEntryMilliseconds(rest)) {
                steps.push_back(waitStep(*ms));
                continue;
            }
            bool isNumber = false;
            const double value = rest.toDouble(&isNumber);
            // Only a number with a dot gets the hint about seconds: W0.1 is answered with W100,
            // from 0.1 * 1000 + 0.5 cut to a whole number. W70000 or W-5 gets the general message
            // after it.
            if (isNumber && value >= 0 && rest.contains(QLatin1Char('.'))) {
                *why = QStringLiteral("step '%1' in '%2': W counts whole milliseconds here "
                                      "(esptool's W counts seconds: W%3 is W%4)")
                           .arg(step, text, rest)
                           .arg(qint64(value * 1000 + 0.5));
                return std::nullopt;
            }
            *why = QStringLiteral("step '%1' in '%2': W needs whole milliseconds, 0 to %3")
                       .arg(step, text)
                       .arg(kLongestEntryWait.count());
            return std::nullopt;
        }
        *why = QStringLiteral("unknown step '%1' in '%2': D0, D1, R0, R1 or Wms").arg(step, text);
        return std::nullopt;
    }
    return steps;
}

std::optional<QByteArray> DecodeEnterText(const QString &text, QString *why)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\')) {
            // Whole code points: a surrogate pair goes in one piece.
            if (c.isHighSurrogate() && i + 1 < text.size()) {
                // Half a surrogate pair has no UTF-8 form of its own, so both halves are converted
                // together and the second is then skipped.
                out += text.mid(i, 2).toUtf8();
                ++i;
            } else {
                out += QString(c).toUtf8();
            }
            continue;
        }
        // Steps onto the character after the backslash; running off the end means there was none.
        if (++i >= text.size()) {
            *why = QStringLiteral("'%1' ends with a lone '\\'").arg(text);
            return std::nullopt;
        }
        const QChar e = text.at(i);
        switch (e.unicode()) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        // Takes no further digits: \012 is a zero byte followed by the text "12", not an octal
        // escape.
        case '0':
            out += '\0';
            break;
        case '\\':
        case '"':
        case '\'':
            out += char(e.unicode());
            break;
        case 'x': {
            // A digit beyond the end of the text counts as a bad one, so \x4 at the end is refused
            // without reading past it.
            const int high = i + 1 < text.size() ? hexDigit(text.at(i + 1)) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text.at(i + 2)) : -1;
            if (high < 0 || low < 0) {
                *why = QStringLiteral("'%1': \\x needs two hex digits").arg(text);
                return std::nullopt;
            }
            // \x7F gives 7 * 16 + 15 = 127. The byte goes out as it is, with no UTF-8 encoding, so
            // values above 127 stay single bytes.
            out += char(high * 16 + low);
            i += 2;
            break;
        }
        default:
            *why = QStringLiteral("'%1': unknown escape '\\%2' (\\r, \\n, \\t, \\0, \\\\, \\xNN)")
                       .arg(text, e);
            return std::nullopt;
        }
    }
    return out;
}

std::optional<EntryPlan> MakeEntryPlan(const EntryOptions &o, QString *why)
{
    EntryPlan plan;
    plan.reset = o.reset.trimmed().isEmpty() ? QStringLiteral("none") : o.reset.trimmed();
    // A custom sequence keeps the case it was typed in; the parser accepts either.
    if (!plan.reset.startsWith(QLatin1String("custom:"), Qt::CaseInsensitive))
        plan.reset = plan.reset.toLower();
    plan.enter = o.enter;
    std::optional<std::vector<EntryStep>> steps =
        ParseResetSequence(plan.reset, o.pulse, o.wait, why);
    if (!steps)
        return std::nullopt;
    plan.steps = std::move(*steps);
    if (!o.enter.isEmpty()) {
        const std::optional<QByteArray> bytes = DecodeEnterText(o.enter, why);
        if (!bytes)
            return std::nullopt;
        if (!bytes->isEmpty()) {
            EntryStep send;
            send.kind = EntryStep::Kind::Send;
            send.bytes = *bytes;
            send.baud = o.enterSpeed;
            plan.steps.push_back(send);
            // The same wait is used after the reset and after the text. With "dtr", the defaults
            // and a text, the plan is D0, W100, D1, W200, send, W200.
            plan.steps.push_back(waitStep(o.wait));
        }
    }
    return plan;
}

EntryRunner::EntryRunner(SerialLink &link, EntryPlan plan, QObject *parent)
    : QObject(parent), m_link(link), m_plan(std::move(plan))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Some systems' timers (Windows', Wine's) fire a little early: a
        // pulse or a wait must last at least its length.
        const auto left = m_until - std::chrono::steady_clock::now();
        if (left > left.zero()) {
            // Rounded up to at least 1 ms, so a remainder of 0.3 ms does not restart the timer
            // with zero.
            m_timer.start(std::max(milliseconds(1), std::chrono::ceil<milliseconds>(left)));
            return;
        }
        next();
    });
}

// Does nothing while a run is under way; after the end it may be called again and begins afresh.
// Steps run inside this call until one has to wait, so a plan without waits or texts emits
// finished() before start() returns: connect to the signals first.
void EntryRunner::start()
{
    if (m_running)
        return;
    m_result = {};
    m_index = 0;
    m_running = true;
    m_lineSettings = m_link.lineSettings();
    m_clock.start();
    next();
}

void EntryRunner::stop()
{
    if (!m_running)
        return;
    m_timer.stop();
    // Without this, a drain still under way could later call back into next() for a run that has
    // ended.
    disconnect(m_drained);
    if (m_link.isOpen() && m_link.lineSettings().baud != m_lineSettings.baud)
        m_link.setLineSettings(m_lineSettings);
    end(false, QCoreApplication::translate("EntryRunner", "stopped"));
}

void EntryRunner::next()
{
    // Set once the text has drained, and acted on only here, after any remaining wire time has
    // passed, so the speed does not change under characters still leaving.
    if (m_restoreSpeed) {
        m_restoreSpeed = false;
        if (m_link.isOpen() && m_link.lineSettings().baud != m_lineSettings.baud)
            m_link.setLineSettings(m_lineSettings);
    }
    while (m_running && m_index < m_plan.steps.size()) {
        // The index moves on before the step acts, so the next call from the timer or the drain
        // continues with the following step.
        const EntryStep &step = m_plan.steps[m_index++];
        const Done done{step.text(), std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::nanoseconds(m_clock.nsecsElapsed()))};
        // Checked before the step is recorded: one that never began is not listed, whereas a line
        // that could not be set is listed as the last step.
        if (!m_link.isOpen()) {
            end(false, QCoreApplication::translate("EntryRunner", "the port went away"));
            return;
        }
        m_result.steps.push_back(done);
        emit stepDone(done);
        switch (step.kind) {
        case EntryStep::Kind::SetLine:
            if (!m_link.setModemLine(step.line, step.on)) {
                end(false, QCoreApplication::translate("EntryRunner", "cannot set %1 %2")
                               .arg(ModemLineName(step.line),
                                    step.on ? QStringLiteral("on") : QStringLiteral("off")));
                return;
            }
            break;
        case EntryStep::Kind::Wait:
            // A wait of zero goes straight on to the next step without a turn of the event loop.
            if (step.wait.count() > 0) {
                m_until = std::chrono::steady_clock::now() + step.wait;
                m_timer.start(step.wait);
                return;
            }
            break;
        case EntryStep::Kind::Send: {
            if (step.baud > 0 && step.baud != m_lineSettings.baud) {
                LineSettings s = m_lineSettings;
                s.baud = step.baud;
                m_link.setLineSettings(s);
            }
            if (!m_link.write(step.bytes)) {
                end(false, QCoreApplication::translate("EntryRunner", "the port refused the text"));
                return;
            }
            // The text leaves at its speed before the line goes back to the
            // run's, and before the wait for the bootloader starts. A driver
            // that reports its queue empty early (a pty's is always empty)
            // still has the wire time to wait out.
            const auto wire = m_link.characterTime() * step.bytes.size();
            const auto onWire = std::chrono::steady_clock::now() + wire;
            // Connected before drain() is called, so a signal raised within that call is not
            // missed. The signal's bool is ignored: the plan goes on either way.
            m_drained = connect(&m_link, &SerialLink::drained, this, [this, onWire](bool) {
                disconnect(m_drained);
                m_restoreSpeed = true;
                const auto left = onWire - std::chrono::steady_clock::now();
                if (left > left.zero()) {
                    m_until = onWire;
                    m_timer.start(std::chrono::ceil<milliseconds>(left));
                    return;
                }
                next();
            });
            // If a character takes 1.04 ms, 5 bytes need 5.2 ms, rounded up to 6, and the drain
            // may take 256 ms.
            m_link.drain(std::chrono::ceil<milliseconds>(wire) + kDrainMargin);
            return;
        }
        }
    }
    // A run that was stopped or failed has already reported its end; the check keeps finished()
    // from being emitted twice.
    if (m_running)
        end(true);
}

void EntryRunner::end(bool ok, const QString &why)
{
    // Cleared before the signal goes out, so a slot already sees running() as false and the
    // complete result.
    m_running = false;
    m_result.ok = ok;
    m_result.why = why;
    emit finished(m_result);
}
