#pragma once

#include "engine/exitcodes.h"

#include <QJsonObject>
#include <QString>

// What the command line prints, and where: results on stdout, errors and the
// live progress on stderr, each written at once.
namespace out {

// Exit codes: engine/exitcodes.h.
using exitcode::Code;
using exitcode::kComplete;
using exitcode::kFileError;
using exitcode::kFileProblems;
using exitcode::kInterrupted;
using exitcode::kLedgerError;
using exitcode::kNoDevice;
using exitcode::kPortError;
using exitcode::kTimeout;
using exitcode::kUsage;

// text with every control character (C0, DEL, C1) and every character that
// turns the direction of text shown as an escape: "\n", "\r", "\t", "\e",
// "\x07", "\u202e". Names from devices and files can hold any of them; a
// terminal must get none raw (a forged line, a changed title). Stdout,
// Stderr and Error apply it to each line; the raw writers do not.
QString Printable(const QString &text);

// From the start of a command: a stdout or stderr that is closed under it
// stops being written, and ends nothing.
void IgnoreClosedOutput();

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
// flash --watch: every event from here on names this attempt (from 1); 0
// for none.
void SetEventAttempt(int attempt);

// "1 line", "2 lines".
QString Counted(qint64 n, const char *one, const char *many);

// Whether stderr is a terminal, where progress is redrawn in place.
bool StderrIsTerminal();
// Text written to stderr as it stands (no newline added): for redrawing.
void StderrRaw(const QByteArray &bytes);

} // namespace out
