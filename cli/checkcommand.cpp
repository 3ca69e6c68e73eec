// hexvane check FILE: the file as Intel HEX records, every problem by line.

#include "cli/checkreport.h"
#include "cli/commands.h"
#include "cli/output.h"

#include "engine/hexcheck.h"

#include <QJsonArray>

namespace {
QString hex32(quint32 value)
{
    return QStringLiteral("0x") +
           QString::number(value, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}
} // namespace

namespace cli {

QJsonObject CheckJson(const QString &file, const HexCheckResult &result)
{
    QJsonArray ranges;
    for (const HexRange &r : result.ranges)
        ranges.append(QJsonObject{{QStringLiteral("first"), qint64(r.first)},
                                  {QStringLiteral("last"), qint64(r.last)}});
    QJsonArray problems;
    for (const HexProblem &p : result.problems)
        problems.append(QJsonObject{{QStringLiteral("line"), p.line},
                                    {QStringLiteral("problem"), DescribeProblem(p)}});
    return QJsonObject{
        {QStringLiteral("event"), QStringLiteral("check")},
        {QStringLiteral("file"), file},
        {QStringLiteral("lines"), result.lines},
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
    const qint64 unlisted = result.problemCount - result.problems.size();
    if (unlisted > 0)
        print(QStringLiteral("... and %1 more").arg(unlisted));
}

QString ProblemCount(const HexCheckResult &result)
{
    return QStringLiteral("%1 %2")
        .arg(result.problemCount)
        .arg(result.problemCount == 1 ? QStringLiteral("problem") : QStringLiteral("problems"));
}

int Check(const QStringList &args)
{
    bool json = false;
    QString file;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--json"))
            json = true;
        else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1)
            return UsageError(QStringLiteral("unknown option '%1'").arg(arg));
        else if (file.isEmpty())
            file = arg;
        else
            return UsageError(QStringLiteral("check takes one file"));
    }
    if (file.isEmpty())
        return UsageError(QStringLiteral("no file to check"));

    HexCheckResult result;
    QString why;
    if (!CheckHexFile(file, &result, &why)) {
        out::Error(file, why);
        return out::kFileError;
    }
    if (json) {
        out::Json(CheckJson(file, result));
        return result.ok() ? out::kComplete : out::kFileProblems;
    }

    out::Stdout(QStringLiteral("%1: %2 lines, %3 records, %4 data bytes, %5")
                    .arg(file)
                    .arg(result.lines)
                    .arg(result.records)
                    .arg(result.dataBytes)
                    .arg(result.endRecord ? QStringLiteral("end record")
                                          : QStringLiteral("no end record")));
    for (const HexRange &r : result.ranges)
        out::Stdout(QStringLiteral("  %1-%2 (%3 bytes)")
                        .arg(hex32(r.first), hex32(r.last))
                        .arg(qint64(r.last) - r.first + 1));
    if (result.blankLines > 0)
        out::Stdout(
            QStringLiteral("note: %1 blank %2 (allowed), the first at line %3")
                .arg(result.blankLines)
                .arg(result.blankLines == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
                .arg(result.firstBlankLine));
    if (result.ok()) {
        out::Stdout(QStringLiteral("%1: no problems").arg(file));
        return out::kComplete;
    }
    PrintProblems(result, out::Stdout);
    out::Stdout(file + QStringLiteral(": ") + ProblemCount(result));
    return out::kFileProblems;
}

} // namespace cli
