#pragma once

// A receipt for one flash of one board: the file, the port and the line
// settings, what was written to the port, and how the device answered each
// line, as one JSON file that carries a hash over its own content.
//
// This protocol cannot read the device's memory back, so a receipt records
// what was delivered (every line sent once, in order, each after the ACK of
// the one before), never that anything was verified. Its hash shows that the
// receipt was not edited after it was written; it is no signature: whoever
// edits it can compute a new one.
//
// The flash session of one board feeds a ReceiptBuilder as the run goes, all
// on the session's thread:
//
//     ReceiptBuilder receipt(header);  // tool, file, port, line settings
//     receipt.begin();                 // just before the start command goes out
//     receipt.recordWrite(bytes);      // every byte handed to the port, in order
//     receipt.recordLineSent(n, offset, t);
//     receipt.recordAck(t);            // the ACK the session counted for line n
//     receipt.recordStray(byte, t);    // every other byte from the device
//     receipt.finish(outcome, exitCode, cause);
//     receipt.write(path, &why);       // atomically
//
// A run that never reached the port (the file or the port could not be
// opened, the check refused the file) gets a receipt too: begin() and
// finish() with nothing recorded between them. The session decides what
// counts as an ACK for a line; the builder only records it.
//
// The JSON is docs/schema/receipt.schema.json; the file holds it in its
// canonical form (ReceiptCanonicalJson) on one line, and "content_sha256" is
// the SHA-256 of that form without the "content_sha256" member.

#include "protocol/linesettings.h"
#include "protocol/protocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QCryptographicHash;

// What "schema" says: the receipt format and its version. A reader that
// knows version 1 knows every receipt whose schema is "hexvane-receipt/1".
inline constexpr char kReceiptSchema[] = "hexvane-receipt/1";

// The file as it was hashed.
struct ReceiptFile
{
    QString path; // as the user gave it, made absolute
    qint64 size = 0;
    QByteArray sha256; // the 32 bytes of the digest
};

// Reads the whole file and hashes it; false when it cannot be opened or read,
// or is not a regular file, with why in words (without the path).
bool HashReceiptFile(const QString &path, ReceiptFile *file, QString *why);

// What is known of the port and the device behind it; empty strings and
// unset ids are left out of the receipt.
struct ReceiptPort
{
    QString name;       // as the user named it: "COM1", or a device path
    QString device;     // the system's name for what was opened: /dev/ttyUSB0, COM12
    QString stableName; // /dev/serial/by-id/..., where the system has one
    QString description;
    QString manufacturer;
    QString serialNumber; // the USB serial number
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
};

// Whether the line speed paces the link (see SerialLink::Pacing): on a paced
// link a duplicate ACK can be told from a real one by its time.
enum class ReceiptLink { Unknown, Paced, Unpaced };

// How the board was brought into its bootloader before the start command:
// the sequence and enter text as given, and when each step began, from the
// sequence's start.
struct ReceiptEntry
{
    QString reset;         // "dtr", "custom:D1|W50|D0", "none"
    QString enter;         // as given, with its escapes; empty: none
    qint64 enterBytes = 0; // what the text came to on the wire
    struct Step
    {
        QString step; // "D0", "W100", "send 5 bytes at 9600"
        qint64 atUs = 0;
    };
    std::vector<Step> steps;
    std::optional<qint64> startCommandUs; // when the start command went out; none if it did not
};

struct ReceiptHeader
{
    QString toolVersion; // "0.1.0"
    ReceiptFile file;
    ReceiptPort port;
    LineSettings line;
    ReceiptLink link = ReceiptLink::Unknown;
    std::optional<ReceiptEntry> entry; // only where there was a sequence or a text
};

// How the run ended, as the receipt names it; the names are those of
// `hexvane flash --json`, but "delivered" where the command line says
// "completed".
enum class ReceiptOutcome {
    Delivered,     // every line sent once, in order, each after the ACK of the one before
                   // (the last line's ACK may be missing: the device restarts on it)
    Timeout,       // the device stopped answering
    PortLost,      // the port went away during the run
    Interrupted,   // stopped between lines (SIGINT, SIGTERM, Cancel)
    FileError,     // the file could not be opened or read, or changed during the run
    PortError,     // the port could not be opened: nothing was sent
    FileProblems,  // the file check refused the file: nothing was sent
    NothingToSend, // the file holds no line to send
};

// "delivered", "timeout", "port-lost", "interrupted", "file-error",
// "port-error", "file-problems", "nothing-to-send".
QString ReceiptOutcomeName(ReceiptOutcome outcome);
std::optional<ReceiptOutcome> ReceiptOutcomeFromName(const QString &name);

class ReceiptBuilder
{
public:
    // A line slower than this many times the median is counted as slow.
    static constexpr int kSlowFactor = 5;
    // Stray bytes listed one by one; all of them are counted.
    static constexpr int kListedStrays = 100;

    explicit ReceiptBuilder(ReceiptHeader header);
    ~ReceiptBuilder();
    ReceiptBuilder(ReceiptBuilder &&) noexcept;
    ReceiptBuilder &operator=(ReceiptBuilder &&) noexcept;

    // The run starts: times of lines and strays count from here. utc is the
    // wall-clock start for the receipt, at the moment given by at. Until it
    // is called, the builder's construction counts as the start.
    void begin(QDateTime utc = QDateTime::currentDateTimeUtc(),
               FlashClock::time_point at = FlashClock::now());

    // Bytes handed to the port, in order: the start command and every line
    // with its CR, exactly as written. Their SHA-256 is the receipt's "sent".
    void recordWrite(const QByteArray &bytes);

    // Line number (from 1, as the file counts lines) has gone out: it starts
    // at byte offset of the file, and its last byte was handed to the port at
    // lastByte. Its ACK time is counted from there.
    void recordLineSent(qint64 number, qint64 offset, FlashClock::time_point lastByte);

    // The ACK the session counted for the latest line sent. An ACK with no
    // line waiting for one is recorded as a duplicate.
    void recordAck(FlashClock::time_point at);
    // The same, given as the time from the line's last byte to its ACK (what
    // FlashEngine::acknowledged() tells).
    void recordAck(std::chrono::nanoseconds waited);

    // Any other byte from the device, as it arrived: an ACK the session did
    // not count (a duplicate), XON or XOFF (counted only: the device sends
    // them with every line), or anything else (listed and counted). Each is
    // put on the latest line sent (line 0 before the first).
    void recordStray(char byte, FlashClock::time_point at);

    // The run is over. cause: in words, as the error line gives it; empty
    // when delivered, and never empty otherwise (the schema requires one).
    // Once; nothing is recorded after it.
    void finish(ReceiptOutcome outcome, int exitCode, const QString &cause = QString(),
                QDateTime utc = QDateTime::currentDateTimeUtc());

    bool finished() const { return m_finished; }

    // The receipt as a JSON object, with "content_sha256".
    QJsonObject toJsonObject() const;
    // What the receipt file holds: the canonical JSON and a newline.
    QByteArray toJson() const;
    // Writes toJson() to path atomically: a temporary file in the same
    // folder, flushed to disk, renamed over path, the folder flushed too. A
    // crash leaves the old file or the new one, never part of one. False with
    // why in words when it cannot.
    bool write(const QString &path, QString *why) const;

private:
    struct Line
    {
        qint64 number;
        qint64 offset;
        FlashClock::time_point sent;
        std::optional<qint64> ackUs;
        qint64 duplicateAcks = 0;
        qint64 strayBytes = 0;
    };
    struct Stray
    {
        int byte;
        qint64 line;
        qint64 atUs;
        bool duplicateAck;
    };

    qint64 sinceBegin(FlashClock::time_point t) const;
    Line *currentLine();

    ReceiptHeader m_header;
    QDateTime m_startUtc;
    QDateTime m_endUtc;
    FlashClock::time_point m_start{};
    std::unique_ptr<QCryptographicHash> m_sent; // over every byte written, as it goes
    qint64 m_sentBytes = 0;
    std::vector<Line> m_lines;
    std::vector<Stray> m_listed;
    qint64 m_duplicateAcks = 0;
    qint64 m_strayBytes = 0;
    qint64 m_flowControlBytes = 0;
    ReceiptOutcome m_outcome = ReceiptOutcome::Interrupted;
    int m_exitCode = -1;
    QString m_cause;
    bool m_finished = false;
};

// Writes bytes to path atomically, as ReceiptBuilder::write() does.
bool WriteReceiptFile(const QString &path, const QByteArray &bytes, QString *why);

// Why folder is no safe place for receipts, or empty: a symbolic link that
// another user owns (and may turn to a folder of their choosing).
QString ReceiptFolderProblem(const QString &folder);

// Removes what a process killed while writing receipts left in folder: the
// temporary files of WriteReceiptFile and the empty files ReceiptPlace takes
// a receipt's name with, of receipts whose names start with prefix, and only
// files this user owns. The number removed.
int RemoveReceiptLeftovers(const QString &folder, const QString &prefix);

// The canonical JSON of a value: object members sorted by name, no white
// space, strings escaped only where JSON requires it (control characters as
// \b \f \n \r \t or \u00xx, '"' and '\'), everything else as UTF-8, numbers
// as integers where they are integral. For receipts, which hold only
// integers, this is RFC 8785's canonical form: Python's json.dumps(value,
// sort_keys=True, separators=(",", ":"), ensure_ascii=False) gives the same.
QByteArray ReceiptCanonicalJson(const QJsonValue &value);

// The hash a receipt object should carry: SHA-256 (lowercase hex) of its
// canonical JSON without "content_sha256".
QString ReceiptContentHash(QJsonObject receipt);

// What `hexvane receipt verify RECEIPT [FILE]` found.
struct ReceiptVerdict
{
    enum Status {
        Intact,         // the receipt is as written (and, with FILE, FILE was delivered)
        Unreadable,     // RECEIPT cannot be read
        NotAReceipt,    // not JSON, or not a receipt of a schema this version knows
        Altered,        // its content does not match its hash
        FileUnreadable, // FILE cannot be read
        OtherFile,      // FILE is not the receipt's file (size or SHA-256)
        NotDelivered,   // FILE is the receipt's file, but the run did not deliver it
        Contradicts,    // says delivered, but its own records (or FILE's lines) say otherwise
    };
    Status status = NotAReceipt;
    QString why;         // in words, for "hexvane: RECEIPT: <why>"; empty when intact
    QString summary;     // when intact: one line on what the receipt records
    QJsonObject receipt; // as read, once it parsed
};

// The largest receipt read: far above any receipt of a PIC's file (some 80
// bytes a line), and a bound for a file that is no receipt.
inline constexpr qint64 kMaxReceiptBytes = 64 * 1024 * 1024;

// Checks RECEIPT's integrity, and that a receipt that says delivered agrees
// with itself (its lines, in order, and bytes enough for them); with file,
// also that it is the file the receipt delivered, and that the bytes the
// receipt records as sent are those file would send. Only regular files are read.
ReceiptVerdict VerifyReceipt(const QString &receiptPath, const QString &filePath = QString());

// Where a board's receipt goes when --receipt names given: given itself for
// one board, unless it is a folder (exists as one, or ends with '/'), where
// it is "<port>.receipt.json"; for several boards and a file name, the port
// before the extension (r.json: r-COM1.json). The port's name is made safe
// for a file name: COM1, or ttyUSB0 for /dev/ttyUSB0.
QString ReceiptPathFor(const QString &given, const QString &portName, int boards);

// Whether a receipt's place names a folder by its last character: "receipts/",
// and on Windows "receipts\" too.
bool EndsInFolderSeparator(const QString &given);
