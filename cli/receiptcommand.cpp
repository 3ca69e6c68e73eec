// hexvane receipt verify RECEIPT [FILE]: whether a flash receipt is as it was
// written, and whether FILE is the file it delivered.

#include "cli/commands.h"
#include "cli/output.h"

#include "engine/receipt.h"

namespace cli {

// The exit codes listed here must match what Receipt returns below: 3 for either Unreadable
// status, 5 for the statuses that fall out of its switch. A change to one needs the same change to
// the other.
const char kReceiptHelp[] = R"(Usage: hexvane receipt verify [--] RECEIPT [FILE]

Checks a receipt that hexvane flash --receipt wrote: that its content matches
the hash it carries, so it was not edited after it was written, and that one
saying delivered agrees with itself. With FILE, also that FILE is the file the
receipt delivered (the same size and SHA-256), that the run delivered it and
that the bytes it sent are those FILE sends. On success one line on stdout
says what the receipt records; otherwise the reason goes to stderr.

A receipt says "delivered", never "verified": this protocol cannot read the
device's memory back. Its hash shows an edit, not a forgery: whoever edits a
receipt can compute a new hash.

Options:
  --                 the end of the options: RECEIPT may start with '-'
  -h, --help         show this help

Example:
  hexvane flash -p COM1 --receipt fw.receipt.json fw.hex
  hexvane receipt verify fw.receipt.json fw.hex

Exit codes:
  0    the receipt is intact (and, with FILE, FILE was delivered)
  2    usage error
  3    RECEIPT or FILE cannot be read (or is no regular file, or RECEIPT is
       larger than 64 MiB)
  5    RECEIPT is not a receipt, was changed or contradicts itself, FILE is
       another file, or the run did not deliver FILE
)";

int Receipt(const QStringList &args)
{
    // Checked first because args.first() below needs a list that is not empty.
    if (args.isEmpty())
        return UsageError(QStringLiteral("receipt needs a command: verify"));
    if (args.first() != QLatin1String("verify"))
        return UsageError(QStringLiteral("unknown receipt command '%1': verify").arg(args.first()));
    QStringList paths;
    bool optionsEnd = false;
    // mid(1) leaves out the word "verify". Only the first "--" is taken as the end of the options;
    // after it each argument is a path, even a second "--". So "verify -- -r.json fw.hex" gives
    // the paths "-r.json" and "fw.hex", while without the "--" the first of them would be an
    // unknown option.
    for (const QString &arg : args.mid(1)) {
        if (!optionsEnd && arg == QLatin1String("--")) {
            optionsEnd = true;
        } else if (!optionsEnd && arg.startsWith(QLatin1Char('-')) && arg != QLatin1String("-")) {
            return UsageError(QStringLiteral("unknown option '%1'").arg(arg));
        } else {
            paths << arg;
        }
    }
    if (paths.isEmpty())
        return UsageError(QStringLiteral("receipt verify needs a receipt"));
    if (paths.size() > 2)
        return UsageError(QStringLiteral("receipt verify takes a receipt and at most one file"));
    const QString receipt = paths.first();
    // With one path the file stays empty, which asks for a check of the receipt alone.
    const QString file = paths.size() > 1 ? paths[1] : QString();

    const ReceiptVerdict verdict = VerifyReceipt(receipt, file);
    // There is no default, so a compiler that warns about unhandled enumerators points here when a
    // status is added.
    switch (verdict.status) {
    case ReceiptVerdict::Intact:
        out::Stdout(receipt + QStringLiteral(": ") + verdict.summary);
        return out::kComplete;
    case ReceiptVerdict::Unreadable:
        out::Error(receipt, verdict.why);
        return out::kFileError;
    // The message names the file here, not the receipt, so the user sees which of the two could
    // not be read.
    case ReceiptVerdict::FileUnreadable:
        out::Error(file, verdict.why);
        return out::kFileError;
    // These five share one ending: the reason in verdict.why, under the receipt's name, and the
    // code for file problems.
    case ReceiptVerdict::NotAReceipt:
    case ReceiptVerdict::Altered:
    case ReceiptVerdict::OtherFile:
    case ReceiptVerdict::NotDelivered:
    case ReceiptVerdict::Contradicts:
        break;
    }
    out::Error(receipt, verdict.why);
    return out::kFileProblems;
}

} // namespace cli
