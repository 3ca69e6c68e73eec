/*
 * Translates the way a flash session ended into a word, a process exit code and a receipt outcome,
 * and parses a line speed given as text. The three translations are separate switches over one
 * enum, so a new outcome needs a case in each. Nothing here keeps state.
 */
#include "engine/sessionoutcome.h"

using Outcome = FlashSession::Outcome;

QString SessionOutcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Completed:
        return QStringLiteral("completed");
    case Outcome::TimedOut:
        return QStringLiteral("timeout");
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
    return {};
}

int SessionExitCode(Outcome o)
{
    switch (o) {
    case Outcome::Completed:
        return 0;
    case Outcome::TimedOut:
        return 1;
    case Outcome::Stopped:
    // 130 is 128 + 2, the shell convention for a process ended by SIGINT.
    case Outcome::Cancelled:
        return 130;
    case Outcome::FileFailed:
    case Outcome::NothingToSend:
        return 3;
    case Outcome::PortFailed:
    case Outcome::PortLost:
        return 4;
    case Outcome::FileRefused:
        return 5;
    }
    // Reached only by a value without a case; being nonzero, it can't pass for success.
    return 3;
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

std::optional<qint32> ParseSpeedText(QString text)
{
    // The suffix is optional and case-sensitive: "9600bps" becomes "9600", while "9600BPS" stays
    // whole and fails in toInt().
    if (text.endsWith(QLatin1String("bps")))
        text.chop(3);
    bool ok = false;
    const qint32 baud = text.toInt(&ok);
    // toInt() also accepts a sign or leading space, so "+9600" converts; the first-digit test
    // rejects it.
    if (!ok || text.isEmpty() || !text.at(0).isDigit() || !IsLineSpeed(baud))
        return std::nullopt;
    return baud;
}
