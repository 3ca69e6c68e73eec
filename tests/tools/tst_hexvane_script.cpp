// scripts/hexvane as a user first meets it: its usage text and how it answers
// a command it does not know. None of these builds or installs anything.

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

// An exit code of -1 with empty output means the script did not finish normally in time, so the
// comparisons with 0 or 2 fail.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runScript(const QStringList &args)
{
    QProcess script;
    // Passing the script to bash as an argument means it need not be executable.
    script.start("bash", QStringList{HEXVANE_SCRIPT} + args);
    Run run;
    if (!script.waitForFinished(30000) || script.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = script.exitCode();
    run.out = script.readAllStandardOutput();
    run.err = script.readAllStandardError();
    return run;
}

// The commands the script dispatches on: the labels of its top-level case.
QStringList dispatchedCommands()
{
    QFile file(HEXVANE_SCRIPT);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList commands;
    // Matches a label that starts in the first column and ends the line with its parenthesis, so
    // indented labels of inner cases are passed over. A label such as "help|-h)" yields help, as
    // words with a leading dash are dropped below.
    static const QRegularExpression label("^([a-z-][a-z| -]*)\\)$");
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n')) {
        const QRegularExpressionMatch m = label.match(line);
        if (!m.hasMatch())
            continue;
        for (const QString &word : m.captured(1).split('|')) {
            if (!word.trimmed().startsWith('-'))
                commands << word.trimmed();
        }
    }
    return commands;
}

} // namespace

class TstHexvaneScript : public QObject
{
    Q_OBJECT

private slots:
    void help_data();
    void help();
    void noCommand();
    void unknownCommand();
};

void TstHexvaneScript::help_data()
{
    QTest::addColumn<QString>("arg");
    QTest::newRow("--help") << "--help";
    QTest::newRow("-h") << "-h";
    QTest::newRow("help") << "help";
}

void TstHexvaneScript::help()
{
    QFETCH(QString, arg);
    const Run run = runScript({arg});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    const QString usage = QString::fromUtf8(run.out);
    QVERIFY2(usage.startsWith("Usage: scripts/hexvane COMMAND"), qPrintable(usage));
    // Shell settings or comment marks in the output would mean that script source had leaked into
    // the usage text.
    QVERIFY2(!usage.contains("set -") && !usage.contains('#'), qPrintable(usage));

    const QStringList commands = dispatchedCommands();
    // Without this, an unreadable script or a label pattern that matches nothing would give an
    // empty list, and the loop below would pass without checking a command.
    QVERIFY(commands.contains("run") && commands.contains("help"));
    for (const QString &command : commands) {
        // The two-space indent and the word boundary tie the match to a listed entry: "run" in the
        // middle of a sentence, or as the start of "runner", does not count.
        const QRegularExpression listed("^  " + QRegularExpression::escape(command) + "\\b",
                                        QRegularExpression::MultilineOption);
        QVERIFY2(usage.contains(listed), qPrintable(command + " is not in:\n" + usage));
    }
}

void TstHexvaneScript::noCommand()
{
    const Run run = runScript({});
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QByteArray());
    // Called with no command, the script prints the same usage text as --help, but on standard
    // error and with exit code 2.
    QCOMPARE(run.err, runScript({"--help"}).out);
}

void TstHexvaneScript::unknownCommand()
{
    const Run run = runScript({"x"});
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QByteArray());
    QCOMPARE(run.err, QByteArray("hexvane: unknown command 'x' (see scripts/hexvane --help)\n"));
}

QTEST_GUILESS_MAIN(TstHexvaneScript)
#include "tst_hexvane_script.moc"
