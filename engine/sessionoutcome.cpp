/*
 * Maps a session's outcome to a text, an exit code and a receipt outcome by three separate
 * switches. They hold no state and have no default label, so a value outside the listed cases
 * reaches the return after the switch. An outcome added to the enum needs a case in each of the
 * three.
 */
#include "engine/sessionoutcome.h"

#include "engine/exitcodes.h"

using Outcome = FlashSession::Outcome;

QString SessionOutcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Completed:
        return QStringLiteral("completed");
    case Outcome::TimedOut:
        return QStringLiteral("timeout");
    // Cancelled and Stopped share a result in all three mappings.
    case Outcome::Cancelled:
    case Outcome::Stopped:
        return QStringLiteral("interrupted");
    case Outcome::FileFailed:
        return QStringLiteral("file-error");
    case Outcome::PortFailed:
        return QStringLiteral("port-error");
    case Outcome::PortLost:
        return QStringLiteral("port-lost");
    case Outcome::FileRefused:
        return QStringLiteral("file-problems");
    case Outcome::NothingToSend:
        return QStringLiteral("nothing-to-send");
    }
    // A null string, which none of the cases gives.
    return {};
}

// Coarser than the name: PortFailed and PortLost give one code, and so do FileFailed and
// NothingToSend, so a caller that must tell them apart needs the name.
int SessionExitCode(Outcome o)
{
    switch (o) {
    case Outcome::Completed:
        return exitcode::kComplete;
    case Outcome::TimedOut:
        return exitcode::kTimeout;
    case Outcome::Stopped:
    case Outcome::Cancelled:
        return exitcode::kInterrupted;
    case Outcome::FileFailed:
    case Outcome::NothingToSend:
        return exitcode::kFileError;
    case Outcome::PortFailed:
    case Outcome::PortLost:
        return exitcode::kPortError;
    case Outcome::FileRefused:
        return exitcode::kFileProblems;
    }
    // The fallback is a failure code, so an unlisted value does not pass for a completed session.
    return exitcode::kFileError;
}

ReceiptOutcome SessionReceiptOutcome(Outcome o)
{
    switch (o) {
    case Outcome::Completed:
        return ReceiptOutcome::Delivered;
    case Outcome::TimedOut:
        return ReceiptOutcome::Timeout;
    case Outcome::PortLost:
        return ReceiptOutcome::PortLost;
    case Outcome::Cancelled:
    case Outcome::Stopped:
        return ReceiptOutcome::Interrupted;
    case Outcome::FileFailed:
        return ReceiptOutcome::FileError;
    case Outcome::PortFailed:
        return ReceiptOutcome::PortError;
    case Outcome::FileRefused:
        return ReceiptOutcome::FileProblems;
    case Outcome::NothingToSend:
        return ReceiptOutcome::NothingToSend;
    }
    return ReceiptOutcome::Interrupted;
}
