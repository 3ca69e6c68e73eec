/*
 * Decides whether the process's arguments belong to the window or to the command line, and in the
 * second case runs the named command and returns its exit code. IsCommandLine, IsStationWindow and
 * RunCommandLine all step over leading window options with firstArgument, so they agree on which
 * word is the command. RunCommandLine needs such a word to exist, so it is to be called only when
 * IsCommandLine has returned true. Version and help requests are answered here; the other commands
 * get the arguments after their name. A word that names nothing becomes a usage error, with a near
 * command name suggested if there is one.
 */
#include "cli/cli.h"

#include "cli/commands.h"
#include "cli/output.h"

#include "engine/flashoptions.h"
#include "engine/helptext.h"
#include "engine/nativepath.h"
#include "station/stationoptions.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// What differs by system; see engine/helptext.h for the parts the options share.
#ifdef Q_OS_WIN
#define HEXVANE_USAGE_HELP "--help | /?"
#define HEXVANE_USAGE_INTERRUPTED \
    "  130  interrupted (Ctrl+C or Ctrl+Break in its console): the run stops\n" \
    "       before its next line\n"
// These macros are ordinary string literals placed between raw ones, so they need their own \n and
// doubled backslashes: \\\\.\\COM12 here prints as \\.\COM12.
#define HEXVANE_USAGE_PORT \
    "  -p, --port PORT    COM1 to COM256: COM12, or \\\\.\\COM12 as Windows names\n" \
    "                     it; serial:SERIAL (the USB serial number) or usb:PATH\n" \
    "                     (the USB socket's location path); default: saved port\n"
#define HEXVANE_USAGE_PORTS "list every COM port: the device each is and whether it opens"
#define HEXVANE_FLASH_EXAMPLES \
    "  hexvane flash -p COM12 -s 115200 C:\\Firmware\\fw.hex\n" \
    "  hexvane flash -p COM3 --wait=30 --receipt receipts\\ fw.hex\n" \
    "  hexvane flash /?\n"
#define HEXVANE_PORTS_ABOUT \
    "Lists every COM port the system has (COM1 to COM256): what Windows\n" \
    "reports of it (the device's name in Device Manager, its maker, serial\n" \
    "number, USB ids) and whether it can be opened now, and if not why.\n"
#else
#define HEXVANE_USAGE_HELP "--help"
#define HEXVANE_USAGE_INTERRUPTED \
    "  130  interrupted (SIGINT or SIGTERM): the run stops before its next line\n"
#define HEXVANE_USAGE_PORT \
    "  -p, --port PORT    COM1 to COM8 (numbered as the window numbers them), a\n" \
    "                     device path such as /dev/ttyUSB0, serial:SERIAL (the USB\n" \
    "                     serial number) or usb:PATH (the USB socket, a\n" \
    "                     /dev/serial/by-path name); default: the saved port\n"
#define HEXVANE_USAGE_PORTS "list COM1 to COM8: the device each stands for and whether it opens"
#define HEXVANE_FLASH_EXAMPLES \
    "  hexvane flash -p COM1 -s 115200 fw.hex\n" \
    "  hexvane flash -p COM2 --wait=30 --receipt receipts/ fw.hex\n"
#define HEXVANE_PORTS_ABOUT \
    "Lists each of COM1 to COM8 that has a device: the device (and its by-id\n" \
    "name), what the system reports of it (description, manufacturer, serial\n" \
    "number, USB ids), whether it can be opened now, and if not why, and the -p\n" \
    "serial:SERIAL and usb:PATH that name it alone (the two ports of a dual\n" \
    "adapter share a serial number: usb:PATH tells them apart).\n"
#endif

// The raw literal is closed and reopened around each macro, and the compiler joins the pieces into
// one string. @SPEEDS@ is still in it, so print it through usage(), which fills that in.
const char kUsage[] = R"(Usage:
  hexvane [FILE]          open the window (FILE fills in the file to send)
  hexvane flash [-p PORT]... [-s SPEED] [-q | --json] [--force]
                [--link KIND] [--reset SEQ] [--enter TEXT] [--watch]
                [--receipt PATH] [--wait[=SECONDS]] [--] FILE
  hexvane check [--json] [--] FILE
  hexvane ports [--json]
  hexvane receipt verify [--] RECEIPT [FILE]
  hexvane station [-p PORT]... [-s SPEED] [--ledger WHERE] [--window] FILE
  hexvane ledger [--json] [--since DATE] [--serial SERIAL]
  hexvane ledger verify [--ledger WHERE]
  hexvane )" HEXVANE_USAGE_HELP R"( | --version

Commands:
  flash   send FILE to the bootloader on PORT, each line paced by its ACK;
          several -p (or -p COM1,COM2,...) flash every board at once
  check   check FILE as Intel HEX records and list every problem by line
  ports   )" HEXVANE_USAGE_PORTS R"(
  receipt verify RECEIPT [FILE]: whether a flash receipt is as written, and
          FILE the file it delivered
  station flash FILE once into each board that appears on a slot's port
          (a production station); every attempt a row of the ledger
  ledger  list the station's attempts and the counts per outcome; verify:
          whether each station's chain of rows is whole
  help    this help; help COMMAND (or COMMAND --help): that command's own

Options:
)" HEXVANE_USAGE_PORT R"(  -s, --speed SPEED  @SPEEDS@, with or
                     without "bps"; default: the saved speed, else 600
  -q, --quiet        print errors only
      --json         one JSON object per line on stdout
      --force        flash a file even when the check finds problems
      --link KIND    paced, unpaced or auto (default): see hexvane flash --help
      --wait[=SECONDS]  wait for the ports to appear (flash)
  --                 the end of the options: FILE may start with '-'
  -h, --help         show this help
  -V, --version      show the version

The command line reads the window's saved port and speed but never writes
them. Completion is reported once the last line has been sent: the device
restarts into the new firmware on the end record and may never answer it.
The window needs a display; the commands do not.

Exit codes:
  0    flash complete on every board; check found no problems
  1    the device stopped answering (timeout)
  2    usage error (unknown command or option, unknown speed or port, no
       file; the window with no display)
  3    the file cannot be opened or read, is empty, or changed during the run
  4    the port cannot be opened, or went away during the run
  5    the file check found problems (flash without --force refuses the file)
  6    flash --wait: no device appeared in time
  7    the ledger cannot be opened or read (station, ledger)
)" HEXVANE_USAGE_INTERRUPTED R"(With several boards the code is that of the first failing board, in the
order the ports were given.
)";

const char kFlashAbout[] = R"(
Checks FILE as hexvane check does, then sends it to the bootloader on PORT:
the start command, then each line, paced by the device's ACK. Several -p (or
-p COM1,COM2,...) flash the same file into every board at once.

)";

// The raw string opens just before a line break, so the text begins with an empty line's worth of
// space after the options that flashHelp() puts in front of it.
const char kFlashTail[] = R"(
Examples:
)" HEXVANE_FLASH_EXAMPLES R"(
Exit codes:
  0    flash complete on every board
  1    the device stopped answering (timeout)
  2    usage error (unknown option, unknown speed or port, no file)
  3    the file cannot be read, is empty or changed; receipt not written
  4    the port cannot be opened or went away; serial: or usb: found no
       device or several
  5    the file check found problems (nothing is sent without --force)
  6    --wait: no device appeared in time
  130  interrupted ()" HEXVANE_HELP_STOPPED R"(): stops before its next line
With several boards, the code of the first failing board in -p order.
)";

// Usage and option texts come from the shared flash options, built for FlashCommand::Flash; only
// the description, examples and exit codes are kept here.
QString flashHelp()
{
    return FlashOptionsUsage(FlashCommand::Flash) + QLatin1String(kFlashAbout) +
           FlashOptionsHelp(FlashCommand::Flash) + QLatin1String(kFlashTail);
}

const char kCheckHelp[] = R"(Usage: hexvane check [--json] [--] FILE

Checks FILE as Intel HEX records: prints the lines, records and data bytes,
the address ranges and whether there is an end record, then every problem
by line. Nothing is sent.

Options:
      --json         the result as one JSON object on stdout
  --                 the end of the options: FILE may start with '-'
  -h, --help         show this help

Example:
  hexvane check )" HEXVANE_HELP_FILE R"(

Exit codes:
  0    no problems
  2    usage error (unknown option, no file)
  3    the file cannot be opened or read
  5    the file has problems
)";

const char kPortsHelp[] = R"(Usage: hexvane ports [--json]

)" HEXVANE_PORTS_ABOUT R"(
Options:
      --json         one JSON object per port on stdout
  -h, --help         show this help

Example:
  hexvane ports

Exit codes:
  0    the list is printed (also when no port has a device)
  2    usage error (unknown option)
)";

// A wrapper, since the command table holds functions and not strings: some of the help texts are
// put together only when asked for.
QString checkHelp()
{
    return QLatin1String(kCheckHelp);
}
QString portsHelp()
{
    return QLatin1String(kPortsHelp);
}
QString receiptHelp()
{
    return QLatin1String(cli::kReceiptHelp);
}
QString ledgerHelp()
{
    return QLatin1String(cli::kLedgerHelp);
}
QString usage()
{
    QString text = QLatin1String(kUsage);
    return text.replace(QLatin1String("@SPEEDS@"), LineSpeedsText());
}

// One command name and the function that builds its help. It does not run the command:
// RunCommandLine does that with its own comparisons.
struct Command
{
    const char *name;
    QString (*help)();
};

// The names that count as commands, for IsCommandLine, for help and for suggestions. A name added
// here also needs a branch in RunCommandLine; without one it would be recognised and then end in
// unknownCommand.
const Command kCommands[] = {
    {"flash", flashHelp},     {"check", checkHelp},          {"ports", portsHelp},
    {"receipt", receiptHelp}, {"station", cli::StationHelp}, {"ledger", ledgerHelp},
    {"help", usage},
};

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid and nobody frees it; nullptr means no such command.
const Command *findCommand(const QString &name)
{
    for (const Command &c : kCommands) {
        if (name == QLatin1String(c.name))
            return &c;
    }
    return nullptr;
}

// Options of the window's platform layer, which go to the window; the first
// ones take a value.
const char *const kWindowOptionsWithValue[] = {
    "-platform", "-display", "-style", "-stylesheet", "-geometry", "-qwindowgeometry", "-session"};
const char *const kWindowFlags[] = {"-reverse", "-widgetcount"};

// How many arguments from argv[i] on are a window option; 0 for none.
int windowOptionLength(int argc, char **argv, int i)
{
    for (const char *qt : kWindowOptionsWithValue) {
        // The option and its value count as 2. When the option is the last argument there is no
        // value, and 1 keeps the caller's index from going past argc.
        if (std::strcmp(argv[i], qt) == 0)
            return i + 1 < argc ? 2 : 1;
    }
    for (const char *qt : kWindowFlags) {
        if (std::strcmp(argv[i], qt) == 0)
            return 1;
    }
    return 0;
}

#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
// A word as a POSIX shell reads it back: quoted when it holds more than
// letters, digits and /._+:,@%-.
QString shellWord(const QString &word)
{
    static const QString plain =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+:,@%-");
    if (std::all_of(word.begin(), word.end(), [](QChar c) { return plain.contains(c); }))
        return word;
    QString quoted = word;
    // Nothing can be escaped inside single quotes, so each quote in the word closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
#endif

// The first argument that is not a window option, or argc.
int firstArgument(int argc, char **argv)
{
    // Index 0 is the program's name. For "hexvane -platform offscreen flash" the first step takes
    // 2 words, from 1 to 3, and flash at 3 stops the loop.
    int i = 1;
    while (i < argc) {
        const int length = windowOptionLength(argc, argv, i);
        if (length == 0)
            break;
        i += length;
    }
    return i;
}

bool isExistingFile(const char *path)
{
#ifdef Q_OS_UNIX
    // The system's bytes as given: a name that is not valid UTF-8 is still a file.
    struct stat st
    {
    };
    // Only a regular file counts, reached through a symbolic link or not; a folder does not, so
    // its name is handled as a mistyped command.
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
#else
    return QFileInfo(DecodeNativePath(QByteArray(path))).isFile();
#endif
}

// Edits (insert, delete, replace, swap two neighbours) that make a into b.
int editDistance(const QString &a, const QString &b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 are the distances from and to an empty string: that many inserts or deletes.
    const qsizetype n = a.size(), m = b.size();
    QList<QList<int>> d(n + 1, QList<int>(m + 1, 0));
    for (qsizetype i = 0; i <= n; ++i)
        d[i][0] = int(i);
    for (qsizetype j = 0; j <= m; ++j)
        d[0][j] = int(j);
    for (qsizetype i = 1; i <= n; ++i) {
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped cost 1 instead of 2, so "flahs" is 1 away from "flash". The
            // tests on i and j come first because the comparison reads two characters back.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

// The command a mistyped word most likely meant, as git suggests one: only
// when it is close, so a file name that is not there suggests nothing.
QString closestCommand(const QString &word)
{
    QString best;
    // One more than the largest distance accepted, so at most 2 edits. The strict comparison below
    // lets the earlier table entry win a tie.
    int bestDistance = 3;
    for (const Command &c : kCommands) {
        const QString name = QLatin1String(c.name);
        // Lower case only for the comparison: "FLASH" is not found as a command, but is at
        // distance 0 from "flash" and gets it suggested.
        const int d = editDistance(word.toLower(), name);
        // The distance must also be below the word's own length, or very short words would match
        // too easily: "he" is 2 edits from "help" and suggests nothing, while "hel" is 1 edit away
        // and does.
        if (d < bestDistance && d < word.size()) {
            best = name;
            bestDistance = d;
        }
    }
    return best;
}

int unknownCommand(const QString &word)
{
    QString why = QStringLiteral("'%1' is neither a command nor an existing file").arg(word);
    // The suggestion is filled in on its own and then appended, so a %1 within the typed word is
    // not taken for a placeholder.
    const QString closest = closestCommand(word);
    if (!closest.isEmpty())
        why += QStringLiteral(": did you mean '%1'?").arg(closest);
    return cli::UsageError(why);
}

// --help, -h, and on Windows /? as its programs take it.
bool isHelpOption(const QString &arg)
{
#ifdef Q_OS_WIN
    if (arg == QLatin1String("/?"))
        return true;
#endif
    return arg == QLatin1String("--help") || arg == QLatin1String("-h");
}

// A help option before any "--" (after it, they are file names).
bool asksForHelp(const QStringList &args)
{
    for (const QString &arg : args) {
        if (arg == QLatin1String("--"))
            return false;
        if (isHelpOption(arg))
            return true;
    }
    return false;
}

} // namespace

namespace cli {

int UsageError(const QString &why)
{
    out::Error(QStringLiteral("usage"), why + QStringLiteral(" (see hexvane --help)"));
    // The exit code from cli/output.h; the unqualified kUsage in this file is the help text.
    return out::kUsage;
}

} // namespace cli

bool IsCommandLine(int argc, char **argv)
{
    const int i = firstArgument(argc, argv);
    // No arguments, or window options alone, open the window.
    if (i >= argc)
        return false;
    const char *first = argv[i];
    // Commands are looked up before files, so a file named "flash" in the current folder is opened
    // in the window only when given with a path, as in ./flash.
    if (findCommand(DecodeNativePath(QByteArray(first))))
        return true;
    // Any other option is the command line's to refuse, not a file to open.
    if ((first[0] == '-' && first[1] != '\0') || isHelpOption(QString::fromLatin1(first)))
        return true;
    // Neither a command nor a file: a mistyped command, which must not open
    // a window that a build step would then wait on.
    return !isExistingFile(first);
}

bool IsStationWindow(int argc, char **argv)
{
    const int i = firstArgument(argc, argv);
    if (i >= argc || std::strcmp(argv[i], "station") != 0)
        return false;
    // The list is indexed as argv is, so i + 1 is the first word after "station".
    const QStringList args = NativeArguments(argc, argv).mid(i + 1);
    // Help wins over --window: "station --window --help" prints the help and needs no display.
    return !asksForHelp(args) && AsksForStationWindow(args);
}

int CheckWindowDisplay(int argc, char **argv)
{
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    Q_UNUSED(argc);
    Q_UNUSED(argv);
#else
    // One of them being set and not empty is enough; whether a display answers is not tried.
    // QT_QPA_PLATFORM counts because it can choose a platform that draws on no display, such as
    // offscreen.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!qEnvironmentVariableIsEmpty(name))
            return 0;
    }
    // The same choice made by argument, looked for among all the arguments and not just the
    // leading ones.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0)
            return 0;
    }
    // Qt would abort with its own message and a core dump's exit code. The
    // program by the name it was started as, which need not be on PATH
    // (build/hexvane), so the command given can be typed as it stands.
    const QString program =
        shellWord(argc > 0 && argv[0] && *argv[0] ? QString::fromLocal8Bit(argv[0])
                                                  : QStringLiteral("hexvane"));
    out::Error(QStringLiteral("no display"),
               QStringLiteral("the window needs one (DISPLAY or WAYLAND_DISPLAY); without one, use "
                              "the command line: %1 flash -p PORT FILE (see %1 --help)")
                   .arg(program));
    return out::kUsage;
#endif
    return 0;
}

int RunCommandLine(int argc, char **argv)
{
    out::IgnoreClosedOutput();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("hexvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HEXVANE_VERSION));
    // File names as the system's bytes: one that is not UTF-8 still opens.
    QStringList args = NativeArguments(argc, argv).mid(firstArgument(argc, argv));
    // takeFirst needs a non-empty list, which holds when IsCommandLine has accepted these
    // arguments. What is left in args is what the command itself gets.
    const QString command = args.takeFirst();

    if (command == QLatin1String("--version") || command == QLatin1String("-V")) {
        out::Stdout(QStringLiteral("hexvane " HEXVANE_VERSION));
        return out::kComplete;
    }
    if (isHelpOption(command)) {
        out::StdoutRaw(usage().toUtf8());
        return out::kComplete;
    }
    if (command == QLatin1String("help")) {
        if (args.isEmpty()) {
            out::StdoutRaw(usage().toUtf8());
            return out::kComplete;
        }
        // "help --help" or "help -h" asks for the general help; without this the option would be
        // looked up as a command and refused.
        if (args.first().startsWith(QLatin1Char('-'))) {
            out::StdoutRaw(usage().toUtf8());
            return out::kComplete;
        }
        const Command *about = findCommand(args.first());
        if (!about)
            return unknownCommand(args.first());
        out::StdoutRaw(about->help().toUtf8());
        return out::kComplete;
    }
    // Checked before any command starts, so "flash -p COM1 fw.hex --help" prints help and sends
    // nothing. After "--" the same word is passed on as a file name.
    if (const Command *c = findCommand(command); c && asksForHelp(args)) {
        out::StdoutRaw(c->help().toUtf8());
        return out::kComplete;
    }
    if (command == QLatin1String("flash"))
        return cli::Flash(args);
    if (command == QLatin1String("check"))
        return cli::Check(args);
    if (command == QLatin1String("ports"))
        return cli::Ports(args);
    if (command == QLatin1String("receipt"))
        return cli::Receipt(args);
    if (command == QLatin1String("station"))
        return cli::Station(args);
    if (command == QLatin1String("ledger"))
        return cli::Ledger(args);
    // Told apart from a mistyped command, so that an option gets a message of its own and no
    // command suggestion.
    if (command.startsWith(QLatin1Char('-')))
        return cli::UsageError(QStringLiteral("unknown option '%1'").arg(command));
    return unknownCommand(command);
}
