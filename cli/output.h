#pragma once

#include <QJsonObject>
#include <QString>

// What the command line prints, and where: results on stdout, errors and the
// live progress on stderr, each written at once.
namespace out {

// Exit codes, as documented in --help and the README.
enum Code : int {
    kComplete = 0,
    kTimeout = 1,
    kUsage = 2,
    kFileError = 3,
    kPortError = 4,
    kFileProblems = 5,
    kNoDevice = 6,    // flash --wait: no device appeared in time
    kLedgerError = 7, // station, ledger: the ledger cannot be opened or read
    kInterrupted = 130,
};

void Stdout(const QString &line); // a newline is added
void StdoutRaw(const QByteArray &bytes);
void Stderr(const QString &line); // a newline is added
// "hexvane: <what>: <why>" on stderr.
void Error(const QString &what, const QString &why);
// One JSON object as one line on stdout.
void Json(const QJsonObject &object);
// What every event of `flash --json` and `check --json` names as its
// "schema" (docs/schema/flash-event.schema.json).
inline constexpr char kEventSchema[] = "hexvane-flash-event/1";
// One event: object with its "schema", as one line on stdout.
void Event(QJsonObject object);

// "1 line", "2 lines".
QString Counted(qint64 n, const char *one, const char *many);

// Whether stderr is a terminal, where progress is redrawn in place.
bool StderrIsTerminal();
// Text written to stderr as it stands (no newline added): for redrawing.
void StderrRaw(const QByteArray &bytes);

} // namespace out
