#include "ledger/ledger.h"

#include "ledger/ledgersql.h"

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

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace ledgersql {

const char kColumns[] = "uid, station, slot, port, device, usb_serial, file, file_sha256, "
                        "file_size, started_utc, ended_utc, duration_ms, outcome, exit_code, "
                        "line_reached, receipt_sha256";

namespace {
constexpr int kColumnCount = 16;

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
}

LedgerRow RowFrom(const QSqlQuery &q, int i)
{
    const auto text = [&](int at) { return q.value(i + at).toString(); };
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
    return r;
}

QString InsertStatement(const QString &table, bool skipKnown)
{
    QStringList marks;
    for (int i = 0; i < kColumnCount; ++i)
        marks << QStringLiteral("?");
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)%4")
        .arg(table, QLatin1String(kColumns), marks.join(QLatin1Char(',')),
             skipKnown ? QStringLiteral(" ON CONFLICT (uid) DO NOTHING") : QString());
}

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

QSqlDatabase OpenPostgres(const LedgerLocation &server, const QString &name, QString *why)
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
#ifdef Q_OS_WIN
        *why = QStringLiteral("Qt SQL's PostgreSQL driver is not installed (sqldrivers\\"
                              "qsqlpsql.dll and libpq.dll beside hexvane.exe)");
#else
        *why = QStringLiteral("Qt SQL's PostgreSQL driver is not installed (Debian: "
                              "libqt6sql6-psql)");
#endif
        return {};
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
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
    if (!server.options.isEmpty())
        options += QLatin1Char(';') + server.options;
    db.setConnectOptions(options);
    if (!db.open()) {
        *why = QStringLiteral("%1: %2").arg(server.shown(), ErrorOf(db));
        return db;
    }
    return db;
}

bool PreparePostgres(QSqlDatabase &db, QString *why)
{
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

QString newConnectionName(const char *what)
{
    static std::atomic<int> next{0};
    return QStringLiteral("hexvane-%1-%2").arg(QLatin1String(what)).arg(next++);
}

const QStringList kSqliteSchema = {
    QStringLiteral("CREATE TABLE IF NOT EXISTS hexvane_attempts ("
                   "id INTEGER PRIMARY KEY AUTOINCREMENT, uid TEXT NOT NULL UNIQUE, "
                   "station TEXT NOT NULL, slot TEXT NOT NULL, port TEXT NOT NULL, "
                   "device TEXT NOT NULL, usb_serial TEXT NOT NULL, file TEXT NOT NULL, "
                   "file_sha256 TEXT NOT NULL, file_size INTEGER NOT NULL, "
                   "started_utc TEXT NOT NULL, ended_utc TEXT, duration_ms INTEGER, "
                   "outcome TEXT NOT NULL, exit_code INTEGER, line_reached INTEGER, "
                   "receipt_sha256 TEXT NOT NULL)"),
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
                   "receipt_sha256 TEXT NOT NULL)"),
    // Rows the shared server has not yet confirmed.
    QStringLiteral("CREATE TABLE IF NOT EXISTS hexvane_outbox (uid TEXT PRIMARY KEY)"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS hexvane_shifts ("
                   "id INTEGER PRIMARY KEY AUTOINCREMENT, station TEXT NOT NULL, "
                   "started_utc TEXT NOT NULL, file TEXT NOT NULL, file_sha256 TEXT NOT NULL)"),
};

// Runs statements in one transaction of db.
bool inTransaction(QSqlDatabase db, const std::function<bool(QString *)> &work, QString *why)
{
    if (!db.transaction()) {
        *why = ErrorOf(db);
        return false;
    }
    if (!work(why)) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        *why = ErrorOf(db);
        db.rollback();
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

#ifdef Q_OS_UNIX
// One station writes a ledger at a time: the lock's file names its process.
int takeLock(const QString &path, QString *why)
{
    const QByteArray lockPath = QFile::encodeName(path + QStringLiteral(".lock"));
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = QStringLiteral("cannot make its lock %1: %2")
                   .arg(QString::fromLocal8Bit(lockPath), QString::fromLocal8Bit(strerror(errno)));
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        *why = QStringLiteral("another station is writing it%1")
                   .arg(n > 0 ? QStringLiteral(" (pid %1)").arg(QString::fromLatin1(text).trimmed())
                              : QString());
        return -1;
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) < 0) {
        // The lock holds all the same; only its note of the holder is missing.
    }
    return fd;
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
    const auto decoded = [](const QString &s) { return QUrl::fromPercentEncoding(s.toUtf8()); };
    where.kind = LedgerLocation::Kind::Postgres;
    where.user = decoded(m.captured(1));
    where.password = decoded(m.captured(2));
    where.host = decoded(m.captured(3));
    where.port = m.captured(4).toInt();
    where.database = decoded(m.captured(5));
    QStringList options;
    const QUrlQuery query(m.captured(6));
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

QString LedgerTime(const QDateTime &utc)
{
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QDateTime FromLedgerTime(const QString &text)
{
    if (text.isEmpty())
        return {};
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    return t.isValid() ? t.toUTC() : QDateTime();
}

QString NewAttemptUid(const QString &station)
{
    return station + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Ledger::~Ledger()
{
    if (!m_connection.isEmpty()) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
    }
#ifdef Q_OS_UNIX
    if (m_lockFd >= 0)
        ::close(m_lockFd);
#endif
}

std::unique_ptr<Ledger> Ledger::OpenForStation(const QString &path, bool shared, QString *why)
{
    return open(path, true, shared, why);
}

std::unique_ptr<Ledger> Ledger::OpenToRead(const QString &path, QString *why)
{
    return open(path, false, false, why);
}

std::unique_ptr<Ledger> Ledger::open(const QString &path, bool write, bool shared, QString *why)
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        *why = QStringLiteral("Qt SQL's SQLite driver is not installed (Debian: "
                              "libqt6sql6-sqlite)");
        return nullptr;
    }
    std::unique_ptr<Ledger> ledger(new Ledger);
    ledger->m_path = QFileInfo(path).absoluteFilePath();
    ledger->m_shared = shared;
    if (!write && !QFileInfo::exists(ledger->m_path)) {
        *why = QStringLiteral("no ledger there yet (a station writes one)");
        return nullptr;
    }
    if (write && !QDir().mkpath(QFileInfo(ledger->m_path).absolutePath())) {
        *why = QStringLiteral("cannot make its folder");
        return nullptr;
    }
#ifdef Q_OS_UNIX
    if (write) {
        ledger->m_lockFd = takeLock(ledger->m_path, why);
        if (ledger->m_lockFd < 0)
            return nullptr;
    }
#endif
    ledger->m_connection = newConnectionName("ledger");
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
        if (!q.exec(QLatin1String(pragma))) {
            *why = ErrorOf(q);
            return nullptr;
        }
    }
    if (write) {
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
                return true;
            },
            why);
        if (!made || !ledger->recover(why))
            return nullptr;
    }
    return ledger;
}

bool Ledger::recover(QString *why)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    QList<LedgerRow> found;
    {
        QSqlQuery q(db);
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
                row.outcome = QLatin1String(kInterruptedOutcome);
                row.endedUtc = {};
                row.durationMs.reset();
                row.exitCode.reset();
                row.line.reset();
                row.receiptSha256.clear();
                QSqlQuery insert(db);
                insert.prepare(InsertStatement(QStringLiteral("hexvane_attempts"), true));
                BindRow(insert, row);
                if (!exec(insert, why))
                    return false;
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
            clear.prepare(QStringLiteral("DELETE FROM hexvane_in_flight"));
            return exec(clear, why);
        },
        why);
    if (done)
        m_recovered = found;
    return done;
}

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

bool Ledger::finish(const LedgerRow &row, QString *why)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    return inTransaction(
        db,
        [&](QString *why) {
            QSqlQuery insert(db);
            insert.prepare(InsertStatement(QStringLiteral("hexvane_attempts"), false));
            BindRow(insert, row);
            QSqlQuery landed(db);
            landed.prepare(QStringLiteral("DELETE FROM hexvane_in_flight WHERE uid = ?"));
            landed.addBindValue(row.uid);
            if (!exec(insert, why) || !exec(landed, why))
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

QList<LedgerRow> Ledger::rows(const LedgerQuery &query, bool inFlight, QString *why) const
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    QList<LedgerRow> rows;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT %1 FROM hexvane_attempts%2 ORDER BY id")
                  .arg(QLatin1String(kColumns), WhereOf(query)));
    BindQuery(q, query);
    if (!exec(q, why))
        return rows;
    while (q.next())
        rows << RowFrom(q);
    if (!inFlight)
        return rows;
    QSqlQuery f(db);
    f.prepare(QStringLiteral("SELECT %1 FROM hexvane_in_flight%2 ORDER BY started_utc")
                  .arg(QLatin1String(kColumns), WhereOf(query)));
    BindQuery(f, query);
    // A ledger no station has written since it had no such table reads as none.
    if (f.exec()) {
        while (f.next()) {
            LedgerRow row = RowFrom(f);
            row.outcome = QStringLiteral("in-flight");
            rows << row;
        }
    }
    return rows;
}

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

qint64 Ledger::waitingToSend() const
{
    QSqlQuery q(QSqlDatabase::database(m_connection));
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM hexvane_outbox")) || !q.next())
        return 0;
    return q.value(0).toLongLong();
}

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

bool ReadRemoteLedger(const LedgerLocation &server, const LedgerQuery &query,
                      QList<LedgerRow> *rows, QString *why)
{
    const QString name = newConnectionName("read");
    bool ok = false;
    {
        QSqlDatabase db = OpenPostgres(server, name, why);
        if (db.isOpen()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT %1 FROM hexvane_attempts%2 ORDER BY id")
                          .arg(QLatin1String(kColumns), WhereOf(query)));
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
    QSqlDatabase::removeDatabase(name);
    return ok;
}
