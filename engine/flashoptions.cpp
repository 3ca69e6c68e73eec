/*
 * Turns a command's arguments into a FlashOptions, writes the matching usage and help texts, and
 * settles how a board is brought into its bootloader. Parsing walks the arguments once, finds each
 * option in kOptions and lets that entry's apply check and store the value; conflicts between
 * options and the saved defaults are handled only after the walk. The table is constant, so what
 * was parsed lives only in the caller's FlashOptions. EntryPlanFor expects options that have been
 * parsed already, as it fills in from the port's saved entry only what they leave open.
 */
#include "engine/flashoptions.h"

#include "engine/helptext.h"
#include "serial/ports.h"
#include "settings/appsettings.h"
#include "settings/settingskeys.h"

#include <QSysInfo>

namespace {

// Bits, so that one entry can serve both commands; a command sees an entry when takes &
// bitOf(command) is not zero.
enum Takes : unsigned { kFlash = 1, kStation = 2, kBoth = kFlash | kStation };

unsigned bitOf(FlashCommand command)
{
    return command == FlashCommand::Flash ? kFlash : kStation;
}

// What reading an option does: sets it, or says why its value will not do.
using Apply = QString (*)(FlashOptions &o, const QString &value, bool hasValue);

// The entries of kOptions fill these fields by position, so a new or moved field means touching
// every entry. longName must be set in each, as the parser and the help use it without a null
// check.
struct Option
{
    const char *shortName; // "-p", or null
    const char *longName;  // "--port"
    // The value's placeholder, or null for a flag. optionalValue: only as
    // --name=VALUE (--wait[=SECONDS]).
    const char *value;
    bool optionalValue;
    // Read only when a required value is absent, so flags and options with an optional value leave
    // it null.
    const char *missing; // "needs a port": when the value is missing
    unsigned takes;
    // In the usage line; null: none of its own (--json is in -q's).
    const char *usage;
    // The help of each command; a null station help: the flash one.
    const char *flashHelp;
    // An entry for the station alone has no flash help to fall back on, so it must set this one.
    const char *stationHelp;
    // An empty string means success; any other text becomes the parser's why as it stands.
    Apply apply;
};

QString pacing(FlashOptions &o, const QString &v, bool)
{
    if (v == QLatin1String("paced"))
        o.pacing = SerialLink::Pacing::Paced;
    else if (v == QLatin1String("unpaced"))
        o.pacing = SerialLink::Pacing::Unpaced;
    else if (v == QLatin1String("auto"))
        o.pacing = SerialLink::Pacing::Unknown;
    else
        return QStringLiteral("unknown link '%1': paced, unpaced or auto").arg(v);
    return {};
}

// Shared by --reset-pulse and --reset-wait. The target keeps its former value when the text is
// refused, and name is only for the message.
QString milliseconds(std::chrono::milliseconds *into, const char *name, const QString &v)
{
    const std::optional<std::chrono::milliseconds> ms = ParseEntryMilliseconds(v);
    if (!ms)
        return QStringLiteral("%1 needs whole milliseconds, 0 to %2")
            .arg(QLatin1String(name))
            .arg(kLongestEntryWait.count());
    *into = *ms;
    return {};
}

// Help texts: continuation lines as they are printed, after 21 columns.
const Option kOptions[] = {
    {"-p", "--port", "PORT", false, "a port", kBoth, "[-p PORT]...",
     HEXVANE_HELP_PORT,
     "a slot; several -p, or -p A,B",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         // The split keeps empty parts, so "A,,B", "A," and an empty value are all refused.
         // Repeated -p options add to the list in order, and a port named twice stays in it twice.
         for (const QString &port : v.split(QLatin1Char(','))) {
             if (port.trimmed().isEmpty())
                 return QStringLiteral("an empty port name");
             o.ports << port.trimmed();
         }
         return {};
     }},
    {"-s", "--speed", "SPEED", false, "a speed", kBoth, "[-s SPEED]",
     "@SPEEDS@, with or\nwithout \"bps\"; default: the saved speed, else 600",
     "as hexvane flash; default: the saved speed, else 600",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         const std::optional<qint32> baud = ParseSpeedText(v);
         if (!baud)
             return QStringLiteral("unknown speed '%1'").arg(v);
         // Replaces the line settings as a whole; speedGiven then keeps the saved ones from being
         // loaded over them at the end of parsing.
         o.settings = EightNOne(*baud);
         o.speedGiven = true;
         return {};
     }},
    {nullptr, "--station", "NAME", false, "a name", kStation, "[--station NAME]", nullptr,
     "the station's name in the ledger (default: the host's)",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         if (v.isEmpty())
             return QStringLiteral("--station needs a name");
         o.station = v;
         return {};
     }},
    {nullptr, "--ledger", "WHERE", false, "a file or a postgresql:// URL", kStation,
     "[--ledger WHERE]", nullptr, HEXVANE_HELP_LEDGER_FILE
     "server for several stations (rows wait in the station's\n"
     "own queue-NAME.sqlite while it cannot be reached)",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         if (v.isEmpty())
             return QStringLiteral("--ledger needs a file or a postgresql:// URL");
         o.ledger = v;
         return {};
     }},
    {nullptr, "--receipts", "DIR", false, "a folder", kStation, "[--receipts DIR]", nullptr,
     "write each attempt's receipt into DIR",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         if (v.isEmpty())
             return QStringLiteral("--receipts needs a folder");
         o.receipts = v;
         return {};
     }},
    {nullptr, "--boards", "N", false, "a number of boards, 1 or more", kStation, "[--boards N]",
     nullptr, "end the shift once N boards have been flashed",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         bool ok = false;
         o.boards = v.toInt(&ok);
         // 0 is refused here because in FlashOptions it stands for a shift without a board limit.
         if (!ok || o.boards < 1)
             return QStringLiteral("--boards needs a number of boards, 1 or more");
         return {};
     }},
    {nullptr, "--again", nullptr, false, nullptr, kStation, "[--again]", nullptr,
     "flash a board whose USB serial passed this shift again",
     [](FlashOptions &o, const QString &, bool) -> QString {
         o.again = true;
         return {};
     }},
    {"-q", "--quiet", nullptr, false, nullptr, kBoth, "[-q | --json]", "print errors only",
     "print failures only",
     [](FlashOptions &o, const QString &, bool) -> QString {
         o.quiet = true;
         return {};
     }},
    {nullptr, "--json", nullptr, false, nullptr, kBoth, nullptr,
     "one JSON object per line on stdout: start, progress, end",
     "one JSON object per line on stdout",
     [](FlashOptions &o, const QString &, bool) -> QString {
         o.json = true;
         return {};
     }},
    {nullptr, "--force", nullptr, false, nullptr, kBoth, "[--force]",
     "send the file even when the check finds problems",
     "flash FILE even when the check finds problems",
     [](FlashOptions &o, const QString &, bool) -> QString {
         o.force = true;
         return {};
     }},
    {nullptr, "--link", "KIND", false, "paced, unpaced or auto", kBoth, "[--link KIND]",
     "paced (a UART), unpaced (USB CDC-ACM, a pty) or auto (by\n"
     "the driver; the default): on a paced link, an ACK sooner\n"
     "than the line can have arrived is a duplicate, refused",
     "paced, unpaced or auto (default): as hexvane flash", pacing},
    {nullptr, "--reset", "SEQ", false, "a sequence", kBoth, "[--reset SEQ]",
     "reset into the bootloader first: none, dtr, rts, dtr+rts or\n"
     "custom:D1|W50|D0 (W in ms); default: the port's [Reset]",
     "as hexvane flash, before each board",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         QString why;
         // Parsed only to report a bad sequence at once; what is kept is the text. EntryPlanFor
         // builds the plan from it later, with the final pulse and wait, so a --reset-pulse that
         // follows --reset still counts.
         if (!ParseResetSequence(v, o.resetPulse, o.resetWait, &why))
             return why;
         o.reset = v;
         return {};
     }},
    {nullptr, "--reset-pulse", "MS", false, "milliseconds", kBoth, "[--reset-pulse MS]",
     "how long dtr, rts, dtr+rts hold the line off (100)", "as hexvane flash",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         return milliseconds(&o.resetPulse, "--reset-pulse", v);
     }},
    {nullptr, "--reset-wait", "MS", false, "milliseconds", kBoth, "[--reset-wait MS]",
     "the wait after the reset or the text (200)", "as hexvane flash",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         return milliseconds(&o.resetWait, "--reset-wait", v);
     }},
    {nullptr, "--enter", "TEXT", false, "a text", kBoth, "[--enter TEXT]",
     "a text for the firmware to jump to its bootloader (\\r \\xNN)", "as hexvane flash",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         QString why;
         // A check only: the text is stored with its escapes still in it, the same form a saved
         // entry has.
         if (!DecodeEnterText(v, &why))
             return QStringLiteral("--enter: ") + why;
         o.enter = v;
         return {};
     }},
    {nullptr, "--enter-speed", "BAUD", false, "a speed", kBoth, "[--enter-speed BAUD]",
     "the text's line speed (default: -s)", "as hexvane flash",
     [](FlashOptions &o, const QString &v, bool) -> QString {
         QString digits = v;
         if (digits.endsWith(QLatin1String("bps")))
             digits.chop(3);
         bool ok = false;
         const qint64 baud = digits.toLongLong(&ok);
         // The digit test turns away a leading sign, such as "+9600", which toLongLong would
         // accept. The range is tested while the number is still 64 bits wide, so the cast to
         // qint32 below cannot overflow. Any speed in the range will do, not just those of
         // kLineSpeeds.
         if (!ok || digits.isEmpty() || !digits.at(0).isDigit() || baud < 50 || baud > 4000000)
             return QStringLiteral("--enter-speed needs a speed in bps, 50 to 4000000");
         o.enterSpeed = qint32(baud);
         return {};
     }},
    {nullptr, "--watch", nullptr, false, nullptr, kFlash, "[--watch]",
     "flash again each time FILE changes, until Ctrl+C", nullptr,
     [](FlashOptions &o, const QString &, bool) -> QString {
         o.watch = true;
         return {};
     }},
    {nullptr, "--receipt", "PATH", false, "a file or a folder", kFlash, "[--receipt PATH]",
     "write a receipt: a file, or a folder (" HEXVANE_HELP_FOLDER_END ")", nullptr,
     [](FlashOptions &o, const QString &v, bool) -> QString {
         if (v.isEmpty())
             return QStringLiteral("--receipt needs a file or a folder");
         o.receipt = v;
         return {};
     }},
    {nullptr, "--wait", "SECONDS", true, nullptr, kFlash, "[--wait[=SECONDS]]",
     "wait (at most SECONDS) for every port to appear and\n"
     "be openable, then flash at once",
     nullptr,
     [](FlashOptions &o, const QString &v, bool hasValue) -> QString {
         o.wait = true;
         // A bare --wait sets no limit. hasValue tells it from "--wait=", whose empty value goes
         // on to the number check and is refused.
         if (!hasValue)
             return {};
         bool ok = false;
         const double s = v.toDouble(&ok);
         if (!ok || s <= 0 || s > 1e6)
             return QStringLiteral("--wait=SECONDS needs a number of seconds above 0");
         // Converted to whole milliseconds with any rest cut off: --wait=2.5 gives 2500 ms.
         o.waitLimit = std::chrono::milliseconds(qint64(s * 1000));
         return {};
     }},
    {nullptr, "--window", nullptr, false, nullptr, kStation, "[--window]", nullptr,
     "the station window, one tile per slot (needs a display)",
     [](FlashOptions &o, const QString &, bool) -> QString {
         o.window = true;
         return {};
     }},
};

// Column where an option's help starts.
constexpr int kHelpColumn = 21;

// The left column of the help. Six spaces stand in for the "  -p, " of an option without a short
// name, so that the long names line up.
QString nameOf(const Option &op)
{
    QString text = op.shortName ? QStringLiteral("  %1, %2")
                                      .arg(QLatin1String(op.shortName), QLatin1String(op.longName))
                                : QStringLiteral("      ") + QLatin1String(op.longName);
    if (op.value)
        text += op.optionalValue ? QStringLiteral("[=%1]").arg(QLatin1String(op.value))
                                 : QLatin1Char(' ') + QLatin1String(op.value);
    return text;
}

} // namespace

// Takes its own copy of the text, as the suffix is cut off it: "115200bps" is read as "115200".
// The first character must be a digit, which refuses "+9600", and the number must then pass
// IsLineSpeed.
std::optional<qint32> ParseSpeedText(QString text)
{
    if (text.endsWith(QLatin1String("bps")))
        text.chop(3);
    bool ok = false;
    const qint32 baud = text.toInt(&ok);
    if (!ok || text.isEmpty() || !text.at(0).isDigit() || !IsLineSpeed(baud))
        return std::nullopt;
    return baud;
}

// Built from kLineSpeeds, so the help follows that list when it changes.
QString LineSpeedsText()
{
    QStringList speeds;
    for (const qint32 s : kLineSpeeds)
        speeds << QString::number(s);
    return speeds.join(QLatin1Char(' '));
}

QString DefaultStationName()
{
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("station") : host;
}

// Writes into o as it goes, so after a false return o may be partly filled. It should start out
// fresh: a file name already in it makes the first FILE look like a second one. A repeated option
// overwrites its earlier value, except for ports, which add up.
bool ParseFlashOptions(FlashCommand command, const QStringList &args, FlashOptions *o, QString *why)
{
    const unsigned bit = bitOf(command);
    const QString name =
        command == FlashCommand::Flash ? QStringLiteral("flash") : QStringLiteral("station");
    bool optionsEnd = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        // A lone "-" counts as a file name, and after "--" so does everything else, even "--port".
        if (optionsEnd || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            if (!o->file.isEmpty()) {
                *why = QStringLiteral("%1 takes one file").arg(name);
                return false;
            }
            o->file = arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnd = true;
            continue;
        }
        const Option *found = nullptr;
        bool hasValue = false;
        QString value;
        for (const Option &op : kOptions) {
            // An option of the other command is passed over here and so ends up reported as
            // unknown: --watch for the station, for example.
            if (!(op.takes & bit))
                continue;
            const QString longName = QLatin1String(op.longName);
            // "--port" or "--port=COM1", not "--portable": a near miss is an unknown option.
            if (arg == longName || (op.shortName && arg == QLatin1String(op.shortName))) {
                found = &op;
            } else if (op.value && arg.startsWith(longName + QLatin1Char('='))) {
                // Only long names take the "=" form, and only when the option has a value:
                // "-p=COM1" and "--quiet=1" match nothing. For "--port=COM1" the name is 6
                // characters long, so the value starts at index 7.
                found = &op;
                hasValue = true;
                value = arg.mid(longName.size() + 1);
            }
            if (found)
                break;
        }
        if (!found) {
            *why = QStringLiteral("unknown option '%1'").arg(arg);
            return false;
        }
        // A required value is the next argument whatever it looks like, so "--enter -x" takes "-x"
        // as the text. An optional value is not looked for there: in "--wait 5" the 5 is read as
        // FILE.
        if (found->value && !hasValue && !found->optionalValue) {
            if (i + 1 >= args.size()) {
                *why = QStringLiteral("%1 needs %2").arg(arg, QLatin1String(found->missing));
                return false;
            }
            value = args[++i];
            hasValue = true;
        }
        if (const QString problem = found->apply(*o, value, hasValue); !problem.isEmpty()) {
            *why = problem;
            return false;
        }
    }
    // Conflicts are checked after the loop, so the order in which the options were typed does not
    // matter.
    if (o->quiet && o->json) {
        *why = QStringLiteral("-q and --json do not go together");
        return false;
    }
    if (o->window && (o->quiet || o->json)) {
        *why = QStringLiteral("--window shows the station itself: no -q or --json");
        return false;
    }
    if (o->file.isEmpty()) {
        *why = QStringLiteral("no file to flash");
        return false;
    }
    // Has to wait until all arguments are read, since -s may come last. With nothing saved, the
    // default settings of FlashOptions stay, and both flags remain false, which speedOrigin()
    // reports as Default.
    if (!o->speedGiven) {
        if (const std::optional<LineSettings> saved = AppSettings::SavedLineSettings()) {
            o->settings = *saved;
            o->speedSaved = true;
        }
    }
    if (command == FlashCommand::Station && o->station.isEmpty())
        o->station = DefaultStationName();
    return true;
}

// Reset and enter text are settled separately: one may come from the command line and the other
// from the saved entry. The pulse, wait and enter speed always come from the options, also for a
// saved sequence.
std::optional<EntryPlan> EntryPlanFor(const FlashOptions &o, const PortTarget &target,
                                      const PortTable &table, QString *why)
{
    EntryOptions e;
    e.pulse = o.resetPulse;
    e.wait = o.resetWait;
    e.enterSpeed = o.enterSpeed;
    // With both given, the saved entry is not looked up at all, so an unusable one cannot stop the
    // run. With one given, only the saved half of the other is checked.
    if (!o.reset || !o.enter) {
        // The entry of the COM number the device has, however it was named.
        int number = target.number;
        // Each source is asked only while the ones before gave no number above 0: the target's own
        // number, its name, the port table, then the system.
        if (number <= 0)
            number = ComNumberOf(target.name);
        if (number <= 0 && !target.device.isEmpty())
            number = table.numberOf(target.device);
        if (number <= 0)
            number = SystemComNumberOf(target.device);
        // Without a COM number there is no saved entry to look for, and the plan is made from the
        // given options alone.
        if (number > 0) {
            const AppSettings::SavedEntry saved = AppSettings::SavedEntryOf(number);
            const QString key = QLatin1String(settingskeys::kPortPrefix) + QString::number(number);
            QString problem;
            if (!o.reset && !saved.reset.isEmpty()) {
                // Checked here rather than left to MakeEntryPlan, so that the message can name the
                // section, the key and the place where the faulty entry is kept.
                if (!ParseResetSequence(saved.reset, e.pulse, e.wait, &problem)) {
                    *why = QStringLiteral("[%1] %2 in %3: %4")
                               .arg(QLatin1String(settingskeys::kResetSection), key,
                                    AppSettings::Location(), problem);
                    return std::nullopt;
                }
                e.reset = saved.reset;
            }
            if (!o.enter && !saved.enter.isEmpty()) {
                if (!DecodeEnterText(saved.enter, &problem)) {
                    *why = QStringLiteral("[%1] %2%3 in %4: %5")
                               .arg(QLatin1String(settingskeys::kResetSection), key,
                                    QLatin1String(settingskeys::kEnterSuffix),
                                    AppSettings::Location(), problem);
                    return std::nullopt;
                }
                e.enter = saved.enter;
            }
        }
    }
    // Tests whether the option was given, not what it holds, so a given "none" still keeps the
    // saved sequence out.
    if (o.reset)
        e.reset = *o.reset;
    if (o.enter)
        e.enter = *o.enter;
    return MakeEntryPlan(e, why);
}

QString FlashOptionsUsage(FlashCommand command)
{
    const QString head = command == FlashCommand::Flash ? QStringLiteral("Usage: hexvane flash")
                                                        : QStringLiteral("Usage: hexvane station");
    QStringList parts;
    for (const Option &op : kOptions) {
        // An entry without a usage text is left out, as --json is, being shown already in "[-q |
        // --json]".
        if ((op.takes & bitOf(command)) && op.usage)
            parts << QLatin1String(op.usage);
    }
    parts << QStringLiteral("[--] FILE");
    QString text = head;
    int width = int(head.size());
    const QString indent(head.size(), QLatin1Char(' '));
    for (const QString &part : std::as_const(parts)) {
        // Wraps between parts, not inside one, to stay within 80 columns; the 1 is the space
        // before the part. For flash the head is 20 wide, so "[-p PORT]..." with its 12 characters
        // brings the line to 33.
        if (width + 1 + part.size() > 80) {
            text += QLatin1Char('\n') + indent;
            width = int(indent.size());
        }
        text += QLatin1Char(' ') + part;
        width += 1 + int(part.size());
    }
    return text + QLatin1Char('\n');
}

QString FlashOptionsHelp(FlashCommand command)
{
    QString text = QStringLiteral("Options:\n");
    const QString indent(kHelpColumn, QLatin1Char(' '));
    const auto add = [&](QString name, QString help) {
        // The speeds go in before the line breaks are indented, so that every continuation line of
        // the finished text starts at kHelpColumn.
        help.replace(QLatin1String("@SPEEDS@"), LineSpeedsText());
        help.replace(QLatin1String("\n"), QLatin1Char('\n') + indent);
        // A name needs two spaces between it and its help. "  -p, --port PORT" is 17 wide and is
        // padded to 21; "      --reset-pulse MS" is 22 wide, so its help starts at 24 instead.
        if (name.size() + 2 > kHelpColumn)
            name += QStringLiteral("  ");
        else
            name = name.leftJustified(kHelpColumn);
        text += name + help + QLatin1Char('\n');
    };
    for (const Option &op : kOptions) {
        if (!(op.takes & bitOf(command)))
            continue;
        const char *help =
            command == FlashCommand::Station && op.stationHelp ? op.stationHelp : op.flashHelp;
        add(nameOf(op), QLatin1String(help));
    }
    // These two are not in kOptions: the parser handles "--" itself, and help is looked for before
    // it runs. They are therefore added by hand, and FlashOptionNames does not return them.
    add(QStringLiteral("  --"), QStringLiteral("the end of the options: FILE may start with '-'"));
    add(QStringLiteral("  -h, --help"), QStringLiteral("show this help"));
    return text;
}

// Names come in table order, the short one before its long one, without values or placeholders.
QStringList FlashOptionNames(FlashCommand command)
{
    QStringList names;
    for (const Option &op : kOptions) {
        if (!(op.takes & bitOf(command)))
            continue;
        if (op.shortName)
            names << QLatin1String(op.shortName);
        names << QLatin1String(op.longName);
    }
    return names;
}
