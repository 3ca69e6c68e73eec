/*
 * Records flash attempts in an append-only SQLite file and holds the PostgreSQL connection, schema
 * and reading for a server that gathers them. An attempt passes through begin, progress and
 * finish: it waits in hexvane_in_flight until finish moves it to hexvane_attempts, and a shared
 * ledger also notes its uid in hexvane_outbox. append links a row to its station's latest one by
 * hash, and VerifyChains walks those links. Opening for writing locks the file, makes the schema
 * and turns attempts left in flight into interrupted rows before the ledger is handed out.
 */
#include "ledger/ledger.h"

#include "ledger/ledgersql.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <atomic>
#include <mutex>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace ledgersql {

// The order is a contract: BindRow binds in it, RowFrom reads by offsets 0 to 17 and
// InsertStatement makes one mark for each name. selectColumns replaces the text "chain_prev,
// chain_hash" literally, so these two must stay side by side and spelled this way.
const char kColumns[] = "uid, station, slot, port, device, usb_serial, file, file_sha256, "
                        "file_size, started_utc, ended_utc, duration_ms, outcome, exit_code, "
                        "line_reached, receipt_sha256, chain_prev, chain_hash";

namespace {
// Must equal the number of names in kColumns, or the INSERT has more columns than values, or
// fewer, and the database refuses it.
constexpr int kColumnCount = 18;

// An empty optional becomes a null of the right type and is bound as NULL, so an exit code of 0
// and no exit code stay apart.
template <typename T> QVariant optional(const std::optional<T> &value)
{
    return value ? QVariant::fromValue(*value) : QVariant(QMetaType::fromType<T>());
}

// Qt SQL binds a null QString as NULL: text that is only empty stays text.
QVariant text(const QString &value)
{
    return value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value);
}
} // namespace

// Binds by position, in the order of kColumns, to a query already prepared with InsertStatement.
// The end time, duration, exit code and line may be NULL; the text columns are NOT NULL, so their
// values go through text(). A field added here needs its place in kColumns, RowFrom and both
// schemas, and in LedgerRowHash if the chain is to cover it.
void BindRow(QSqlQuery &q, const LedgerRow &r)
{
    q.addBindValue(text(r.uid));
    q.addBindValue(text(r.station));
    q.addBindValue(text(r.slot));
    q.addBindValue(text(r.port));
    q.addBindValue(text(r.device));
    q.addBindValue(text(r.usbSerial));
    q.addBindValue(text(r.file));
    q.addBindValue(text(r.fileSha256));
    q.addBindValue(r.fileSize);
    q.addBindValue(LedgerTime(r.startedUtc));
    q.addBindValue(r.endedUtc.isValid() ? QVariant(LedgerTime(r.endedUtc))
                                        : QVariant(QMetaType::fromType<QString>()));
    q.addBindValue(optional(r.durationMs));
    q.addBindValue(text(r.outcome));
    q.addBindValue(optional(r.exitCode));
    q.addBindValue(optional(r.line));
    q.addBindValue(text(r.receiptSha256));
    q.addBindValue(text(r.chainPrev));
    q.addBindValue(text(r.chainHash));
}

// The reverse of BindRow. i is the column where uid stands, so a query may select columns of its
// own before these; the other 17 must follow in the order of kColumns.
LedgerRow RowFrom(const QSqlQuery &q, int i)
{
    const auto text = [&](int at) { return q.value(i + at).toString(); };
    // A NULL column gives an empty optional; toLongLong alone would turn it into 0.
    const auto number = [&](int at) -> std::optional<qint64> {
        const QVariant v = q.value(i + at);
        if (v.isNull())
            return std::nullopt;
        return v.toLongLong();
    };
    LedgerRow r;
    r.uid = text(0);
    r.station = text(1);
    r.slot = text(2);
    r.port = text(3);
    r.device = text(4);
    r.usbSerial = text(5);
    r.file = text(6);
    r.fileSha256 = text(7);
    r.fileSize = q.value(i + 8).toLongLong();
    r.startedUtc = FromLedgerTime(text(9));
    r.endedUtc = FromLedgerTime(text(10));
    r.durationMs = number(11);
    r.outcome = text(12);
    if (const std::optional<qint64> code = number(13))
        r.exitCode = int(*code);
    r.line = number(14);
    r.receiptSha256 = text(15);
    r.chainPrev = text(16);
    r.chainHash = text(17);
    return r;
}

// Values go in through marks, but SQL has no parameter for a table's name, so table becomes part
// of the statement's text. With skipKnown, a row whose uid the table already holds is passed over
// without an error and the stored row stays as it was.
QString InsertStatement(const QString &table, bool skipKnown)
{
    QStringList marks;
    for (int i = 0; i < kColumnCount; ++i)
        marks << QStringLiteral("?");
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)%4")
        .arg(table, QLatin1String(kColumns), marks.join(QLatin1Char(',')),
             skipKnown ? QStringLiteral(" ON CONFLICT (uid) DO NOTHING") : QString());
}

// Terms and their order must match BindQuery, as the marks are filled by position. With since and
// station set this gives " WHERE started_utc >= ? AND station = ?", and BindQuery adds the time,
// then the station. A query with no filter gives an empty string and so selects every row.
// Comparing times as text works because LedgerTime writes them in one fixed-width form.
QString WhereOf(const LedgerQuery &query)
{
    QStringList terms;
    if (query.since.isValid())
        terms << QStringLiteral("started_utc >= ?");
    if (!query.serial.isEmpty())
        terms << QStringLiteral("usb_serial = ?");
    if (!query.station.isEmpty())
        terms << QStringLiteral("station = ?");
    if (!query.fileSha256.isEmpty())
        terms << QStringLiteral("file_sha256 = ?");
    return terms.isEmpty() ? QString()
                           : QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND "));
}

// The conditions repeat those of WhereOf one for one; a term there without its value here would
// leave a mark unfilled and give later marks the wrong values.
void BindQuery(QSqlQuery &q, const LedgerQuery &query)
{
    if (query.since.isValid())
        q.addBindValue(LedgerTime(query.since));
    if (!query.serial.isEmpty())
        q.addBindValue(query.serial);
    if (!query.station.isEmpty())
        q.addBindValue(query.station);
    if (!query.fileSha256.isEmpty())
        q.addBindValue(query.fileSha256);
}

// A driver may report a failure without a text; the fallback keeps the reason shown to the
// operator from being blank.
QString ErrorOf(const QSqlQuery &query)
{
    const QSqlError e = query.lastError();
    return e.text().trimmed().isEmpty() ? QStringLiteral("unknown database error")
                                        : e.text().trimmed();
}

QString ErrorOf(const QSqlDatabase &db)
{
    const QSqlError e = db.lastError();
    return e.text().trimmed().isEmpty() ? QStringLiteral("unknown database error")
                                        : e.text().trimmed();
}

namespace {
// The handler that was in place before quietDriver, which passes on to it what it does not drop.
QtMessageHandler g_next = nullptr;

// Qt SQL's driver speaks of what it could not do to a connection the
// ledger has already found broken ("Unable to free statement"); the ledger
// says what matters in its own words, so the operator's terminal is spared.
void quietDriver(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Only warnings that begin with one of these three texts are dropped; an error of the same
    // wording still gets through.
    if (type == QtWarningMsg &&
        (text.startsWith(QLatin1String("Unable to free statement")) ||
         text.startsWith(QLatin1String("QPSQL")) ||
         text.startsWith(QLatin1String("QSqlDatabasePrivate::removeDatabase"))))
        return;
    if (g_next)
        g_next(type, context, text);
}
} // namespace

// On failure why is set and the database returned is not open, so callers test isOpen(). Once
// addDatabase has run, the connection stays registered under name even when it could not be
// opened: the caller must let its copies and queries go and then call removeDatabase, as
// ReadRemoteLedger does.
QSqlDatabase OpenPostgres(const LedgerLocation &server, const QString &name, QString *why)
{
    static std::once_flag quiet;
    // The message handler belongs to the whole process, so it is installed once, whichever thread
    // connects first. A second installation would put quietDriver itself into g_next, and it would
    // then call itself without end.
    std::call_once(quiet, [] { g_next = qInstallMessageHandler(quietDriver); });
    // Asked before addDatabase, so that a missing driver gives advice on how to install it and
    // registers no connection.
    if (const QString problem = PostgresDriverProblem(); !problem.isEmpty()) {
        *why = problem;
        return {};
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    // Parts the location leaves empty are not set, which leaves them to the defaults of libpq.
    if (!server.host.isEmpty())
        db.setHostName(server.host);
    if (server.port > 0)
        db.setPort(server.port);
    if (!server.user.isEmpty())
        db.setUserName(server.user);
    if (!server.password.isEmpty())
        db.setPassword(server.password);
    if (!server.database.isEmpty())
        db.setDatabaseName(server.database);
    // A server that does not answer must not hold the station up for long.
    QString options = QStringLiteral("connect_timeout=3");
    // The location's own options follow, joined with the ";" that Qt SQL expects: sslmode=require
    // gives "connect_timeout=3;sslmode=require".
    if (!server.options.isEmpty())
        options += QLatin1Char(';') + server.options;
    db.setConnectOptions(options);
    if (!db.open()) {
        *why = QStringLiteral("%1: %2").arg(server.shown(), ErrorOf(db));
        return db;
    }
    // A table another session keeps locked, or a statement the server
    // cannot finish, ends in an error the sender retries, not in a wait.
    QSqlQuery q(db);
    // These hold for this session alone and must be set on each new connection. If one cannot be
    // set, the connection is closed, so that the caller does not go on with a connection that has
    // no limits.
    for (const char *set : {"SET lock_timeout = '5s'", "SET statement_timeout = '15s'",
                            "SET client_min_messages = warning"}) {
        if (!q.exec(QLatin1String(set))) {
            *why = QStringLiteral("%1: %2").arg(server.shown(), ErrorOf(q));
            db.close();
            return db;
        }
    }
    return db;
}

// Brings the server's table to the form InsertStatement writes. The statements can be run again on
// a server already prepared, and they share one transaction, so a failure halfway leaves the
// schema as it was. A lost trigger goes to warning and does not make the call fail.
bool PreparePostgres(QSqlDatabase &db, QString *why, QString *warning)
{
    // A table without its trigger was made by hexvane and then changed:
    // said, not mended without a word.
    {
        // Looked up before the transaction below makes the trigger again, after which the loss
        // could no longer be seen. to_regclass gives NULL for a table that is not there, so a new
        // server brings no warning, and a failure of this query does not stop the preparation.
        QSqlQuery q(db);
        if (q.exec(QStringLiteral(
                "SELECT to_regclass('hexvane_attempts') IS NOT NULL, EXISTS (SELECT 1 FROM "
                "pg_trigger WHERE tgname = 'hexvane_attempts_append_only')")) &&
            q.next() && q.value(0).toBool() && !q.value(1).toBool())
            *warning = QStringLiteral("the server's table hexvane_attempts has lost its "
                                      "append-only trigger: its rows may have been changed "
                                      "(hexvane ledger verify checks them); the trigger is made "
                                      "again");
    }
    // The order matters: first the lock, then the table, its chain columns, the function, and last
    // the trigger that calls the function. The advisory lock is tied to the transaction and goes
    // with its commit or rollback; a second station waits on it and then finds the tables made.
    const QStringList statements = {
        // Several stations may start at once: one of them creates the tables.
        QStringLiteral("SELECT pg_advisory_xact_lock(7240118)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS hexvane_attempts ("
                       "id BIGSERIAL PRIMARY KEY, uid TEXT NOT NULL UNIQUE, "
                       "station TEXT NOT NULL, slot TEXT NOT NULL, port TEXT NOT NULL, "
                       "device TEXT NOT NULL, usb_serial TEXT NOT NULL, file TEXT NOT NULL, "
                       "file_sha256 TEXT NOT NULL, file_size BIGINT NOT NULL, "
                       "started_utc TEXT NOT NULL, ended_utc TEXT, duration_ms BIGINT, "
                       "outcome TEXT NOT NULL, exit_code INTEGER, line_reached BIGINT, "
                       "receipt_sha256 TEXT NOT NULL, "
                       "received_utc TIMESTAMPTZ NOT NULL DEFAULT now())"),
        // The chain, in a table an earlier version made.
        QStringLiteral("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM information_schema.columns "
                       "WHERE table_name = 'hexvane_attempts' AND column_name = 'chain_hash') "
                       "THEN ALTER TABLE hexvane_attempts ADD COLUMN chain_prev TEXT NOT NULL "
                       "DEFAULT '', ADD COLUMN chain_hash TEXT NOT NULL DEFAULT ''; END IF; "
                       "END $$"),
        QStringLiteral("CREATE OR REPLACE FUNCTION hexvane_append_only() RETURNS trigger "
                       "LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                       "'the hexvane ledger is append-only'; END $$"),
        QStringLiteral("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = "
                       "'hexvane_attempts_append_only') THEN CREATE TRIGGER "
                       "hexvane_attempts_append_only BEFORE UPDATE OR DELETE ON "
                       "hexvane_attempts FOR EACH ROW EXECUTE FUNCTION hexvane_append_only(); "
                       "END IF; END $$"),
    };
    if (!db.transaction()) {
        *why = ErrorOf(db);
        return false;
    }
    for (const QString &statement : statements) {
        QSqlQuery q(db);
        // PostgreSQL refuses further statements in a transaction once one has failed, so the first
        // error ends the loop and rolls everything back.
        if (!q.exec(statement)) {
            *why = ErrorOf(q);
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        *why = ErrorOf(db);
        return false;
    }
    return true;
}

} // namespace ledgersql

using namespace ledgersql;

namespace {

// Qt SQL registers connections by name for the whole process, and adding a name again replaces the
// connection that had it. The counter is shared by all kinds and atomic, so names differ across
// threads too: "hexvane-ledger-0", then "hexvane-read-1".
QString newConnectionName(const char *what)
{
    static std::atomic<int> next{0};
    return QStringLiteral("hexvane-%1-%2").arg(QLatin1String(what)).arg(next++);
}

// Run at every opening for writing, so each statement leaves alone what is already there; a table
// that lacks the chain columns gets them in open, not here. hexvane_in_flight has the columns of
// hexvane_attempts, so BindRow and RowFrom serve both, but it has no triggers, because progress
// updates its rows and finish deletes them.
const QStringList kSqliteSchema = {
    QStringLiteral("CREATE TABLE IF NOT EXISTS hexvane_attempts ("
                   "id INTEGER PRIMARY KEY AUTOINCREMENT, uid TEXT NOT NULL UNIQUE, "
                   "station TEXT NOT NULL, slot TEXT NOT NULL, port TEXT NOT NULL, "
                   "device TEXT NOT NULL, usb_serial TEXT NOT NULL, file TEXT NOT NULL, "
                   "file_sha256 TEXT NOT NULL, file_size INTEGER NOT NULL, "
                   "started_utc TEXT NOT NULL, ended_utc TEXT, duration_ms INTEGER, "
                   "outcome TEXT NOT NULL, exit_code INTEGER, line_reached INTEGER, "
                   "receipt_sha256 TEXT NOT NULL, chain_prev TEXT NOT NULL DEFAULT '', "
                   "chain_hash TEXT NOT NULL DEFAULT '')"),
    // A row once written stays as it is.
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS hexvane_attempts_no_update BEFORE UPDATE ON "
                   "hexvane_attempts BEGIN SELECT RAISE(ABORT, 'the ledger is append-only'); "
                   "END"),
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS hexvane_attempts_no_delete BEFORE DELETE ON "
                   "hexvane_attempts BEGIN SELECT RAISE(ABORT, 'the ledger is append-only'); "
                   "END"),
    // Attempts begun and not yet ended: what a kill leaves behind.
    QStringLiteral("CREATE TABLE IF NOT EXISTS hexvane_in_flight ("
                   "uid TEXT PRIMARY KEY, station TEXT NOT NULL, slot TEXT NOT NULL, "
                   "port TEXT NOT NULL, device TEXT NOT NULL, usb_serial TEXT NOT NULL, "
                   "file TEXT NOT NULL, file_sha256 TEXT NOT NULL, file_size INTEGER NOT NULL, "
                   "started_utc TEXT NOT NULL, ended_utc TEXT, duration_ms INTEGER, "
                   "outcome TEXT NOT NULL, exit_code INTEGER, line_reached INTEGER, "
                   "receipt_sha256 TEXT NOT NULL, chain_prev TEXT NOT NULL DEFAULT '', "
                   "chain_hash TEXT NOT NULL DEFAULT '')"),
    // A station's latest row, for the next one's link.
    QStringLiteral("CREATE INDEX IF NOT EXISTS hexvane_attempts_station ON "
                   "hexvane_attempts (station, id)"),
    // Rows the shared server has not yet confirmed.
    QStringLiteral("CREATE TABLE IF NOT EXISTS hexvane_outbox (uid TEXT PRIMARY KEY)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS hexvane_shifts ("
                   "id INTEGER PRIMARY KEY AUTOINCREMENT, station TEXT NOT NULL, "
                   "started_utc TEXT NOT NULL, file TEXT NOT NULL, file_sha256 TEXT NOT NULL)"),
};

// Runs statements in one transaction of db.
bool inTransaction(QSqlDatabase db, const std::function<bool(QString *)> &work, QString *why)
{
    // IMMEDIATE: the write lock first. A transaction that reads (the
    // station's latest row) and then writes while the server's sender has
    // written meanwhile would get "database is locked" at once, without
    // waiting its busy time-out.
    const auto run = [&db](const char *statement, QString *why) {
        QSqlQuery q(db);
        if (q.exec(QLatin1String(statement)))
            return true;
        *why = ErrorOf(q);
        return false;
    };
    if (!run("BEGIN IMMEDIATE", why))
        return false;
    // What ROLLBACK reports goes here, so that why keeps the error that caused it.
    QString ignored;
    // work runs with the write lock held and must not begin a transaction itself, since SQLite
    // does not nest them. It returns false, with why set, to undo everything it wrote.
    if (!work(why)) {
        run("ROLLBACK", &ignored);
        return false;
    }
    // A COMMIT that fails can leave the transaction open in SQLite; without the ROLLBACK the next
    // BEGIN on this connection would fail.
    if (!run("COMMIT", why)) {
        run("ROLLBACK", &ignored);
        return false;
    }
    return true;
}

bool exec(QSqlQuery &q, QString *why)
{
    if (q.exec())
        return true;
    *why = ErrorOf(q);
    return false;
}

// The columns a ledger's table has, from an earlier version or this one.
bool hasColumn(QSqlDatabase db, const QString &table, const QString &column)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table)))
        return false;
    while (q.next()) {
        // Column 1 of table_info is the column's name; column 0 is its position.
        if (q.value(1).toString() == column)
            return true;
    }
    return false;
}

bool tableExists(QSqlDatabase db, const QString &table)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    q.addBindValue(table);
    // A query that fails reads the same as a table that is not there.
    return q.exec() && q.next();
}

// kColumns, with empty chain fields for a table an earlier version wrote.
QString selectColumns(bool chained)
{
    if (chained)
        return QLatin1String(kColumns);
    // Two empty literals stand in for the missing columns, so a row still has 18 values and
    // RowFrom's offsets hold. The empty hash is what VerifyChains takes as the mark of an
    // unchained row.
    QString columns = QLatin1String(kColumns);
    columns.replace(QStringLiteral("chain_prev, chain_hash"), QStringLiteral("'', ''"));
    return columns;
}

// Feeds one field with its length in UTF-8 bytes, so that its end is plain: "ab" gives "2:ab;", an
// empty text "0:;" and a null "-;". Without the length, a text with a semicolon in it could feed
// the same bytes as two fields.
void hashField(QCryptographicHash &h, const QString &text, bool null = false)
{
    if (null) {
        h.addData("-;");
        return;
    }
    const QByteArray bytes = text.toUtf8();
    h.addData(QByteArray::number(bytes.size()) + ':');
    h.addData(bytes);
    h.addData(";");
}

#ifdef Q_OS_UNIX
QString errnoText()
{
    return QString::fromLocal8Bit(strerror(errno));
}

// The process that holds a flock on the file (from /proc/locks), or 0.
qint64 lockHolder(const struct stat &st)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    // The kernel writes the device's major and minor numbers in hex with at least two digits and
    // the inode in decimal: device 8:1 with inode 5678 gives "08:01:5678".
    const QByteArray id = QStringLiteral("%1:%2:%3")
                              .arg(major(st.st_dev), 2, 16, QLatin1Char('0'))
                              .arg(minor(st.st_dev), 2, 16, QLatin1Char('0'))
                              .arg(quint64(st.st_ino))
                              .toLatin1();
    for (const QByteArray &line : locks.readAll().split('\n')) {
        // simplified() folds the runs of spaces that line up the columns. The entry of a process
        // still waiting has "->" in field 1, so it does not match and the holder is found.
        const QList<QByteArray> f = line.simplified().split(' ');
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
        if (f.size() >= 6 && f[1] == "FLOCK" && f[3] == "WRITE" && f[5] == id)
            return f[4].toLongLong();
    }
    // No match is no error: takeFile then leaves the pid out of its message.
    return 0;
}
#endif

} // namespace

QString LedgerLocation::shown() const
{
    if (kind == Kind::Sqlite)
        return path;
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        text += user + QLatin1Char('@');
    if (!host.startsWith(QLatin1Char('/')))
        text += host;
    if (port > 0)
        text += QLatin1Char(':') + QString::number(port);
    text += QLatin1Char('/') + database;
    if (host.startsWith(QLatin1Char('/')))
        text += QStringLiteral("?host=") + host;
    return text;
}

std::optional<LedgerLocation> ParseLedgerLocation(const QString &text, QString *why)
{
    LedgerLocation where;
    static const QRegularExpression scheme(QStringLiteral("^postgres(ql)?://"),
                                           QRegularExpression::CaseInsensitiveOption);
    if (!scheme.match(text).hasMatch()) {
        where.path = QFileInfo(text).absoluteFilePath();
        return where;
    }
    // postgresql://[user[:password]@][host][:port][/database][?name=value&...],
    // as libpq reads it; host may be a socket folder, percent-encoded or as
    // ?host=/run/postgresql.
    static const QRegularExpression url(
        QStringLiteral("^postgres(?:ql)?://(?:([^:@/?]*)(?::([^@/?]*))?@)?([^:/?]*)(?::(\\d+))?"
                       "(?:/([^?]*))?(?:\\?(.*))?$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = url.match(text);
    if (!m.hasMatch()) {
        *why = QStringLiteral("not a postgresql:// URL: postgresql://USER@HOST:PORT/DATABASE");
        return std::nullopt;
    }
    // Decoding comes after the match, so an encoded separator, such as the %2F of a socket folder,
    // does not split the URL in the wrong place.
    const auto decoded = [](const QString &s) { return QUrl::fromPercentEncoding(s.toUtf8()); };
    where.kind = LedgerLocation::Kind::Postgres;
    where.user = decoded(m.captured(1));
    where.password = decoded(m.captured(2));
    where.host = decoded(m.captured(3));
    where.port = m.captured(4).toInt();
    where.database = decoded(m.captured(5));
    QStringList options;
    const QUrlQuery query(m.captured(6));
    // Runs after the URL's own parts are set, so a name given here overrides them: ?host= replaces
    // the host before the path, and the last of two equal names wins. Names not listed become
    // connect options; one with a ";" in it is left out, because that sign separates the options
    // and would cut it in two.
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == QLatin1String("host"))
            where.host = value;
        else if (key == QLatin1String("port"))
            where.port = value.toInt();
        else if (key == QLatin1String("user"))
            where.user = value;
        else if (key == QLatin1String("password"))
            where.password = value;
        else if (key == QLatin1String("dbname"))
            where.database = value;
        else if (!key.contains(QLatin1Char(';')) && !value.contains(QLatin1Char(';')))
            options << key + QLatin1Char('=') + value;
    }
    where.options = options.join(QLatin1Char(';'));
    // Checked after the query, since dbname may have given the name.
    if (where.database.isEmpty()) {
        *why = QStringLiteral("the URL names no database: postgresql://USER@HOST/DATABASE");
        return std::nullopt;
    }
    return where;
}

QString DefaultLedgerPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/hexvane/ledger.sqlite");
}

// One fixed-width form in UTC with milliseconds, so that comparing the texts, in SQL or in code,
// compares the times. LedgerRowHash hashes this same text: another format would make the rows
// already stored fail their hash.
QString LedgerTime(const QDateTime &utc)
{
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// Empty or unreadable text gives an invalid time, which BindRow and LedgerRowHash treat as
// unknown.
QDateTime FromLedgerTime(const QString &text)
{
    if (text.isEmpty())
        return {};
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    return t.isValid() ? t.toUTC() : QDateTime();
}

// The random part keeps uids apart, so a row can be recognised by its uid in the in-flight table,
// the outbox and the server, and stored there once.
QString NewAttemptUid(const QString &station)
{
    return station + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString StationQueuePath(const QString &station)
{
    // The name as a file name; a name that had to change also gets a short
    // hash of itself, so two names never share a queue.
    QString safe;
    bool changed = false;
    for (const QChar c : station) {
        // isLetterOrNumber accepts letters of any script, so the bound of 128 narrows it to ASCII.
        const bool keep = (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-') ||
                          c == QLatin1Char('_') || c == QLatin1Char('.');
        safe += keep ? c : QLatin1Char('_');
        changed = changed || !keep;
    }
    // The hash is taken of the name as given, not of the changed one: "A 1" becomes "A_1-" and
    // eight hex digits, while a station really named "A_1" stays "A_1".
    if (changed || safe.startsWith(QLatin1Char('.')))
        safe += QLatin1Char('-') +
                QString::fromLatin1(
                    QCryptographicHash::hash(station.toUtf8(), QCryptographicHash::Sha256)
                        .toHex()
                        .left(8));
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/hexvane/queue-%1.sqlite").arg(safe);
}

// An empty result means the driver is there; otherwise the text tells the operator how to get it.
QString PostgresDriverProblem()
{
    if (QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        return QString();
#ifdef Q_OS_WIN
    return QStringLiteral("Qt SQL's PostgreSQL driver (qsqlpsql.dll) is not installed beside "
                          "hexvane: install Hexvane again with its PostgreSQL driver");
#else
    return QStringLiteral("Qt SQL's PostgreSQL driver is not installed: install the package "
                          "libqt6sql6-psql (sudo apt install libqt6sql6-psql)");
#endif
}

// SHA-256 over the row's fields except chainHash itself. chainPrev is among them, so a row's hash
// depends on the rows before it. The first text, the order of the fields and the way numbers are
// written are part of the stored data: change one and VerifyChains reports every chain written
// before. Times are hashed as LedgerTime writes them, so a row read back from a database gives the
// same bytes.
QString LedgerRowHash(const LedgerRow &r)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData("hexvane-ledger-row/1;");
    hashField(h, r.uid);
    hashField(h, r.station);
    hashField(h, r.slot);
    hashField(h, r.port);
    hashField(h, r.device);
    hashField(h, r.usbSerial);
    hashField(h, r.file);
    hashField(h, r.fileSha256);
    hashField(h, QString::number(r.fileSize));
    hashField(h, LedgerTime(r.startedUtc));
    // The last argument marks a value that is not known, so that it hashes apart from an empty
    // text; the same holds for the duration, the exit code and the line.
    hashField(h, r.endedUtc.isValid() ? LedgerTime(r.endedUtc) : QString(), !r.endedUtc.isValid());
    hashField(h, r.durationMs ? QString::number(*r.durationMs) : QString(), !r.durationMs);
    hashField(h, r.outcome);
    hashField(h, r.exitCode ? QString::number(*r.exitCode) : QString(), !r.exitCode);
    hashField(h, r.line ? QString::number(*r.line) : QString(), !r.line);
    hashField(h, r.receiptSha256);
    hashField(h, r.chainPrev);
    return QString::fromLatin1(h.result().toHex());
}

// Looks at breaks only: a station whose rows carry no hashes at all counts as intact, and so does
// a report without stations.
bool ChainReport::intact() const
{
    for (const Chain &c : chains) {
        if (!c.brokenUid.isEmpty())
            return false;
    }
    return true;
}

// Expects the rows unfiltered and in the order written, from rowsAsWritten or from
// ReadRemoteLedger with inOrderWritten; a row left out by a filter would look removed. Stations
// may be mixed, as each has a chain of its own. Say rows 1, 2 and 3 have the hashes A, B and C:
// with row 2 gone, row 3 still names B as the one before it while last holds A, and the chain
// breaks at row 3.
ChainReport VerifyChains(const QList<LedgerRow> &rows)
{
    ChainReport report;
    QMap<QString, ChainReport::Chain> chains;
    QHash<QString, QString> last; // station -> the hash of its latest row
    for (const LedgerRow &row : rows) {
        ChainReport::Chain &c = chains[row.station];
        c.station = row.station;
        // Only a station's first break is reported; with no good hash to go on from, its later
        // rows cannot be judged.
        if (!c.brokenUid.isEmpty())
            continue;
        const auto broken = [&](const QString &why) {
            c.brokenUid = row.uid;
            c.why = why;
        };
        // Rows without a hash may come before the station's chain but not after it has begun: two
        // plain rows and then a chained one give unchained 2 and rows 1, and another plain row
        // after that is a break.
        if (row.chainHash.isEmpty()) {
            if (c.rows == 0)
                ++c.unchained;
            else
                broken(QStringLiteral("it carries no hash, after rows of the station that do"));
            continue;
        }
        // Empty when the station has no chained row yet, which is what append writes as chainPrev
        // in that case.
        const QString before = last.value(row.station);
        // The row's own hash comes first: chainPrev is one of the hashed fields, so it can be held
        // against the row before only once the fields are known to match.
        if (LedgerRowHash(row) != row.chainHash)
            broken(QStringLiteral("its fields do not match its hash: it was changed after it was "
                                  "written"));
        else if (row.chainPrev != before)
            broken(c.rows == 0 ? QStringLiteral("it follows a row that is not there: the "
                                                "station's rows before it were removed")
                   : row.chainPrev.isEmpty()
                       ? QStringLiteral("it starts the station's chain again after %1 rows: "
                                        "its queue was made anew, a row was put in, or two "
                                        "stations share its name")
                             .arg(c.rows)
                       : QStringLiteral("it does not follow the station's row before it: a row "
                                        "was removed, put in or changed, or two stations share "
                                        "its name"));
        // Only a good row moves the chain on, so rows tells how many chained rows stood before a
        // break.
        if (c.brokenUid.isEmpty()) {
            ++c.rows;
            last.insert(row.station, row.chainHash);
        }
    }
    // The map is sorted by station, and so is the report.
    report.chains = chains.values();
    return report;
}

Ledger::~Ledger()
{
    if (!m_connection.isEmpty()) {
        {
            // Asked for without opening it. The inner block ends this copy before removeDatabase,
            // which would otherwise warn that the connection is still in use. A ledger given up
            // before its connection was added comes through here as well and gets an invalid
            // database, which close() leaves alone.
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
    }
#ifdef Q_OS_UNIX
    // Only once SQLite has let the file go: closing another descriptor of
    // it while SQLite holds its locks would drop them.
    if (m_lockFd >= 0)
        ::close(m_lockFd);
#endif
}

// shared decides whether finish and recover also put a row's uid into the outbox for the server.
std::unique_ptr<Ledger> Ledger::OpenForStation(const QString &path, bool shared, QString *why)
{
    return open(path, true, shared, why);
}

std::unique_ptr<Ledger> Ledger::OpenQueue(const QString &station, QString *why)
{
    const QString path = StationQueuePath(station);
    std::unique_ptr<Ledger> ledger = open(path, true, true, why);
    // Relies on the first words of the message takeFile gives for a locked file; the two texts
    // must be changed together.
    if (!ledger && why->startsWith(QLatin1String("another station"))) {
        *why = QStringLiteral("%1: another station named %2 runs on this computer and keeps its "
                              "rows for the server in this queue; give this one a name of its "
                              "own with --station NAME")
                   .arg(*why, station);
    }
    if (ledger)
        ledger->adoptEarlierQueue(station);
    return ledger;
}

// Nothing here keeps the station from starting: a step that fails leaves the earlier file's outbox
// as it was, and a later start tries again. It needs a ledger that is already open and recovered,
// since append writes through its connection.
void Ledger::adoptEarlierQueue(const QString &station)
{
#ifdef Q_OS_UNIX
    // An earlier version kept every station's rows for the server in the
    // default ledger. This station's that still wait there move to its
    // queue, where they are chained and sent; the earlier file's queue
    // lets them go only once they are here (sent twice at worst: the
    // server keeps them once).
    const QString earlier = QFileInfo(DefaultLedgerPath()).canonicalFilePath();
    // Empty means there is no default ledger. When it is this very file there is nothing to move,
    // and attaching it to itself would serve no purpose.
    if (earlier.isEmpty() || earlier == m_path)
        return;
    const QByteArray name = QFile::encodeName(earlier);
    const int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    // Not while a station writes it: then at a later start.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    // The lock just taken is the one takeFile asks for, so a station that starts on the earlier
    // file meanwhile finds it busy until fd is closed.
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    QList<LedgerRow> waiting;
    QString why;
    QSqlQuery attach(db);
    attach.prepare(QStringLiteral("ATTACH DATABASE ? AS earlier"));
    attach.addBindValue(earlier);
    if (exec(attach, &why)) {
        QSqlQuery q(db);
        // The chain fields are read as empty, because the earlier table may lack the columns and
        // append works out both anew for this queue.
        q.prepare(
            QStringLiteral("SELECT %1 FROM earlier.hexvane_attempts WHERE station = ? AND uid "
                           "IN (SELECT uid FROM earlier.hexvane_outbox) ORDER BY id")
                .arg(selectColumns(false)));
        q.addBindValue(station);
        if (q.exec()) {
            while (q.next())
                waiting << RowFrom(q);
        }
        // Ends the read of the earlier file, so that no open statement stands in the way of the
        // transaction or of the DETACH.
        q.finish();
        // The rows are committed here first, and only then taken off the earlier outbox. After a
        // kill between the two, the next start finds the rows waiting again: append passes over
        // the uids it knows, and they are queued once more.
        const bool moved =
            !waiting.isEmpty() && inTransaction(
                                      db,
                                      [&](QString *why) {
                                          for (const LedgerRow &row : std::as_const(waiting)) {
                                              QSqlQuery queue(db);
                                              queue.prepare(QStringLiteral(
                                                  "INSERT INTO hexvane_outbox (uid) VALUES (?) ON "
                                                  "CONFLICT (uid) DO NOTHING"));
                                              queue.addBindValue(row.uid);
                                              if (!append(row, true, why) || !exec(queue, why))
                                                  return false;
                                          }
                                          return true;
                                      },
                                      &why);
        if (moved) {
            // Takes off the uids that now wait in this queue; those of other stations stay in the
            // earlier outbox.
            QSqlQuery done(db);
            done.prepare(QStringLiteral("DELETE FROM earlier.hexvane_outbox WHERE uid IN (SELECT "
                                        "uid FROM main.hexvane_outbox)"));
            if (exec(done, &why))
                m_warnings << QStringLiteral("%1 an earlier version kept for the server in %2 "
                                             "now in this station's queue")
                                  .arg(waiting.size() == 1
                                           ? QStringLiteral("1 row")
                                           : QStringLiteral("%1 rows").arg(waiting.size()),
                                       earlier);
        }
        QSqlQuery(db).exec(QStringLiteral("DETACH DATABASE earlier"));
    }
    // Only once SQLite has let it go (see ~Ledger).
    ::close(fd);
#else
    Q_UNUSED(station);
#endif
}

std::unique_ptr<Ledger> Ledger::OpenToRead(const QString &path, QString *why)
{
    return open(path, false, false, why);
}

// Settles m_path on one name for the file and locks it against a second writer. It must come
// before SQLite opens the file, which it does by m_path. The descriptor stays open in m_lockFd as
// long as the ledger lives, because the flock goes when it is closed. On systems other than Unix
// only the path is settled and no lock is taken.
bool Ledger::takeFile(const QString &given, QString *why)
{
    const QFileInfo info(given);
    m_path = info.absoluteFilePath();
    if (info.isSymLink()) {
        // The file the link leads to is the ledger: its lock and its
        // write-ahead log are that file's, whichever name a station is given.
        const QString target = info.canonicalFilePath();
        if (target.isEmpty()) {
            *why = QStringLiteral("a symbolic link to %1, which is not there")
                       .arg(info.symLinkTarget());
            return false;
        }
        m_path = target;
    } else if (const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
               !folder.isEmpty()) {
        // Links among the folders are followed as well. The folder is resolved and not the file,
        // because a new ledger's file does not exist yet and would have no canonical path.
        m_path = folder + QLatin1Char('/') + info.fileName();
    }
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(m_path);
    // Never through a link someone puts in its place meanwhile.
    int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // Three tries: open what is there; if nothing is, make it with O_EXCL, which fails if
    // something has appeared meanwhile; and if another process made it in between, open that one.
    // O_NOFOLLOW stands in all three and reports a link as ELOOP.
    if (fd < 0 && errno == ENOENT)
        fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST)
        fd = ::open(name.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *why = errno == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(m_path)
                              : QStringLiteral("cannot open %1: %2").arg(m_path, errnoText());
        return false;
    }
    struct stat st
    {
    };
    // Until m_lockFd is set the destructor does not know of fd, so each refusal from here on
    // closes it first.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = QStringLiteral("%1 is not a regular file").arg(m_path);
        return false;
    }
    // SQLite names the log after the name it opened: a.sqlite uses a.sqlite-wal, so a station that
    // opened the same file as b.sqlite would not see the rows in that log.
    if (st.st_nlink > 1) {
        ::close(fd);
        *why = QStringLiteral("%1 has %2 names (hard links): each name would get a write-ahead "
                              "log of its own and rows would be lost; a ledger must have one "
                              "name (copy it to a file of its own)")
                   .arg(m_path)
                   .arg(quint64(st.st_nlink));
        return false;
    }
    // The lock is the file's own (a flock, apart from SQLite's locks).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The holder may have let go between the two calls; then this is 0 and the message names
        // no pid.
        const qint64 holder = lockHolder(st);
        ::close(fd);
        m_busy = true;
        *why = QStringLiteral("another station is writing it%1")
                   .arg(holder > 0 ? QStringLiteral(" (pid %1)").arg(holder) : QString());
        return false;
    }
    m_lockFd = fd;
#else
    Q_UNUSED(why);
#endif
    return true;
}

// Reading goes to openReading and touches neither lock nor schema. Writing goes through fixed
// steps: folder, takeFile, connection, journal mode, checkExisting, schema, recover, and a look at
// the chains. A failure on the way returns null, and the destructor of the half-built ledger then
// closes its connection and gives up its lock.
std::unique_ptr<Ledger> Ledger::open(const QString &path, bool write, bool shared, QString *why)
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        *why = QStringLiteral("Qt SQL's SQLite driver is not installed (Debian: "
                              "libqt6sql6-sqlite)");
        return nullptr;
    }
    std::unique_ptr<Ledger> ledger(new Ledger);
    ledger->m_shared = shared;
    ledger->m_connection = newConnectionName("ledger");
    if (!write) {
        ledger->m_path = QFileInfo(path).absoluteFilePath();
        if (!QFileInfo::exists(ledger->m_path)) {
            *why = QStringLiteral("no such file");
            return nullptr;
        }
        if (QFileInfo(ledger->m_path).isDir()) {
            *why = QStringLiteral("a folder, not a ledger");
            return nullptr;
        }
        if (!ledger->openReading(why))
            return nullptr;
        return ledger;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        *why = QStringLiteral("cannot make its folder");
        return nullptr;
    }
    if (!ledger->takeFile(path, why))
        return nullptr;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), ledger->m_connection);
    db.setDatabaseName(ledger->m_path);
    // The server's sender writes the same file from its own thread.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open()) {
        *why = ErrorOf(db);
        return nullptr;
    }
    QSqlQuery q(db);
    // The write-ahead log: a row committed survives a kill at any moment,
    // and readers (hexvane ledger) do not block the station.
    for (const char *pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
        // Both must be set before the transaction below, as SQLite does not change them inside
        // one. FULL syncs the log at each commit, so a row reported as written is also meant to
        // outlast a loss of power.
        if (!q.exec(QLatin1String(pragma))) {
            *why = ErrorOf(q);
            return nullptr;
        }
    }
    // Must come before the schema statements: they make a missing trigger again, and nothing would
    // then show that it had been gone.
    ledger->checkExisting();
    const bool made = inTransaction(
        db,
        [&db](QString *why) {
            for (const QString &statement : kSqliteSchema) {
                QSqlQuery s(db);
                if (!s.exec(statement)) {
                    *why = ErrorOf(s);
                    return false;
                }
            }
            // The chain, in a ledger an earlier version made.
            for (const char *table : {"hexvane_attempts", "hexvane_in_flight"}) {
                // CREATE TABLE IF NOT EXISTS left an existing table as it was, so one without the
                // chain gets its columns here. NOT NULL needs the default for the rows already
                // there, which stay unchained with an empty hash. Adding a column does not fire
                // the trigger against updates.
                if (hasColumn(db, QLatin1String(table), QStringLiteral("chain_hash")))
                    continue;
                for (const char *column : {"chain_prev", "chain_hash"}) {
                    QSqlQuery a(db);
                    if (!a.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 TEXT NOT NULL "
                                               "DEFAULT ''")
                                    .arg(QLatin1String(table), QLatin1String(column)))) {
                        *why = ErrorOf(a);
                        return false;
                    }
                }
            }
            return true;
        },
        why);
    // Needed by rowsAsWritten below, which picks its columns by it.
    ledger->m_chained = true;
    // recover needs the tables and the chain columns, so it comes after the schema. It must also
    // come before any new begin, because it empties the in-flight table.
    if (!made || !ledger->recover(why))
        return nullptr;
    // A chain found broken is said at every start, until someone looks.
    QString unread;
    const ChainReport chains = VerifyChains(ledger->rowsAsWritten(&unread));
    // A broken chain is a warning and not a failure: the station can still record its attempts.
    for (const ChainReport::Chain &c : chains.chains) {
        if (!c.brokenUid.isEmpty())
            ledger->m_warnings << QStringLiteral("the chain of station %1 is broken at row %2: "
                                                 "%3 (hexvane ledger verify --ledger %4)")
                                      .arg(c.station, c.brokenUid, c.why, ledger->m_path);
    }
    return ledger;
}

bool Ledger::openReading(QString *why)
{
    // Read only, through SQLite's URI: the file and its folder are left as
    // they are, also when they belong to another user or the mount is
    // read-only.
    const QString uri = QUrl::fromLocalFile(m_path).toString(QUrl::FullyEncoded);
    // Tries one way of opening and leaves the connection registered only when it worked, so that a
    // failure frees its name.
    const auto attempt = [&](const QString &query) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
            // uri is already percent-encoded; a "?" in a folder's name would otherwise end the
            // path and begin the parameters.
            db.setDatabaseName(uri + query);
            db.setConnectOptions(
                QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000"));
            if (!db.open()) {
                *why = ErrorOf(db);
            } else {
                QSqlQuery q(db);
                // SQLite opens a file without looking into it; the first read is what fails for a
                // file that is no database or cannot be read.
                if (q.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")) && q.next())
                    return true;
                *why = ErrorOf(q);
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(m_connection);
        return false;
    };
    // With no write-ahead log no station has the file open (a station keeps
    // its log while it runs) and the file alone is the whole ledger: read
    // as it is, SQLite makes no file beside it. Else the log is read with
    // it, read-only.
    const QFileInfo wal(m_path + QStringLiteral("-wal"));
    // An empty log holds no rows and counts as none. immutable=1 tells SQLite that the file will
    // not change, so it takes no locks and ignores a log; with rows still in the log that would
    // miss them, hence the other mode.
    const bool logged = wal.exists() && wal.size() > 0;
    if (!attempt(logged ? QStringLiteral("?mode=ro") : QStringLiteral("?mode=ro&immutable=1"))) {
        if (logged)
            *why = QStringLiteral("%1 (with the write-ahead log %2)").arg(*why, wal.filePath());
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    if (!tableExists(db, QStringLiteral("hexvane_attempts"))) {
        *why = QStringLiteral("not a Hexvane ledger (it has no table hexvane_attempts)");
        return false;
    }
    // A file opened to read is not altered, so it is noted here whether the chain columns exist,
    // and selectColumns fills in for them if not.
    m_chained = hasColumn(db, QStringLiteral("hexvane_attempts"), QStringLiteral("chain_hash"));
    return true;
}

// Finds triggers that are gone from a ledger that already has its table; a new file has none yet
// and is passed over. A look-up that fails gives no warning, since it does not show that the
// trigger is missing.
void Ledger::checkExisting()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    if (!tableExists(db, QStringLiteral("hexvane_attempts")))
        return;
    for (const char *trigger : {"hexvane_attempts_no_update", "hexvane_attempts_no_delete"}) {
        QSqlQuery q(db);
        q.prepare(
            QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?"));
        q.addBindValue(QLatin1String(trigger));
        if (q.exec() && !q.next())
            m_warnings << QStringLiteral("its trigger %1, which keeps rows as they were written, "
                                         "was removed: rows may have been changed (hexvane "
                                         "ledger verify checks them); it is made again")
                              .arg(QLatin1String(trigger));
    }
}

// Must run inside inTransaction: if another writer came between reading the latest hash and the
// INSERT, two rows would carry the same link. The row is a copy, and chain fields it came with are
// replaced, so the caller's row does not get the new ones. With skipKnown a uid already stored
// gives true and writes nothing, which lets recover and adoptEarlierQueue repeat their work.
bool Ledger::append(LedgerRow row, bool skipKnown, QString *why)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    if (skipKnown) {
        QSqlQuery known(db);
        known.prepare(QStringLiteral("SELECT 1 FROM hexvane_attempts WHERE uid = ?"));
        known.addBindValue(row.uid);
        if (!exec(known, why))
            return false;
        if (known.next())
            return true;
    }
    // The link to the station's latest row, in the same transaction.
    QSqlQuery last(db);
    // Latest means the highest id, the order in which rowsAsWritten hands rows to VerifyChains.
    // The start time would not do: a long attempt can start before another and be written after
    // it.
    last.prepare(QStringLiteral(
        "SELECT chain_hash FROM hexvane_attempts WHERE station = ? ORDER BY id DESC LIMIT 1"));
    last.addBindValue(row.station);
    if (!exec(last, why))
        return false;
    // A station's first row gets an empty link. chainPrev must be set before the hash is taken,
    // because the hash covers it.
    row.chainPrev = last.next() ? last.value(0).toString() : QString();
    row.chainHash = LedgerRowHash(row);
    QSqlQuery insert(db);
    // A plain INSERT, so that a uid stored twice by mistake fails on the UNIQUE column and rolls
    // the transaction back.
    insert.prepare(InsertStatement(QStringLiteral("hexvane_attempts"), false));
    BindRow(insert, row);
    return exec(insert, why);
}

// Makes interrupted rows of the attempts a run left in flight when it ended without finish.
// Appending, queueing and clearing share one transaction, so a kill in the middle leaves the
// in-flight table full and the next opening does it again.
bool Ledger::recover(QString *why)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    QList<LedgerRow> found;
    {
        QSqlQuery q(db);
        // Several leftovers are appended, and so chained, in the order they started; uid settles
        // equal times. The block around the query ends the read before the transaction begins.
        q.prepare(QStringLiteral("SELECT %1 FROM hexvane_in_flight ORDER BY started_utc, uid")
                      .arg(QLatin1String(kColumns)));
        if (!exec(q, why))
            return false;
        while (q.next())
            found << RowFrom(q);
    }
    if (found.isEmpty())
        return true;
    const bool done = inTransaction(
        db,
        [&](QString *why) {
            for (LedgerRow &row : found) {
                // Its end is not known; the line it had reached is.
                row.outcome = QLatin1String(kInterruptedOutcome);
                row.endedUtc = {};
                row.durationMs.reset();
                row.exitCode.reset();
                row.receiptSha256.clear();
                if (!append(row, true, why))
                    return false;
                // Without a server nothing waits to be sent, so the outbox is left alone.
                if (!m_shared)
                    continue;
                QSqlQuery queue(db);
                queue.prepare(QStringLiteral(
                    "INSERT INTO hexvane_outbox (uid) VALUES (?) ON CONFLICT (uid) DO NOTHING"));
                queue.addBindValue(row.uid);
                if (!exec(queue, why))
                    return false;
            }
            QSqlQuery clear(db);
            // No WHERE is needed: found holds the whole table, read after this ledger took the
            // file and before it began an attempt of its own.
            clear.prepare(QStringLiteral("DELETE FROM hexvane_in_flight"));
            return exec(clear, why);
        },
        why);
    // Kept only once it is committed. The rows carry the interrupted outcome but not the chain
    // fields append wrote, as it worked on copies.
    if (done)
        m_recovered = found;
    return done;
}

// Commits the attempt to the in-flight table, so that a kill from here on leaves something for
// recover to find. The caller's outcome is replaced, and a uid already in flight is refused by the
// primary key.
bool Ledger::begin(const LedgerRow &row, QString *why)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    return inTransaction(
        db,
        [&](QString *why) {
            LedgerRow inFlight = row;
            inFlight.outcome = QStringLiteral("in-flight");
            QSqlQuery q(db);
            q.prepare(InsertStatement(QStringLiteral("hexvane_in_flight"), false));
            BindRow(q, inFlight);
            return exec(q, why);
        },
        why);
}

// A single statement that SQLite commits by itself. A uid that is not in flight changes no row and
// still gives true, so the result says only that the statement ran.
bool Ledger::progress(const QString &uid, qint64 line, QString *why)
{
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("UPDATE hexvane_in_flight SET line_reached = ? WHERE uid = ?"));
    q.addBindValue(line);
    q.addBindValue(uid);
    return exec(q, why);
}

// Moves an attempt from in flight to the record in one transaction, so that no reader sees it in
// both tables or in neither. The values come from row and not from the in-flight copy, so the line
// reached must be set in it. A uid that was not in flight is accepted, as the DELETE then finds
// nothing; finishing a uid twice fails in append and changes nothing.
bool Ledger::finish(const LedgerRow &row, QString *why)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    return inTransaction(
        db,
        [&](QString *why) {
            QSqlQuery landed(db);
            landed.prepare(QStringLiteral("DELETE FROM hexvane_in_flight WHERE uid = ?"));
            landed.addBindValue(row.uid);
            if (!append(row, false, why) || !exec(landed, why))
                return false;
            if (!m_shared)
                return true;
            QSqlQuery queue(db);
            queue.prepare(QStringLiteral("INSERT INTO hexvane_outbox (uid) VALUES (?)"));
            queue.addBindValue(row.uid);
            return exec(queue, why);
        },
        why);
}

// When the in-flight part fails, the finished rows are returned and why is set, so a caller must
// look at both. why is not cleared on success and should be passed in empty.
QList<LedgerRow> Ledger::rows(const LedgerQuery &query, bool inFlight, QString *why) const
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    QList<LedgerRow> rows;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT %1 FROM hexvane_attempts%2 ORDER BY started_utc, id")
                  .arg(selectColumns(m_chained), WhereOf(query)));
    BindQuery(q, query);
    if (!exec(q, why))
        return rows;
    while (q.next())
        rows << RowFrom(q);
    // A file opened to read may have no in-flight table; that is no error, it just has no such
    // rows.
    if (!inFlight || !tableExists(db, QStringLiteral("hexvane_in_flight")))
        return rows;
    QSqlQuery f(db);
    f.prepare(QStringLiteral("SELECT %1 FROM hexvane_in_flight%2")
                  .arg(selectColumns(hasColumn(db, QStringLiteral("hexvane_in_flight"),
                                               QStringLiteral("chain_hash"))),
                       WhereOf(query)));
    // The same filter is bound once more, for the second statement.
    BindQuery(f, query);
    if (!exec(f, why))
        return rows;
    while (f.next()) {
        LedgerRow row = RowFrom(f);
        row.outcome = QStringLiteral("in-flight");
        rows << row;
    }
    // Started order, in flight or not ("yyyy-MM-ddTHH:mm:ss.zzzZ" sorts as time).
    std::stable_sort(rows.begin(), rows.end(), [](const LedgerRow &a, const LedgerRow &b) {
        // The sort is stable, so rows with the same start keep the order of their ids, and
        // finished ones come before those in flight.
        return a.startedUtc < b.startedUtc;
    });
    return rows;
}

// Ordered by id and without a filter, as VerifyChains needs it. In-flight rows are left out, since
// they have no link yet.
QList<LedgerRow> Ledger::rowsAsWritten(QString *why) const
{
    QList<LedgerRow> rows;
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("SELECT %1 FROM hexvane_attempts ORDER BY id")
                  .arg(selectColumns(m_chained)));
    if (!exec(q, why))
        return rows;
    while (q.next())
        rows << RowFrom(q);
    return rows;
}
// The database does the grouping, so one row comes back for each outcome. Whatever is not
// kCompletedOutcome counts as a failure, interrupted attempts too: 5 completed, 2 of a second
// outcome and 1 of a third give pass 5 and fail 3. Attempts in flight are not counted.
LedgerCounts Ledger::counts(const LedgerQuery &query, QString *why) const
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    LedgerCounts counts;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT outcome, COUNT(*) FROM hexvane_attempts%1 GROUP BY outcome")
                  .arg(WhereOf(query)));
    BindQuery(q, query);
    if (!exec(q, why))
        return counts;
    while (q.next()) {
        const QString outcome = q.value(0).toString();
        const qint64 n = q.value(1).toLongLong();
        counts.byOutcome.insert(outcome, n);
        (outcome == QLatin1String(kCompletedOutcome) ? counts.pass : counts.fail) += n;
    }
    return counts;
}

// Gives 0 when the count cannot be read as well, for instance from a file without an outbox.
qint64 Ledger::waitingToSend() const
{
    QSqlQuery q(QSqlDatabase::database(m_connection));
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM hexvane_outbox")) || !q.next())
        return 0;
    return q.value(0).toLongLong();
}

// Adds a row at each call and replaces none, so a station's earlier shifts stay in the table. The
// start time is the moment of the call.
bool Ledger::recordShift(const QString &station, const QString &file, const QString &sha256,
                         QString *why)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    return inTransaction(
        db,
        [&](QString *why) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("INSERT INTO hexvane_shifts (station, started_utc, file, "
                                     "file_sha256) VALUES (?, ?, ?, ?)"));
            q.addBindValue(station);
            q.addBindValue(LedgerTime(QDateTime::currentDateTimeUtc()));
            q.addBindValue(file);
            q.addBindValue(sha256);
            return exec(q, why);
        },
        why);
}

// The highest id is the shift recorded last, even if the clock was set back in between. A station
// without a shift and a query that fails both give nullopt.
std::optional<Ledger::Shift> Ledger::lastShift(const QString &station) const
{
    QSqlQuery q(QSqlDatabase::database(m_connection));
    q.prepare(QStringLiteral("SELECT file, file_sha256, started_utc FROM hexvane_shifts WHERE "
                             "station = ? ORDER BY id DESC LIMIT 1"));
    q.addBindValue(station);
    if (!q.exec() || !q.next())
        return std::nullopt;
    return Shift{q.value(0).toString(), q.value(1).toString(),
                 FromLedgerTime(q.value(2).toString())};
}

// Reads the server's rows over a connection of its own, which is gone again when it returns. The
// rows are appended to the list, not put in place of what it holds. inOrderWritten sets the filter
// aside and sorts by id, the form VerifyChains needs; without it the filter applies and the rows
// come in start order.
bool ReadRemoteLedger(const LedgerLocation &server, const LedgerQuery &query,
                      QList<LedgerRow> *rows, QString *why, bool inOrderWritten)
{
    const QString name = newConnectionName("read");
    bool ok = false;
    {
        QSqlDatabase db = OpenPostgres(server, name, why);
        if (db.isOpen()) {
            // A server no station of this version has written has no chain.
            bool chained = true;
            {
                QSqlQuery c(db);
                // If this look-up fails, chained stays true, and the SELECT below then reports
                // what is wrong.
                if (c.exec(QStringLiteral("SELECT 1 FROM information_schema.columns WHERE "
                                          "table_name = 'hexvane_attempts' AND column_name = "
                                          "'chain_hash'")))
                    chained = c.next();
            }
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT %1 FROM hexvane_attempts%2 ORDER BY %3")
                          .arg(selectColumns(chained), inOrderWritten ? QString() : WhereOf(query),
                               inOrderWritten ? QStringLiteral("id")
                                              : QStringLiteral("started_utc, id")));
            // Must go with the filter in the statement above: in the order written there is no
            // WHERE, and so no mark to bind to.
            if (!inOrderWritten)
                BindQuery(q, query);
            if (q.exec()) {
                while (q.next())
                    rows->append(RowFrom(q));
                ok = true;
            } else {
                *why = QStringLiteral("%1: %2").arg(server.shown(), ErrorOf(q));
            }
            db.close();
        }
    }
    // Runs after the block has ended the database and query objects that used the connection. It
    // is needed after a failed connection too, because OpenPostgres leaves the name registered; a
    // name that was not added is ignored.
    QSqlDatabase::removeDatabase(name);
    return ok;
}
