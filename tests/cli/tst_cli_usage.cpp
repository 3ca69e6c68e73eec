// How the program takes its first arguments, as a user types them: a
// mistyped command, the window with and without a display, each command's
// own help, and "--" before a file whose name starts with '-'.

#include "clirun.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using clirun::Ran;

namespace {

// HEXVANE_EXECUTABLE must expand to a string literal, since QStringLiteral takes nothing else.
const QString kProgram = QStringLiteral(HEXVANE_EXECUTABLE);
// Closes the usage errors expected below. stderr is compared as a whole, so the final newline
// counts too.
const QString kUsageTail = QStringLiteral(" (see hexvane --help)\n");

// A short write counts as failure. The file is closed when f goes out of scope, before the caller
// starts a program that reads it.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A valid file of 3 data records and the end record.
const QByteArray kHex = ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
                        ":10001000101112131415161718191A1B1C1D1E1F68\r\n"
                        ":10002000202122232425262728292A2B2C2D2E2F58\r\n"
                        ":00000001FF\r\n";

// The numbers listed under "Exit codes:".
QList<int> exitCodesIn(const QString &help)
{
    // Stays empty when the heading is missing, so a comparison with a list of expected codes then
    // fails instead of passing by accident.
    QList<int> codes;
    const qsizetype from = help.indexOf(QLatin1String("\nExit codes:\n"));
    if (from < 0)
        return codes;
    // A code stands after exactly two spaces: "  130  text" gives 130, while a continuation line
    // indented further is passed over.
    static const QRegularExpression line(QStringLiteral("^  (\\d+) +\\S"),
                                         QRegularExpression::MultilineOption);
    // Reads from the heading to the end of the text, so a later line of the same shape would be
    // taken as a code too.
    for (auto it = line.globalMatch(help, from); it.hasNext();)
        codes << it.next().captured(1).toInt();
    return codes;
}

// The options listed under "Options:", each with the placeholder of its
// value if it takes one: "-p, --port PORT" gives {"--port", "PORT"}.
QList<QStringList> optionsIn(const QString &help)
{
    QList<QStringList> options;
    const qsizetype from = help.indexOf(QLatin1String("\nOptions:\n"));
    if (from < 0)
        return options;
    // Group 1 is the long name, or the short one if it stands alone; group 2 is a required value.
    // An optional value, as in "--wait[=SECONDS]", is matched but not captured, so it gives just
    // {"--wait"}. Two spaces or the line's end must follow, which keeps the description out.
    static const QRegularExpression line(
        QStringLiteral("^  (?:-\\w, )? *(--?[\\w-]*)(?: ([A-Z]+)|\\[=[A-Z]+\\])?(?:  |$)"),
        QRegularExpression::MultilineOption);
    // The list ends at the first blank line. If none follows, indexOf gives -1 and left(-1)
    // returns the whole text. Cutting from the right leaves positions unchanged, so "from" still
    // points at the heading.
    const qsizetype to = help.indexOf(QLatin1String("\n\n"), from + 1);
    for (auto it = line.globalMatch(help.left(to), from); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // The size of the entry tells callers whether a value must follow: one string for a bare
        // option, two for an option with its placeholder.
        options << (m.captured(2).isEmpty() ? QStringList{m.captured(1)}
                                            : QStringList{m.captured(1), m.captured(2)});
    }
    return options;
}

// Every option name a help text shows: in its usage lines and its list of
// options, short names too ("-p", "--port", "--wait").
QSet<QString> optionNamesIn(const QString &help)
{
    QSet<QString> names;
    // A name needs a separator before it and a letter after its dashes. "  -p, --port PORT" gives
    // "-p" and "--port"; a hyphen inside a word and a bare "--" give nothing.
    static const QRegularExpression name(QStringLiteral("(?:^|[\\s\\[|,])(--?[a-zA-Z][\\w-]*)"));
    // Example command lines may show options too, so the text is cut before them. Without an
    // examples heading the whole text is searched.
    const qsizetype examples = help.indexOf(QLatin1String("\nExample"));
    const QString upToExamples = examples < 0 ? help : help.left(examples);
    for (const QString &line : upToExamples.split(QLatin1Char('\n'))) {
        // Options are named at a line's start, in a usage line and in the
        // list; the texts after them may name another command's.
        const bool usage =
            line.startsWith(QLatin1String("Usage:")) ||
            line.startsWith(QLatin1String("  hexvane ")) ||
            (line.startsWith(QLatin1String("    ")) && line.trimmed().startsWith('['));
        // A usage line is searched in full, because its options can stand anywhere in it.
        QString head = line;
        if (!usage) {
            if (!line.startsWith(QLatin1String("  -")) &&
                !line.startsWith(QLatin1String("      -")))
                continue;
            // The first 21 characters hold the names: "  -p, --port PORT" takes 17. A name
            // reaching past that column would be cut and enter the set in its short form, so the
            // layout of the help and this number must change together.
            head = line.left(21);
        }
        for (auto it = name.globalMatch(head); it.hasNext();)
            names.insert(it.next().captured(1));
    }
    return names;
}

} // namespace

// Rows run the real program as a child process and judge it by exit code, stdout and stderr.
// QtTest calls init() before each data row, so files, links and settings left by one row do not
// reach the next.
class CliUsageTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void mistypedCommand_data();
    void mistypedCommand();
    void windowWithoutDisplay_data();
    void windowWithoutDisplay();
    void fileOpensTheWindow_data();
    void fileOpensTheWindow();
    void commandHelp_data();
    void commandHelp();
    void commandHelpListsWhatTheCommandTakes_data();
    void commandHelpListsWhatTheCommandTakes();
    void commandTakesNothingItsHelpLeavesOut_data();
    void commandTakesNothingItsHelpLeavesOut();
    void optionsEnd_data();
    void optionsEnd();

private:
    Ran run(const QStringList &args, const QProcessEnvironment &env);
    // Needs m_config, so it can be called from a test but not from a _data function, which QtTest
    // runs before init().
    QProcessEnvironment noDisplay() const { return clirun::NoDisplay(m_config->path()); }

    // m_config is the configuration folder given to the programs; m_files is their working folder,
    // so relative names such as "fw.hex" resolve there.
    std::unique_ptr<QTemporaryDir> m_config, m_files;
};

// A failed check in here makes QtTest skip the test function for that row.
void CliUsageTest::init()
{
    // Assigning a new folder destroys the one of the row before, and QTemporaryDir deletes its
    // contents with it.
    m_config = std::make_unique<QTemporaryDir>();
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid() && m_files->isValid());
    QVERIFY(writeFile(m_files->filePath(QStringLiteral("fw.hex")), kHex));
    QVERIFY(QDir(m_files->path()).mkdir(QStringLiteral("firmware")));
}

// Runs in m_files, which lets rows name files without a path. Tests that start the program under
// another name, or leave it running, call clirun directly.
Ran CliUsageTest::run(const QStringList &args, const QProcessEnvironment &env)
{
    return clirun::Run(kProgram, args, env, m_files->path());
}

void CliUsageTest::mistypedCommand_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("why"); // between "hexvane: usage: " and the tail
    // Filled in for "falsh", the longer text reads: 'falsh' is neither a command nor an existing
    // file: did you mean 'flash'?
    const QString neither = QStringLiteral("'%1' is neither a command nor an existing file");
    const QString meant = neither + QStringLiteral(": did you mean '%2'?");
    QTest::newRow("falsh fw.hex") << QStringList{"falsh", "fw.hex"} << meant.arg("falsh", "flash");
    QTest::newRow("flahs, two letters swapped")
        << QStringList{"flahs", "-p", "COM1", "fw.hex"} << meant.arg("flahs", "flash");
    QTest::newRow("chek") << QStringList{"chek", "fw.hex"} << meant.arg("chek", "check");
    QTest::newRow("port") << QStringList{"port"} << meant.arg("port", "ports");
    QTest::newRow("hepl") << QStringList{"hepl"} << meant.arg("hepl", "help");
    // Command names are case-sensitive, but a difference in case is still close enough for a
    // guess.
    QTest::newRow("Flash, capital")
        << QStringList{"Flash", "fw.hex"} << meant.arg("Flash", "flash");
    // The message must name "falsh", the first word that is neither an option nor an option's
    // value, and not "-style" or "fusion".
    QTest::newRow("after a window option")
        << QStringList{"-style", "fusion", "falsh", "fw.hex"} << meant.arg("falsh", "flash");
    QTest::newRow("help of a mistyped command")
        << QStringList{"help", "falsh"} << meant.arg("falsh", "flash");
    // Nothing close: no guess.
    QTest::newRow("a file that is not there") << QStringList{"gone.hex"} << neither.arg("gone.hex");
    // init() creates this folder, so the row shows that an existing path is not enough: it has to
    // be a file.
    QTest::newRow("a folder") << QStringList{"firmware"} << neither.arg("firmware");
    QTest::newRow("x") << QStringList{"x"} << neither.arg("x");
}

void CliUsageTest::mistypedCommand()
{
    QFETCH(QStringList, args);
    QFETCH(QString, why);
    const QString expected = QStringLiteral("hexvane: usage: ") + why + kUsageTail;
    // With a display the window must not open either: a build step would
    // wait on it.
    for (const bool display : {false, true}) {
        const Ran r = run(args, display ? clirun::OffscreenWindow(noDisplay()) : noDisplay());
        QVERIFY2(r.finished && r.code == 2, qPrintable(r.describe()));
        // Compares all of stderr, so an extra warning from Qt fails the test as well.
        QCOMPARE(QString::fromLocal8Bit(r.err), expected);
        QCOMPARE(r.out, QByteArray());
    }
}

void CliUsageTest::windowWithoutDisplay_data()
{
    // fw.hex exists in these rows, so the missing display is what stops the program, not an
    // unknown name.
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no arguments") << QStringList{};
    QTest::newRow("a file") << QStringList{"fw.hex"};
    QTest::newRow("a window option and a file") << QStringList{"-style", "fusion", "fw.hex"};
}

void CliUsageTest::windowWithoutDisplay()
{
    QFETCH(QStringList, args);
    // Started by its whole path, by a path from the working folder (as
    // build/hexvane is), by its name on PATH, and by a path a shell must
    // quote: the message names it as it was started.
    const QDir files(m_files->path());
    QVERIFY(files.mkpath("build") && files.mkpath("bin") && files.mkpath("my tools"));
    // Links carry the program's own name in different folders, so one executable can be started by
    // several paths without copying it.
    for (const char *link : {"build/hexvane", "bin/hexvane", "my tools/hexvane"})
        QVERIFY(QFile::link(kProgram, files.filePath(QLatin1String(link))));
    // First how it is started, then how the message must name it. The space in the last path calls
    // for quotes, so that the suggested command can be pasted into a shell. The first pair expects
    // none and so relies on a build path that needs no quoting.
    const QList<QPair<QString, QString>> startedAs = {
        {kProgram, kProgram},
        {QStringLiteral("build/hexvane"), QStringLiteral("build/hexvane")},
        {QStringLiteral("hexvane"), QStringLiteral("hexvane")},
        {QStringLiteral("my tools/hexvane"), QStringLiteral("'my tools/hexvane'")},
    };
    QProcessEnvironment env = noDisplay();
    // "bin" goes first, so that plain "hexvane" finds the link made above and not an installed
    // program. The rest of PATH stays usable.
    env.insert(QStringLiteral("PATH"),
               files.filePath("bin") + QLatin1Char(':') + env.value("PATH"));
    for (const auto &[program, named] : startedAs) {
        // With sh -c, the first word after the script becomes $0 and the others "$@", so the
        // program gets its name as a user would type it. The quotes keep "my tools/hexvane" one
        // word, and exec replaces the shell, so the exit code is the program's own.
        const Ran r = clirun::Run(QStringLiteral("sh"),
                                  QStringList{"-c", "exec \"$0\" \"$@\"", program} + args, env,
                                  m_files->path());
        // Not Qt's abort (exit 134 by SIGABRT), but a usage error of its own.
        QVERIFY2(r.finished && r.code == 2, qPrintable(program + '\n' + r.describe()));
        QCOMPARE(r.out, QByteArray());
        // arg() fills both places marked %1. Started as "hexvane", the message ends with "hexvane
        // flash -p PORT FILE (see hexvane --help)".
        QCOMPARE(QString::fromLocal8Bit(r.err),
                 QStringLiteral("hexvane: no display: the window needs one (DISPLAY or "
                                "WAYLAND_DISPLAY); without one, use the command line: %1 flash "
                                "-p PORT FILE (see %1 --help)\n")
                     .arg(named));
    }
}

void CliUsageTest::fileOpensTheWindow_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("platformOption"); // -platform, not the environment
    QTest::newRow("a file") << QStringList{"fw.hex"} << false;
    // "{files}" stands for the working folder, which does not exist yet when QtTest collects the
    // rows; the test puts the path in.
    QTest::newRow("a file by its whole path") << QStringList{"{files}/fw.hex"} << false;
    QTest::newRow("no arguments") << QStringList{} << false;
    QTest::newRow("-platform offscreen, a file")
        << QStringList{"-platform", "offscreen", "fw.hex"} << true;
}

void CliUsageTest::fileOpensTheWindow()
{
    QFETCH(QStringList, args);
    QFETCH(bool, platformOption);
    for (QString &arg : args)
        arg.replace(QLatin1String("{files}"), m_files->path());
    QProcessEnvironment env = clirun::OffscreenWindow(noDisplay());
    // Without the variable, "-platform offscreen" on the command line is the one setting left that
    // can give the window a platform.
    if (platformOption)
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // An open window does not end by itself, so the process is started and watched here instead of
    // going through run().
    QProcess p;
    clirun::Start(p, kProgram, args, env, m_files->path());
    QVERIFY(p.waitForStarted());
    QByteArray err;
    const bool shown = clirun::WaitForWindow(p, &err);
    // Stops the program before the checks, because a failing QVERIFY returns from the function at
    // once. Waiting afterwards lets the child end before p is destroyed. The exit code of a killed
    // process says nothing, so it is not checked.
    p.kill();
    p.waitForFinished();
    QVERIFY2(shown, err.constData());
    // The program's own messages start with this prefix; other text on stderr is tolerated.
    QVERIFY2(!err.contains("hexvane: "), err.constData());
}

void CliUsageTest::commandHelp_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QList<int>>("codes");
    // Compared in order and in full with the codes in the help, so a code added to or moved in a
    // help text must change here too.
    const QList<int> flash{0, 1, 2, 3, 4, 5, 6, 130}, check{0, 2, 3, 5}, ports{0, 2};
    const QList<int> station{0, 2, 3, 5, 7, 130}, ledger{0, 2, 5, 7};
    QTest::newRow("flash --help") << QStringList{"flash", "--help"} << "flash" << flash;
    QTest::newRow("flash -h") << QStringList{"flash", "-h"} << "flash" << flash;
    // Help wins over the rest of the line: neither the port nor the file is used, and the exit
    // code is 0.
    QTest::newRow("flash, --help among its options")
        << QStringList{"flash", "-p", "COM1", "--help", "fw.hex"} << "flash" << flash;
    QTest::newRow("help flash") << QStringList{"help", "flash"} << "flash" << flash;
    QTest::newRow("check --help") << QStringList{"check", "--help"} << "check" << check;
    QTest::newRow("check, -h after the file")
        << QStringList{"check", "fw.hex", "-h"} << "check" << check;
    QTest::newRow("help check") << QStringList{"help", "check"} << "check" << check;
    QTest::newRow("ports --help") << QStringList{"ports", "--help"} << "ports" << ports;
    QTest::newRow("ports --json -h") << QStringList{"ports", "--json", "-h"} << "ports" << ports;
    QTest::newRow("help ports") << QStringList{"help", "ports"} << "ports" << ports;
    QTest::newRow("station --help") << QStringList{"station", "--help"} << "station" << station;
    QTest::newRow("station --window --help: the help, not the window")
        << QStringList{"station", "--window", "--help"} << "station" << station;
    QTest::newRow("help station") << QStringList{"help", "station"} << "station" << station;
    QTest::newRow("ledger --help") << QStringList{"ledger", "--help"} << "ledger" << ledger;
    QTest::newRow("help ledger") << QStringList{"help", "ledger"} << "ledger" << ledger;
}

void CliUsageTest::commandHelp()
{
    QFETCH(QStringList, args);
    QFETCH(QString, command);
    QFETCH(QList<int>, codes);
    const Ran r = run(args, noDisplay());
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QCOMPARE(r.err, QByteArray());
    const QString text = QString::fromLocal8Bit(r.out);
    // The space after the name keeps a longer command name from matching.
    QVERIFY2(text.startsWith(QStringLiteral("Usage: hexvane %1 ").arg(command)), qPrintable(text));
    // Its own: no other command's usage, and not the general help.
    QCOMPARE(text.count(QLatin1String("Usage:")), 1);
    QVERIFY2(!text.contains(QLatin1String("\nCommands:\n")), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("--version")), qPrintable(text));
    QCOMPARE(exitCodesIn(text), codes);
    // Also shows that optionsIn() can still read the layout, on which the next test depends.
    QVERIFY(!optionsIn(text).isEmpty());
    // Short: it fits a tall terminal.
    QVERIFY2(text.count(QLatin1Char('\n')) <= 50, qPrintable(text));
    for (const QString &line : text.split(QLatin1Char('\n')))
        QVERIFY2(line.size() <= 80, qPrintable(line));
}

void CliUsageTest::commandHelpListsWhatTheCommandTakes_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("flash") << "flash";
    QTest::newRow("check") << "check";
    QTest::newRow("ports") << "ports";
    QTest::newRow("station") << "station";
    QTest::newRow("ledger") << "ledger";
}

// Each option the help lists is one the command takes.
void CliUsageTest::commandHelpListsWhatTheCommandTakes()
{
    QFETCH(QString, command);
    const Ran help = run({command, QStringLiteral("--help")}, noDisplay());
    QVERIFY2(help.finished && help.code == 0, qPrintable(help.describe()));
    // One acceptable value for each placeholder. A value the command rejects would end in code 2
    // and look like an unknown option, so a new placeholder in a help text needs a fitting entry
    // here.
    const QMap<QString, QString> samples{{"PORT", "COM1"},
                                         {"SPEED", "9600"},
                                         {"KIND", "auto"},
                                         {"NAME", "line-1"},
                                         {"WHERE", "ledger.sqlite"},
                                         {"DIR", "receipts"},
                                         {"N", "2"},
                                         {"DATE", "2024-05-01"},
                                         {"SERIAL", "A9K1XY01"},
                                         {"PATH", "r.json"},
                                         {"SEQ", "none"},
                                         {"MS", "100"},
                                         {"TEXT", "x"},
                                         {"BAUD", "9600"}};
    const QList<QStringList> options = optionsIn(QString::fromLocal8Bit(help.out));
    QVERIFY(!options.isEmpty());
    for (const QStringList &option : options) {
        // Would print the help and exit with 0 whatever else is on the line; commandHelp() covers
        // it.
        if (option.first() == QLatin1String("--help"))
            continue;
        // The station window needs a display, which these runs have not.
        if (option.first() == QLatin1String("--window"))
            continue;
        // For flash, {"--port", "PORT"} becomes "flash --port COM1 gone.hex", while its other
        // options get "-p COM1" put before them.
        QStringList args{command};
        // A flash needs a port before it gets to its file.
        if (command == QLatin1String("flash") && option.first() != QLatin1String("--port"))
            args << QStringLiteral("-p") << QStringLiteral("COM1");
        // A wait for COM1, which has no device here, ends at once.
        if (option.first() == QLatin1String("--wait"))
            args << QStringLiteral("--wait=0.1");
        else
            args << option.first();
        if (option.size() > 1) {
            QVERIFY2(samples.contains(option[1]), qPrintable(option.join(' ')));
            args << samples.value(option[1]);
        }
        // A file that is not there ends a flash or a check before any port
        // is opened.
        if (command != QLatin1String("ports") && command != QLatin1String("ledger"))
            args << QStringLiteral("gone.hex");
        const Ran r = run(args, noDisplay());
        // Code 2 is a usage error, meaning the option was refused. Other codes pass, since the
        // missing file or device makes many of these runs fail later on.
        QVERIFY2(r.finished && r.code != 2, qPrintable(args.join(' ') + '\n' + r.describe()));
    }
}

void CliUsageTest::commandTakesNothingItsHelpLeavesOut_data()
{
    QTest::addColumn<QString>("command");
    for (const char *command : {"flash", "check", "ports", "receipt", "station", "ledger"})
        QTest::newRow(command) << command;
}

// The other way round: an option any help names (the general one, or another
// command's) that this command's help leaves out is one it refuses.
void CliUsageTest::commandTakesNothingItsHelpLeavesOut()
{
    QFETCH(QString, command);
    // Collects the names from the general help and from the help of the six commands; what the
    // tested command's own help shows is taken out further down.
    QSet<QString> everyName =
        optionNamesIn(QString::fromLocal8Bit(run({"--help"}, noDisplay()).out));
    for (const char *other : {"flash", "check", "ports", "receipt", "station", "ledger"})
        everyName |= optionNamesIn(
            QString::fromLocal8Bit(run({QLatin1String(other), "--help"}, noDisplay()).out));
    // What the general help lists and every command takes.
    QVERIFY(everyName.contains("--receipt") && everyName.contains("--boards"));
    const QSet<QString> own = optionNamesIn(
        QString::fromLocal8Bit(run({command, QStringLiteral("--help")}, noDisplay()).out));
    QVERIFY(!own.isEmpty());
    // The order of a QSet can differ between runs; sorting makes the first failure the same one
    // each time.
    QStringList left(everyName.begin(), everyName.end());
    left.sort();
    for (const QString &name : std::as_const(left)) {
        if (own.contains(name) || name == QLatin1String("-h") || name == QLatin1String("--help"))
            continue;
        // For receipt the line becomes "receipt verify NAME x gone.hex". The "x" is there as a
        // value in case the option takes one.
        QStringList args{command};
        if (command == QLatin1String("receipt"))
            args << QStringLiteral("verify");
        if (command == QLatin1String("flash"))
            args << QStringLiteral("-p") << QStringLiteral("COM1");
        args << name << QStringLiteral("x") << QStringLiteral("gone.hex");
        const Ran r = run(args, noDisplay());
        // The code alone proves too little: for check, "x" and "gone.hex" would be two files,
        // which ends in 2 as well. The message has to name the option.
        QVERIFY2(r.finished && r.code == 2 &&
                     r.err.contains(QStringLiteral("unknown option '%1'").arg(name).toUtf8()),
                 qPrintable(args.join(' ') + '\n' + r.describe()));
    }
}

void CliUsageTest::optionsEnd_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("file"); // written as the valid file
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out"); // a pattern for the whole of stdout
    QTest::addColumn<QString>("err"); // the whole of stderr

    // The 4 lines are the three data records and the end record of kHex. Any number of lines may
    // stand between the first and the verdict, but the verdict must come last.
    QTest::newRow("check -- -x.hex")
        << QStringList{"check", "--", "-x.hex"} << "-x.hex" << 0
        << "-x\\.hex: 4 lines[^\n]*\n(?:[^\n]*\n)*-x\\.hex: no problems\n"
        << "";
    QTest::newRow("check --json -- -x.hex")
        << QStringList{"check", "--json", "--", "-x.hex"} << "-x.hex" << 0
        << "\\{[^\n]*\"file\":\"-x\\.hex\"[^\n]*\\}\n"
        << "";
    QTest::newRow("check -x.hex: an option")
        << QStringList{"check", "-x.hex"} << "-x.hex" << 2 << ""
        << "hexvane: usage: unknown option '-x.hex'" + kUsageTail;
    QTest::newRow("check -- --help: a file, not the help")
        << QStringList{"check", "--", "--help"} << "--help" << 0
        << "--help: 4 lines[^\n]*\n(?:[^\n]*\n)*--help: no problems\n"
        << "";
    // After "--" both words count as files, and the limit of one file still holds.
    QTest::newRow("check -- gone.hex -x.hex: two files")
        << QStringList{"check", "--", "gone.hex", "-x.hex"} << "-x.hex" << 2 << ""
        << "hexvane: usage: check takes one file" + kUsageTail;
    // The text in parentheses after COM1 and the time taken vary, so the pattern leaves them open;
    // file, speed and line count are fixed.
    QTest::newRow("flash -- -x.hex")
        << QStringList{"flash", "-p", "COM1", "-s", "115200", "--", "-x.hex"} << "-x.hex" << 0
        << "Flash complete: -x\\.hex to COM1 \\([^)]+\\) at 115200 bps, 4 lines in [0-9.]+ s\n"
        << "";
    // No -s here, and the message is expected to say 600 bps.
    QTest::newRow("flash -- --help: a file, not the help")
        << QStringList{"flash", "-p", "COM1", "--", "--help"} << "--help" << 0
        << "Flash complete: --help to COM1 \\([^)]+\\) at 600 bps, 4 lines in [0-9.]+ s\n"
        << "";
    QTest::newRow("flash -x.hex: an option")
        << QStringList{"flash", "-p", "COM1", "-x.hex"} << "-x.hex" << 2 << ""
        << "hexvane: usage: unknown option '-x.hex'" + kUsageTail;
}

void CliUsageTest::optionsEnd()
{
    QFETCH(QStringList, args);
    QFETCH(QString, file);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // Puts a valid file under the very name that looks like an option, so a row can succeed if the
    // name is taken as a file.
    QVERIFY(writeFile(m_files->filePath(file), kHex));
    // Started for the check rows and the refused ones too, so that its counters can show that
    // nothing was sent. It must be up before the program runs, and it gets the same configuration
    // folder.
    clirun::Vboot device;
    QVERIFY(device.Start(QStringLiteral(VBOOT_EXECUTABLE),
                         {"--com", "1", "--config-dir", m_config->path(), "--quiet"}, noDisplay(),
                         m_files->path()));

    const Ran r = run(args, noDisplay());
    QVERIFY2(r.finished && r.code == code, qPrintable(r.describe()));
    // anchoredPattern makes the expression cover all of stdout, so the empty pattern of the
    // refused rows accepts nothing but empty output.
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(out))
                 .match(QString::fromLocal8Bit(r.out))
                 .hasMatch(),
             qPrintable(r.describe()));
    QCOMPARE(QString::fromLocal8Bit(r.err), err);

    // What the device got: the whole file after one start command, or nothing.
    const Ran stopped = device.Stop();
    QVERIFY2(stopped.finished && stopped.code == 0, qPrintable(stopped.describe()));
    // Data may reach the device just in the flash rows that succeed. There the 4 lines of kHex
    // must each be acknowledged after a single start command; in the other rows all counters stay
    // at 0.
    const bool flashed = args.first() == QLatin1String("flash") && code == 0;
    QVERIFY2(stopped.out.contains(flashed
                                      ? "\nlines: 4, acks: 4, bad records: 0, start commands: 1"
                                      : "\nlines: 0, acks: 0, bad records: 0, start commands: 0"),
             stopped.out.constData());
}

// Uses QCoreApplication, so the test itself runs without a display. As the class is declared in a
// .cpp file, its moc output has to be included below.
QTEST_GUILESS_MAIN(CliUsageTest)
#include "tst_cli_usage.moc"
