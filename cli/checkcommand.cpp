// hexvane check FILE: the file as Intel HEX records, every problem by line.

#include "cli/checkreport.h"
#include "cli/commands.h"
#include "cli/output.h"

#include "engine/hexcheck.h"

#include <QJsonArray>

namespace {
// Turns one HexCheckResult into a report and an exit code. Check reads the arguments, has
// CheckHexFile fill the result, then either emits a single JSON event built by CheckJson or prints
// text lines. The helpers read a finished result and keep no state, so both forms describe the
// same check. The exit code separates a file that could not be checked from one that was checked
// and has problems.
QString hex32(quint32 value)
{
    // The prefix is added after toUpper, so its x stays lower case: 255 gives 0x000000FF.
    return QStringLiteral("0x") +
           QString::number(value, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

// A problem's kind for scripts: a name that stays when the words change.
QString kindName(HexProblem::Kind kind)
{
    // With no default case, a compiler can warn when a new kind is not named here. A value outside
    // the cases falls through to the empty string below.
    switch (kind) {
    case HexProblem::NotARecord:
        return QStringLiteral("not-a-record");
    case HexProblem::LengthMismatch:
        return QStringLiteral("length-mismatch");
    case HexProblem::BadChecksum:
        return QStringLiteral("bad-checksum");
    case HexProblem::UnknownType:
        return QStringLiteral("unknown-type");
    case HexProblem::AfterEndRecord:
        return QStringLiteral("after-end-record");
    case HexProblem::NoEndRecord:
        return QStringLiteral("no-end-record");
    case HexProblem::Overlap:
        return QStringLiteral("overlap");
    case HexProblem::BlankLine:
        return QStringLiteral("blank-line");
    }
    return QString();
}
} // namespace

using out::Counted;

namespace cli {

QJsonObject CheckJson(const QString &file, const HexCheckResult &result)
{
    // Addresses are widened to qint64 so that those from 0x80000000 up stay positive numbers in
    // the JSON.
    QJsonArray ranges;
    for (const HexRange &r : result.ranges)
        ranges.append(QJsonObject{{QStringLiteral("first"), qint64(r.first)},
                                  {QStringLiteral("last"), qint64(r.last)}});
    // This array holds the listed problems, which can be fewer than problem_count; a script that
    // needs the total should read the count.
    QJsonArray problems;
    for (const HexProblem &p : result.problems)
        problems.append(QJsonObject{{QStringLiteral("line"), p.line},
                                    {QStringLiteral("kind"), kindName(p.kind)},
                                    {QStringLiteral("problem"), DescribeProblem(p)}});
    return QJsonObject{
        {QStringLiteral("event"), QStringLiteral("check")},
        {QStringLiteral("file"), file},
        {QStringLiteral("lines"), result.lines},
        {QStringLiteral("lines_to_send"), result.linesToSend},
        {QStringLiteral("records"), result.records},
        {QStringLiteral("data_bytes"), result.dataBytes},
        {QStringLiteral("ranges"), ranges},
        {QStringLiteral("end_record"), result.endRecord},
        {QStringLiteral("blank_lines"), result.blankLines},
        {QStringLiteral("problem_count"), result.problemCount},
        {QStringLiteral("problems"), problems},
    };
}

void PrintProblems(const HexCheckResult &result, void (*print)(const QString &))
{
    for (const HexProblem &p : result.problems)
        print(DescribeProblem(p));
    // The checker may count more problems than it lists. With 120 counted and 100 listed, the
    // closing line says "... and 20 more".
    const qint64 unlisted = result.problemCount - result.problems.size();
    if (unlisted > 0)
        print(QStringLiteral("... and %1 more").arg(unlisted));
}

// Uses the full count, not the length of the list. One gives "1 problem"; zero and the rest take
// the plural.
QString ProblemCount(const HexCheckResult &result)
{
    return QStringLiteral("%1 %2")
        .arg(result.problemCount)
        .arg(result.problemCount == 1 ? QStringLiteral("problem") : QStringLiteral("problems"));
}

// The command's own name must not be in args, since the first argument that is not an option
// becomes the file.
int Check(const QStringList &args)
{
    bool json = false;
    QString file;
    bool optionsEnd = false;
    for (const QString &arg : args) {
        // After the first "--" everything is a file name, so "-- --json" checks a file called
        // --json. A lone "-" is also taken as a name, because the option test needs more than one
        // character.
        if (!optionsEnd && arg == QLatin1String("--"))
            optionsEnd = true;
        else if (!optionsEnd && arg == QLatin1String("--json"))
            json = true;
        else if (!optionsEnd && arg.startsWith(QLatin1Char('-')) && arg.size() > 1)
            return UsageError(QStringLiteral("unknown option '%1'").arg(arg));
        else if (file.isEmpty())
            file = arg;
        else
            return UsageError(QStringLiteral("check takes one file"));
    }
    // Also reached when the one name given is an empty string.
    if (file.isEmpty())
        return UsageError(QStringLiteral("no file to check"));

    HexCheckResult result;
    QString why;
    // A false return means there is no result to report, so this exits before either form prints,
    // with the reason going through out::Error.
    if (!CheckHexFile(file, &result, &why)) {
        out::Error(file, why);
        return out::kFileError;
    }
    // The JSON form returns here, so no text lines mix with the event on its way to a script.
    if (json) {
        out::Event(CheckJson(file, result));
        return result.ok() ? out::kComplete : out::kFileProblems;
    }

    out::Stdout(QStringLiteral("%1: %2 (%3 to send), %4, %5, %6")
                    .arg(file, Counted(result.lines, "line", "lines"))
                    .arg(result.linesToSend)
                    .arg(Counted(result.records, "record", "records"),
                         Counted(result.dataBytes, "data byte", "data bytes"),
                         DescribeEndRecord(result)));
    // Both ends belong to the range, hence the + 1. The sum is done in 64 bits because 0 to
    // 0xFFFFFFFF is 4294967296 bytes, which would wrap to 0 in 32.
    for (const HexRange &r : result.ranges)
        out::Stdout(QStringLiteral("  %1-%2 (%3)")
                        .arg(hex32(r.first), hex32(r.last),
                             Counted(qint64(r.last) - r.first + 1, "byte", "bytes")));
    // Those before the end record are problems, listed below.
    const qint64 unsent = result.lines - result.linesToSend;
    // With 12 lines and 10 to send, the note reports 2 blank lines. It does not affect the exit
    // code, which rests on result.ok().
    if (unsent > 0)
        out::Stdout(QStringLiteral("note: %1 after the end record, which the run does not send")
                        .arg(unsent == 1 ? QStringLiteral("1 blank line")
                                         : QStringLiteral("%1 blank lines").arg(unsent)));
    if (result.ok()) {
        out::Stdout(QStringLiteral("%1: no problems").arg(file));
        return out::kComplete;
    }
    PrintProblems(result, out::Stdout);
    out::Stdout(file + QStringLiteral(": ") + ProblemCount(result));
    return out::kFileProblems;
}

} // namespace cli
