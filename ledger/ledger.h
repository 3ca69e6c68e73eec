#pragma once

// The ledger of a production station: one row per attempt to flash a board,
// append-only. Kept in a SQLite database through Qt SQL (write-ahead log, one
// transaction per row); for a line of several stations, also sent to a
// PostgreSQL server that all of them share (ledger/ledgersync.h).

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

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
    // The row's link in its station's chain: the hash of the station's row
    // before it (empty for the first), and the hash over this row's fields
    // and that one (LedgerRowHash). Empty in rows an earlier version wrote.
    QString chainPrev;
    QString chainHash;
};

// SHA-256 (lowercase hex) over the row's fields, chainPrev among them, each
// as its length and its UTF-8 bytes, in the order of the columns: what a
// row's chainHash must be.
QString LedgerRowHash(const LedgerRow &row);

// What `hexvane ledger verify` finds of the chains of rows in the order they
// were written (of one ledger: the local file or the server).
struct ChainReport
{
    struct Chain
    {
        QString station;
        qint64 rows = 0;      // chained rows
        qint64 unchained = 0; // rows an earlier version wrote, before the chain's first
        QString brokenUid;    // the first row that breaks it; empty: intact
        QString why;
    };
    QList<Chain> chains; // by station name
    bool intact() const;
};
ChainReport VerifyChains(const QList<LedgerRow> &rowsInOrder);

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

// The local file of a station that sends its rows to a shared server: its
// queue, one per station name ($XDG_DATA_HOME/hexvane/queue-NAME.sqlite),
// so that several stations of one PC each keep their own.
QString StationQueuePath(const QString &station);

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
    //
    // The lock is the file's, whatever name leads to it (a symbolic link, a
    // relative path): a ledger with more than one name (hard links) is
    // refused, as two names would each get a write-ahead log of their own.
    static std::unique_ptr<Ledger> OpenForStation(const QString &path, bool shared, QString *why);
    // The queue of the station named station (StationQueuePath), for a
    // shared server; a second station of that name is refused with the
    // queue's name and a word on --station.
    static std::unique_ptr<Ledger> OpenQueue(const QString &station, QString *why);
    // The same to read only (hexvane ledger): no lock, nothing written,
    // neither the file nor its folder (a read-only mount, another user's
    // ledger).
    static std::unique_ptr<Ledger> OpenToRead(const QString &path, QString *why);

    // The file, by its own name (symbolic links resolved).
    QString path() const { return m_path; }
    // Attempts found in flight at the opening, now rows marked interrupted.
    const QList<LedgerRow> &recovered() const { return m_recovered; }
    // What the opening found wrong and did not mend silently: a trigger
    // that keeps rows as they are gone, a station's chain broken. For the
    // operator, at the start.
    const QStringList &warnings() const { return m_warnings; }

    // The attempt has started: kept as in flight, so a kill from here on
    // leaves it to be marked interrupted. One transaction.
    bool begin(const LedgerRow &row, QString *why);
    // The attempt's row, in one transaction that also ends its in-flight
    // mark and, when shared, queues it for the shared server.
    bool finish(const LedgerRow &row, QString *why);
    // The line an attempt in flight has reached, so a row a kill cuts off
    // keeps it. Best effort: false with why when it could not be kept.
    bool progress(const QString &uid, qint64 line, QString *why);

    // Rows in the order they started (ties: the order they were written);
    // with those still in flight (outcome "in-flight") when inFlight.
    QList<LedgerRow> rows(const LedgerQuery &query, bool inFlight, QString *why) const;
    LedgerCounts counts(const LedgerQuery &query, QString *why) const;
    // Every row in the order it was written: the chains' order.
    QList<LedgerRow> rowsAsWritten(QString *why) const;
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
    bool takeFile(const QString &path, QString *why);
    bool openReading(QString *why);
    bool recover(QString *why);
    void checkExisting();
    bool append(LedgerRow row, bool skipKnown, QString *why);
    void adoptEarlierQueue(const QString &station);

    QString m_path;
    QString m_connection;
    int m_lockFd = -1;
    bool m_shared = false;
    QList<LedgerRow> m_recovered;
    QStringList m_warnings;
    bool m_busy = false;   // another station holds the file
    bool m_chained = true; // the table has the chain's columns
};

// The same listing from a PostgreSQL server (hexvane ledger --ledger URL).
// inOrderWritten: every row in the order the server took them, for the chains.
bool ReadRemoteLedger(const LedgerLocation &server, const LedgerQuery &query,
                      QList<LedgerRow> *rows, QString *why, bool inOrderWritten = false);

// Why a postgresql:// ledger cannot be used on this system (no driver, with
// the package to install); empty when it can.
QString PostgresDriverProblem();
