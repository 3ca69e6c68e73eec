#pragma once

// The ledger of a production station: one row per attempt to flash a board,
// append-only. Kept in a SQLite database through Qt SQL (write-ahead log, one
// transaction per row); for a line of several stations, also sent to a
// PostgreSQL server that all of them share (ledger/ledgersync.h).

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

// One attempt. Fields a killed attempt never learnt (its end) are empty.
struct LedgerRow
{
    QString uid; // unique among every station's attempts
    QString station;
    QString slot;
    QString port;   // as the slot names it: serial:..., COM1, a device path
    QString device; // what was opened: /dev/ttyUSB0
    QString usbSerial;
    QString file; // the absolute path
    QString fileSha256;
    qint64 fileSize = 0;
    QDateTime startedUtc;
    QDateTime endedUtc;               // invalid when unknown (interrupted by a kill)
    std::optional<qint64> durationMs; // likewise
    QString outcome;                  // completed, timeout, ..., interrupted
    std::optional<int> exitCode;      // none for an attempt a kill interrupted
    std::optional<qint64> line;       // the line reached; none when unknown
    QString receiptSha256;            // the receipt's content_sha256; empty without one
};

// The outcome a row gets when its attempt was cut off by the end of the
// process, found at the next start.
inline constexpr char kInterruptedOutcome[] = "interrupted";
inline constexpr char kCompletedOutcome[] = "completed";

// Which rows a listing wants.
struct LedgerQuery
{
    QDateTime since;    // started at or after; invalid: all
    QString serial;     // the board's USB serial; empty: all
    QString station;    // empty: all
    QString fileSha256; // empty: all
};

struct LedgerCounts
{
    qint64 pass = 0; // completed
    qint64 fail = 0; // every other outcome
    qint64 total() const { return pass + fail; }
    QMap<QString, qint64> byOutcome;
};

// Where rows are kept: a SQLite file, or a PostgreSQL server named by a
// postgresql:// (or postgres://) URL.
struct LedgerLocation
{
    enum class Kind { Sqlite, Postgres };
    Kind kind = Kind::Sqlite;
    QString path; // SQLite
    // PostgreSQL, from the URL: host (a folder for a Unix socket), port,
    // user, password, database, and the other query items as libpq options.
    QString host, user, password, database;
    int port = 0;
    QString options;
    // The URL without its password, for messages.
    QString shown() const;
};

// Reads --ledger: a postgresql:// URL, else a file path. Nothing with why
// for a URL that does not parse.
std::optional<LedgerLocation> ParseLedgerLocation(const QString &text, QString *why);
// $XDG_DATA_HOME/hexvane/ledger.sqlite (on Windows, the user's application
// data folder).
QString DefaultLedgerPath();

// "yyyy-MM-ddTHH:mm:ss.zzzZ": as rows keep times, so text order is time order.
QString LedgerTime(const QDateTime &utc);
QDateTime FromLedgerTime(const QString &text);

// A new uid for an attempt of station.
QString NewAttemptUid(const QString &station);

// The local ledger, written by one station process at a time.
class Ledger
{
public:
    ~Ledger();

    // Opens (creating it and its folder when needed) the SQLite ledger at
    // path, for a station to write: takes the ledger's lock, so a second
    // station on the same file is refused, and writes the row of every
    // attempt an earlier process left in flight, as interrupted. With
    // shared, every row it writes is also queued for the shared server. Null
    // with why when it cannot.
    static std::unique_ptr<Ledger> OpenForStation(const QString &path, bool shared, QString *why);
    // The same to read only (hexvane ledger): no lock, nothing written.
    static std::unique_ptr<Ledger> OpenToRead(const QString &path, QString *why);

    QString path() const { return m_path; }
    // Attempts found in flight at the opening, now rows marked interrupted.
    const QList<LedgerRow> &recovered() const { return m_recovered; }

    // The attempt has started: kept as in flight, so a kill from here on
    // leaves it to be marked interrupted. One transaction.
    bool begin(const LedgerRow &row, QString *why);
    // The attempt's row, in one transaction that also ends its in-flight
    // mark and, when shared, queues it for the shared server.
    bool finish(const LedgerRow &row, QString *why);

    // Rows in the order they were written; with those still in flight
    // (outcome "in-flight") when inFlight.
    QList<LedgerRow> rows(const LedgerQuery &query, bool inFlight, QString *why) const;
    LedgerCounts counts(const LedgerQuery &query, QString *why) const;
    // Rows queued for the server, oldest first.
    qint64 waitingToSend() const;

    // The shifts of a station: a shift's file, and the one before it.
    bool recordShift(const QString &station, const QString &file, const QString &sha256,
                     QString *why);
    struct Shift
    {
        QString file;
        QString sha256;
        QDateTime startedUtc;
    };
    std::optional<Shift> lastShift(const QString &station) const;

    // Qt SQL's name of the connection (for ledger/ledgersync.h).
    QString connectionName() const { return m_connection; }

private:
    Ledger() = default;
    static std::unique_ptr<Ledger> open(const QString &path, bool write, bool shared, QString *why);
    bool recover(QString *why);

    QString m_path;
    QString m_connection;
    int m_lockFd = -1;
    bool m_shared = false;
    QList<LedgerRow> m_recovered;
};

// The same listing from a PostgreSQL server (hexvane ledger --ledger URL).
bool ReadRemoteLedger(const LedgerLocation &server, const LedgerQuery &query,
                      QList<LedgerRow> *rows, QString *why);
