#pragma once

// The process's exit codes, for every front end (hexvane flash, check,
// ports, receipt, station, ledger, the station window), as --help, the man
// page and the README document them. One list: a session's outcome maps to
// one of these in engine/sessionoutcome.cpp, and nowhere else is a number
// spelled.
namespace exitcode {

enum Code : int {
    kComplete = 0,
    kTimeout = 1,
    kUsage = 2,
    kFileError = 3, // the file, or a receipt that cannot be written
    kPortError = 4,
    kFileProblems = 5,
    kNoDevice = 6,    // flash --wait: no device appeared in time
    kLedgerError = 7, // station, ledger: the ledger cannot be opened, read or written
    kInterrupted = 130,
};

} // namespace exitcode
