#include "cli/cli.h"

#include "cli/commands.h"
#include "cli/output.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstring>

namespace {

const char kUsage[] = R"(Usage:
  hexvane [FILE]          open the window (FILE fills in the file to send)
  hexvane flash [-p PORT]... [-s SPEED] [-q | --json] [--force] FILE
  hexvane check [--json] FILE
  hexvane ports [--json]
  hexvane --help | --version

Commands:
  flash   send FILE to the bootloader on PORT, each line paced by its ACK;
          several -p (or -p COM1,COM2,...) flash every board at once
  check   check FILE as Intel HEX records and list every problem by line
  ports   list COM1 to COM8: the device each stands for and whether it opens

Options:
  -p, --port PORT    COM1 to COM8 (numbered as the window numbers them), or a
                     device path such as /dev/ttyUSB0; default: the saved port
  -s, --speed SPEED  600 1200 2400 4800 9600 19200 38400 57600 115200, with or
                     without "bps"; default: the saved speed, else 600
  -q, --quiet        print errors only
      --json         one JSON object per line on stdout
      --force        flash a file even when the check finds problems
  -h, --help         show this help
  -V, --version      show the version

The command line reads the window's saved port and speed but never writes
them. Completion is reported once the last line has been sent: the device
restarts into the new firmware on the end record and may never answer it.

Exit codes:
  0    flash complete on every board; check found no problems
  1    the device stopped answering (timeout)
  2    usage error (unknown option, unknown speed or port, no file)
  3    the file cannot be opened or read, or changed during the run
  4    the port cannot be opened
  5    the file check found problems (flash without --force refuses the file)
  130  interrupted (SIGINT or SIGTERM): the run stops before its next line
With several boards the code is that of the first failing board, in the
order the ports were given.
)";

const QStringList kCommands = {QStringLiteral("flash"), QStringLiteral("check"),
                               QStringLiteral("ports"), QStringLiteral("help")};

// Options of the window's platform layer, which go to the window.
bool isWindowOption(const char *arg)
{
    for (const char *qt : {"-platform", "-display", "-style", "-stylesheet", "-geometry",
                           "-qwindowgeometry", "-reverse", "-session", "-widgetcount"}) {
        if (std::strcmp(arg, qt) == 0)
            return true;
    }
    return false;
}

} // namespace

namespace cli {

int UsageError(const QString &why)
{
    out::Error(QStringLiteral("usage"), why + QStringLiteral(" (see hexvane --help)"));
    return out::kUsage;
}

} // namespace cli

bool IsCommandLine(int argc, char **argv)
{
    if (argc < 2)
        return false;
    const char *first = argv[1];
    if (kCommands.contains(QString::fromLocal8Bit(first)))
        return true;
    // Any other option is the command line's to refuse, not a file to open.
    return first[0] == '-' && first[1] != '\0' && !isWindowOption(first);
}

int RunCommandLine(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("hexvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HEXVANE_VERSION));
    QStringList args = QCoreApplication::arguments().mid(1);
    const QString command = args.takeFirst();

    if (command == QLatin1String("--version") || command == QLatin1String("-V")) {
        out::Stdout(QStringLiteral("hexvane " HEXVANE_VERSION));
        return out::kComplete;
    }
    if (command == QLatin1String("--help") || command == QLatin1String("-h") ||
        command == QLatin1String("help") || args.contains(QLatin1String("--help")) ||
        args.contains(QLatin1String("-h"))) {
        out::StdoutRaw(QByteArray(kUsage));
        return out::kComplete;
    }
    if (command == QLatin1String("flash"))
        return cli::Flash(args);
    if (command == QLatin1String("check"))
        return cli::Check(args);
    if (command == QLatin1String("ports"))
        return cli::Ports(args);
    return cli::UsageError(QStringLiteral("unknown option '%1'").arg(command));
}
