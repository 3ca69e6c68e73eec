// hexvane ledger: the station's rows, from the local SQLite ledger or the
// shared PostgreSQL server, and the counts per outcome; hexvane ledger
// verify: whether each station's chain of rows is whole. Both only read.

#include "cli/commands.h"
#include "cli/output.h"
#include "engine/helptext.h"

#include "ledger/ledger.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QMap>

namespace {

// "2024-05-01" (that day's start, UTC) or a whole ISO 8601 time.
QDateTime parseSince(const QString &text)
{
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (day.isValid())
        return QDateTime(day, QTime(0, 0), Qt::UTC);
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        return {};
    // A time without a zone is taken as UTC, as the ledger keeps them.
    if (t.timeSpec() == Qt::LocalTime && !text.contains(QLatin1Char('+')) &&
        !text.endsWith(QLatin1Char('Z')))
        t.setTimeSpec(Qt::UTC);
    return t.toUTC();
}

// An absent value becomes JSON null, so the key stays in the object and a reader can tell "not
// recorded" from a real 0.
QJsonValue orNull(const std::optional<qint64> &v)
{
    return v ? QJsonValue(*v) : QJsonValue();
}

} // namespace

namespace cli {

// The raw text ends at the first closing parenthesis followed by a double quote, so the help
// itself must not contain that pair. It is closed and reopened around HEXVANE_HELP_LEDGER_DEFAULT,
// which has to be a string literal for the pieces to join into one. The exit codes listed must be
// kept in step with what Verify and Ledger return.
const char kLedgerHelp[] = R"(Usage: hexvane ledger [--json] [--since DATE] [--serial SERIAL]
                      [--station NAME] [--ledger PATH|URL]
       hexvane ledger verify [--ledger PATH|URL]

Lists the attempts the station recorded, oldest first (by their start), then
the counts per outcome and of pass (completed) and fail (every other
outcome). Attempts a running station has begun and not yet ended are listed
as in-flight. Reading writes nothing: a read-only ledger, or another user's,
can be read.

verify checks every station's chain: each row carries a SHA-256 over its own
fields and over the hash of the station's row before it, so a row changed,
removed or put in afterwards breaks the chain. It names the first row that
breaks each chain. Rows removed at the end of a SQLite file, which no chain
shows, it tells from the file's numbering of its rows. Rows an earlier
version wrote, before a station's first chained row, are counted as
unchained.

Options:
      --json          one JSON object per row, then one "counts" object
      --since DATE    attempts started on or after DATE (2024-05-01, UTC, or
                      a whole ISO 8601 time)
      --serial SERIAL the board with this USB serial number only
      --station NAME  this station's attempts only
      --ledger WHERE  the SQLite file or postgresql:// server to read
                      (default )" HEXVANE_HELP_LEDGER_DEFAULT R"()
  -h, --help          show this help

Example:
  hexvane ledger --since 2024-05-01 --serial A9F3K2LQ

Exit codes:
  0    the rows are listed (also when there are none); verify: every chain
       is whole
  2    usage error (unknown option, a date that is not one)
  5    verify: a chain is broken
  7    the ledger cannot be read (also: no file at the --ledger given)
)";

namespace {

// The --ledger given, or the station's own when none was; on a bad one the
// usage error's exit code is left in *usage.
std::optional<LedgerLocation> ResolveLedger(const QString &location, int *usage)
{
    // An empty location stands for "no --ledger given" and picks the default path, which goes
    // through the same parser as a typed one.
    QString why;
    std::optional<LedgerLocation> where =
        ParseLedgerLocation(location.isEmpty() ? DefaultLedgerPath() : location, &why);
    // *usage is written only on this path. Callers must therefore test the returned optional, not
    // the number, to learn whether it worked.
    if (!where)
        *usage = UsageError(QStringLiteral("--ledger: ") + why);
    return where;
}

// Loads the whole ledger unfiltered, has VerifyChains judge it, prints one line per chain and
// turns the result into the exit code. Failing to read the ledger returns kLedgerError, which is
// kept apart from a chain that was read and found broken.
int Verify(const QStringList &args)
{
    QString location;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg.startsWith(QLatin1String("--ledger="))) {
            location = arg.mid(int(qstrlen("--ledger=")));
        } else if (arg == QLatin1String("--ledger") && i + 1 < args.size()) {
            location = args[++i];
        } else if (arg == QLatin1String("--ledger")) {
            return UsageError(QStringLiteral("--ledger needs a file or a postgresql:// URL"));
        } else {
            return UsageError(QStringLiteral("unknown option '%1'").arg(arg));
        }
    }
    int usage = 0;
    const std::optional<LedgerLocation> where = ResolveLedger(location, &usage);
    if (!where)
        return usage;
    QString why;
    QList<LedgerRow> rows;
    // Filled only for a SQLite file, from the file's numbering of its rows. For a server it stays
    // empty and has no effect on the result below.
    QString removed;
    if (where->kind == LedgerLocation::Kind::Postgres) {
        // The query is empty on purpose: each row's hash covers the hash of the station's row
        // before it, so leaving out rows by date or serial would make a whole chain look broken.
        if (!ReadRemoteLedger(*where, {}, &rows, &why, true)) {
            out::Error(QStringLiteral("ledger"), why);
            return out::kLedgerError;
        }
    } else {
        const std::unique_ptr<::Ledger> ledger = ::Ledger::OpenToRead(where->path, &why);
        if (ledger)
            rows = ledger->rowsAsWritten(&why);
        // Asked only once the rows were read without error, so that an earlier message in why is
        // not overwritten.
        if (ledger && why.isEmpty())
            removed = ledger->latestRowsRemoved(&why);
        // An opened ledger can still fail while reading, and the only sign of that is text in why.
        // Both conditions are needed, or a partial read would be judged as if it were the full
        // ledger.
        if (!ledger || !why.isEmpty()) {
            out::Error(QStringLiteral("ledger ") + where->path, why);
            return out::kLedgerError;
        }
    }
    const ChainReport report = VerifyChains(rows);
    for (const ChainReport::Chain &c : report.chains) {
        const QString unchained = c.unchained > 0
                                      ? QStringLiteral(" (and %1 earlier without a chain)")
                                            .arg(out::Counted(c.unchained, "row", "rows"))
                                      : QString();
        // An empty brokenUid marks a whole chain. The meaning of c.rows depends on it: the length
        // of the chain when whole, but the number of good rows before the break when broken.
        if (c.brokenUid.isEmpty())
            out::Stdout(QStringLiteral("station %1: %2, chain whole%3")
                            .arg(c.station, out::Counted(c.rows, "row", "rows"), unchained));
        else
            out::Stdout(
                QStringLiteral("station %1: chain broken at row %2 (after %3 whole): %4")
                    .arg(c.station, c.brokenUid, out::Counted(c.rows, "row", "rows"), c.why));
    }
    // Without the second test, a file whose rows were all removed would be reported as merely
    // having no rows, just before the line that says they were removed.
    if (report.chains.isEmpty() && removed.isEmpty())
        out::Stdout(QStringLiteral("no rows"));
    if (!removed.isEmpty())
        out::Stdout(QStringLiteral("ledger %1: %2").arg(where->path, removed));
    // Both parts count: a chain cut off at its end still links up from row to row, so
    // report.intact() alone would pass it.
    return report.intact() && removed.isEmpty() ? int(out::kComplete) : int(out::kFileProblems);
}

} // namespace

int Ledger(const QStringList &args)
{
    // Recognised only as the first argument. Anywhere later, as in "--json verify", the word falls
    // through to the unknown option error.
    if (!args.isEmpty() && args.first() == QLatin1String("verify"))
        return Verify(args.mid(1));
    bool json = false;
    LedgerQuery query;
    QString location;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        QString v;
        // Takes the option's value in either form. "--serial=A9" sets v to A9 and leaves i alone;
        // "--serial" followed by "A9" also moves i on, so the loop does not read A9 as an option.
        // arg still refers to the option itself after that move. Returns false when the option
        // comes last with nothing after it.
        const auto value = [&](const char *name) {
            const QString eq = QLatin1String(name) + QLatin1Char('=');
            if (arg.startsWith(eq)) {
                v = arg.mid(eq.size());
                return true;
            }
            if (arg == QLatin1String(name) && i + 1 < args.size()) {
                v = args[++i];
                return true;
            }
            return false;
        };
        // Tests the name without needing a value, so a bare "--since" at the end gets its own
        // message instead of "unknown option". The '=' keeps a longer word such as "--stationary"
        // from matching "--station".
        const auto named = [&](const char *name) {
            return arg == QLatin1String(name) ||
                   arg.startsWith(QLatin1String(name) + QLatin1Char('='));
        };
        if (arg == QLatin1String("--json")) {
            json = true;
        } else if (named("--since")) {
            if (!value("--since"))
                return UsageError(QStringLiteral("--since needs a date"));
            query.since = parseSince(v);
            // An invalid time is how parseSince reports text it cannot read. An empty "--since="
            // also ends here, since value() accepts it.
            if (!query.since.isValid())
                return UsageError(
                    QStringLiteral("'%1' is not a date: 2024-05-01 or 2024-05-01T08:00:00Z")
                        .arg(v));
        } else if (named("--serial")) {
            if (!value("--serial") || v.isEmpty())
                return UsageError(QStringLiteral("--serial needs a serial number"));
            query.serial = v;
        } else if (named("--station")) {
            if (!value("--station") || v.isEmpty())
                return UsageError(QStringLiteral("--station needs a name"));
            query.station = v;
        } else if (named("--ledger")) {
            // An empty value must be refused here, because further down an empty location means
            // that the option was not given.
            if (!value("--ledger") || v.isEmpty())
                return UsageError(QStringLiteral("--ledger needs a file or a postgresql:// URL"));
            location = v;
        } else {
            return UsageError(QStringLiteral("unknown option '%1'").arg(arg));
        }
    }
    int usage = 0;
    const std::optional<LedgerLocation> where = ResolveLedger(location, &usage);
    if (!where)
        return usage;
    QString why;

    QList<LedgerRow> rows;
    if (where->kind == LedgerLocation::Kind::Postgres) {
        if (!ReadRemoteLedger(*where, query, &rows, &why)) {
            out::Error(QStringLiteral("ledger"), why);
            return out::kLedgerError;
        }
    } else {
        // A file named that is not there is a mistake; the default ledger
        // not yet there is a station that has not run.
        const bool missing = !QFileInfo::exists(where->path);
        if (missing && !location.isEmpty()) {
            out::Error(QStringLiteral("ledger ") + where->path, QStringLiteral("no such file"));
            return out::kLedgerError;
        }
        // The leading :: is needed: inside this namespace plain Ledger names the function, not the
        // class. A missing default file is not opened at all, which leaves the pointer null and
        // why empty.
        const std::unique_ptr<::Ledger> ledger =
            missing ? nullptr : ::Ledger::OpenToRead(where->path, &why);
        if (!ledger && !missing) {
            out::Error(QStringLiteral("ledger ") + where->path, why);
            return out::kLedgerError;
        }
        // No station has written one yet: no rows.
        if (ledger)
            rows = ledger->rows(query, true, &why);
        else if (!json)
            out::Stderr(QStringLiteral("hexvane: ledger %1: no station has written it yet")
                            .arg(where->path));
        // Catches a failure in rows(), which is reported through why alone. With a missing default
        // ledger why is still empty, so the run goes on and prints counts of zero.
        if (!why.isEmpty()) {
            out::Error(QStringLiteral("ledger ") + where->path, why);
            return out::kLedgerError;
        }
    }

    // QMap keeps its keys sorted, so the outcomes come out in the same order on each run, whatever
    // the order of the rows.
    QMap<QString, qint64> byOutcome;
    qint64 pass = 0, fail = 0;
    for (const LedgerRow &r : std::as_const(rows)) {
        byOutcome[r.outcome] += 1;
        // In-flight rows count as neither pass nor fail, so the two need not add up to the number
        // of rows. With 3 completed, 1 in flight and 1 of another outcome: 5 rows, 3 pass, 1 fail.
        if (r.outcome == QLatin1String(kCompletedOutcome))
            ++pass;
        else if (r.outcome != QLatin1String("in-flight"))
            ++fail;
        if (json) {
            out::Json(
                {{QStringLiteral("event"), QStringLiteral("row")},
                 {QStringLiteral("uid"), r.uid},
                 {QStringLiteral("station"), r.station},
                 {QStringLiteral("slot"), r.slot},
                 {QStringLiteral("port"), r.port},
                 {QStringLiteral("device"), r.device},
                 {QStringLiteral("usb_serial"), r.usbSerial},
                 {QStringLiteral("file"), r.file},
                 {QStringLiteral("file_sha256"), r.fileSha256},
                 {QStringLiteral("file_size"), r.fileSize},
                 {QStringLiteral("started_utc"), LedgerTime(r.startedUtc)},
                 {QStringLiteral("ended_utc"),
                  r.endedUtc.isValid() ? QJsonValue(LedgerTime(r.endedUtc)) : QJsonValue()},
                 {QStringLiteral("duration_ms"), orNull(r.durationMs)},
                 {QStringLiteral("outcome"), r.outcome},
                 {QStringLiteral("exit_code"), r.exitCode ? QJsonValue(*r.exitCode) : QJsonValue()},
                 {QStringLiteral("line"), orNull(r.line)},
                 {QStringLiteral("receipt_sha256"), r.receiptSha256},
                 {QStringLiteral("chain_prev"), r.chainPrev},
                 {QStringLiteral("chain_hash"), r.chainHash}});
            // Keeps the text line below out of the JSON output.
            continue;
        }
        // All nine strings go into one arg() call, which fills the places in a single pass, so a
        // '%1' inside a station name is not replaced in turn. Absent values print as "-", a
        // duration of 61234 ms as "61.2 s", and the file's hash is shortened to 12 characters.
        out::Stdout(QStringLiteral("%1  %2  %3  %4  %5  exit %6  line %7  %8  %9")
                        .arg(LedgerTime(r.startedUtc), r.station, r.slot,
                             r.usbSerial.isEmpty() ? QStringLiteral("-") : r.usbSerial, r.outcome,
                             r.exitCode ? QString::number(*r.exitCode) : QStringLiteral("-"),
                             r.line ? QString::number(*r.line) : QStringLiteral("-"),
                             r.durationMs ? QStringLiteral("%1 s").arg(
                                                double(*r.durationMs) / 1000.0, 0, 'f', 1)
                                          : QStringLiteral("-"),
                             r.fileSha256.left(12)));
    }
    if (json) {
        QJsonObject outcomes;
        for (auto it = byOutcome.cbegin(); it != byOutcome.cend(); ++it)
            outcomes.insert(it.key(), it.value());
        // Written after the rows and also when there are none, so a reader that has seen it knows
        // the listing finished.
        out::Json({{QStringLiteral("event"), QStringLiteral("counts")},
                   {QStringLiteral("rows"), qint64(rows.size())},
                   {QStringLiteral("pass"), pass},
                   {QStringLiteral("fail"), fail},
                   {QStringLiteral("outcomes"), outcomes}});
        // Success here means the rows were listed; failed attempts among them do not change the
        // exit code.
        return out::kComplete;
    }
    QStringList parts;
    for (auto it = byOutcome.cbegin(); it != byOutcome.cend(); ++it)
        parts << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    // The list of outcomes goes in last, so nothing in those names can be taken for a place still
    // to be filled. With no rows the brackets are dropped: "0 attempts: 0 pass, 0 fail".
    out::Stdout(QStringLiteral("%1 %2: %3 pass, %4 fail%5")
                    .arg(rows.size())
                    .arg(rows.size() == 1 ? QStringLiteral("attempt") : QStringLiteral("attempts"))
                    .arg(pass)
                    .arg(fail)
                    .arg(parts.isEmpty() ? QString()
                                         : QStringLiteral(" (") + parts.join(QStringLiteral(", ")) +
                                               QLatin1Char(')')));
    return out::kComplete;
}

} // namespace cli
