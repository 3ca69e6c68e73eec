#pragma once

#include "engine/flashsession.h"
#include "engine/receipt.h"

#include <QString>
#include <optional>

// How the front ends without a window (the command line, the station) name a
// session's outcome and which exit code it gives, one list for all: --json,
// the ledger, the receipts and the process's status say the same.

// "completed", "timeout", "interrupted", "file-error", "port-error",
// "port-lost", "file-problems", "nothing-to-send".
QString SessionOutcomeName(FlashSession::Outcome outcome);

// 0 completed, 1 timeout, 3 file, 4 port, 5 file problems, 130 interrupted.
int SessionExitCode(FlashSession::Outcome outcome);

ReceiptOutcome SessionReceiptOutcome(FlashSession::Outcome outcome);
