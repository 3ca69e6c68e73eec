// Into the bootloader from the command line: the real `hexvane` against a
// virtual bootloader on a pseudo-terminal, which records what came before the
// start command and at which line speed. A pty has no modem lines: a reset
// there must be refused before anything is sent.

#include "clirun.h"
#include "hexgen.h"
#include "schemacheck.h"
#include "testsupport.h"
#include "virtualbootloader.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <csignal>

namespace {

using clirun::Ran;

// Blocks until hexvane has exited or been killed at the bound. A program that could not be started
// comes back as a default Ran, finished false and code -1, so callers check finished as well as
// the code.
Ran runHexvane(const QString &configDir, const QStringList &args)
{
    return clirun::Run(QStringLiteral(HEXVANE_EXECUTABLE), args, clirun::NoDisplay(configDir),
                       QDir::currentPath());
}

QByteArray hexOf(size_t bytes)
{
    return QByteArray::fromStdString(
        hexgen::makeIntelHex(hexgen::patternData(bytes, 7), 0, 16, hexgen::LineEnd::CrLf, true));
}

// Appends text to the settings file as a user would write it by hand.
bool appendToConf(const QString &path, const QByteArray &text)
{
    // Append keeps the entries already in the file. The QFile goes out of scope on return, which
    // flushes and closes it, so a hexvane started afterwards reads the whole text.
    QFile f(path);
    return f.open(QIODevice::Append) && f.write(text) == text.size();
}

// The speed the device's host end had at byte offset of what it received.
int speedAt(const std::vector<vboot::SpeedRun> &runs, size_t offset)
{
    // The last run that begins at or before offset wins, which relies on the runs being in rising
    // order of offset. With runs {0, 9600} and {7, 115200}, offset 6 gives 9600 and offset 7 gives
    // 115200. 0 means no run covers the offset.
    int baud = 0;
    for (const vboot::SpeedRun &r : runs) {
        if (r.offset <= offset)
            baud = r.baud;
    }
    return baud;
}

} // namespace

class BootEntryCliTest : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls init() and cleanup() around every data row, not just every function, so each
    // row gets its own setUp() and tearDown().
    void init() { m_run.setUp(); }
    void cleanup() { m_run.tearDown(); }

    void enterTextBeforeTheStartCommand_data();
    void enterTextBeforeTheStartCommand();
    void resetOnAPtyIsRefusedBeforeAnythingIsSent_data();
    void resetOnAPtyIsRefusedBeforeAnythingIsSent();
    void unusableSavedEntryNamesIt();
    void portsTellWhetherTheLinesCanBeSet();
    void virtualBootloaderTellsWhatCameBeforeTheStart();

private:
    RunFixture m_run;
};

void BootEntryCliTest::enterTextBeforeTheStartCommand_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("conf"); // appended to the settings file
    // The speed expected for the text alone; the start command is expected at 115200 in every row.
    QTest::addColumn<int>("enterBaud");

    // The same text, written three ways: the bytes on the wire must agree.
    QTest::newRow("option") << QStringList{"--enter", "BOOT\\x01!\\r"} << QByteArray() << 115200;
    QTest::newRow("option at its own speed")
        << QStringList{"--enter", "BOOT\\x01!\\r", "--enter-speed", "9600"} << QByteArray() << 9600;
    QTest::newRow("settings file")
        << QStringList{} << QByteArray("\n[Reset]\nCOM1.enter=BOOT\\x01!\\r\n") << 115200;
    // The quotes belong to the settings file's syntax and must not reach the wire.
    QTest::newRow("settings file, quoted")
        << QStringList{} << QByteArray("\n[Reset]\nCOM1.enter=\"BOOT\\x01!\\r\"\n") << 115200;
    // If the saved entry won, the device would receive "other" in place of the BOOT text.
    QTest::newRow("option over the settings")
        << QStringList{"--enter", "BOOT\\x01!\\r"} << QByteArray("\n[Reset]\nCOM1.enter=other\n")
        << 115200;
}

void BootEntryCliTest::enterTextBeforeTheStartCommand()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, conf);
    QFETCH(int, enterBaud);
    AttachedDevice device;
    QVERIFY(device.started());
    // hexvane is a separate process, so the entry has to be on disk before it is run.
    if (!conf.isEmpty())
        QVERIFY(appendToConf(m_run.config->confFile(), conf));
    const QByteArray file = QByteArray::fromStdString(
        hexgen::makeIntelHex(hexgen::patternData(64, 3), 0, 16, hexgen::LineEnd::CrLf, true));
    const QString path = m_run.writeHex(file);

    const QString receipt = m_run.files->filePath(QStringLiteral("r.json"));
    // The 20 ms of --reset-wait give the timing checks below a known lower bound, and --json makes
    // stdout one event per line.
    QStringList args{"flash",        "-p", "COM1",   "-s",        "115200",
                     "--reset-wait", "20", "--json", "--receipt", receipt};
    args << options << path;
    const Ran r = runHexvane(m_run.config->path(), args);
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));

    // The text as decoded, 7 bytes: the rows above spell \x01 and \r with backslashes, and here
    // the C++ compiler resolves them.
    const QByteArray text("BOOT\x01!\r");
    // Retried because the device may still be reading from the pty when hexvane has exited.
    // Comparing the whole stream also shows that nothing comes between the text and the file, and
    // that the text is sent once.
    QTRY_COMPARE(QByteArray::fromStdString(device->received()), text + ExpectedWire(file));
    QCOMPARE(device->startCommands(), size_t(1));
    const std::vector<vboot::SpeedRun> speeds = device->receivedSpeeds();
    // Offset 0 is the first byte of the text; offset 7, checked next, is the first byte after it,
    // where the speed must be back at that of -s.
    QCOMPARE(speedAt(speeds, 0), enterBaud);
    QCOMPARE(speedAt(speeds, size_t(text.size())), 115200); // the start command
    QVERIFY(device->image() == ImageOf(hexgen::patternData(64, 3)));

    // The end event names the text and when each step and the start command came.
    const QList<QByteArray> events = r.out.trimmed().split('\n');
    // trimmed() took off the final newline, so last() is an event and not an empty piece.
    const QJsonObject end = QJsonDocument::fromJson(events.last()).object();
    const QJsonObject entry = end.value(QStringLiteral("entry")).toObject();
    QCOMPARE(entry.value(QStringLiteral("reset")).toString(), QStringLiteral("none"));
    QVERIFY(!entry.value(QStringLiteral("enter")).toString().isEmpty());
    // Only a lower bound, since a busy machine may take longer than the wait asked for.
    QVERIFY2(entry.value(QStringLiteral("start_command_ms")).toDouble() >= 20.0,
             events.last().constData());
    QString problems =
        schemacheck::Problems(QStringLiteral("flash-event.schema.json"), r.out, true);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));

    // The receipt: the text's length and the steps; "sent" from the start command on.
    QFile f(receipt);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray json = f.readAll();
    problems = schemacheck::Problems(QStringLiteral("receipt.schema.json"), json);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
    const QJsonObject r2 = QJsonDocument::fromJson(json).object();
    const QJsonObject re = r2.value(QStringLiteral("entry")).toObject();
    // Counts the 7 decoded bytes, not the 11 characters typed for them.
    QCOMPARE(re.value(QStringLiteral("enter_bytes")).toInt(), int(text.size()));
    // The receipt counts in microseconds where the event has milliseconds: 20 ms is 20000.
    QVERIFY(re.value(QStringLiteral("start_command_us")).toInteger() >= 20000);
    QCOMPARE(r2.value(QStringLiteral("sent")).toObject().value(QStringLiteral("bytes")).toInteger(),
             qint64(ExpectedWire(file).size()));
}

void BootEntryCliTest::resetOnAPtyIsRefusedBeforeAnythingIsSent_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("conf");
    // The modem line the error must name.
    QTest::addColumn<QString>("line"); // empty: the flash goes ahead

    QTest::newRow("dtr") << QStringList{"--reset", "dtr"} << QByteArray() << "DTR";
    // The text must be held back too: the device has to end up with nothing, not with "x".
    QTest::newRow("rts with a text")
        << QStringList{"--reset", "rts", "--enter", "x"} << QByteArray() << "RTS";
    // Both lines occur in the sequence, but R1 comes before D0, so RTS is the one named.
    QTest::newRow("custom") << QStringList{"--reset", "custom:R1|W5|D0"} << QByteArray() << "RTS";
    QTest::newRow("saved") << QStringList{} << QByteArray("\n[Reset]\nCOM1=dtr+rts\n") << "DTR";
    // An explicit none overrides the saved dtr, so this flash succeeds and the wire carries the
    // file alone.
    QTest::newRow("saved, none given")
        << QStringList{"--reset", "none"} << QByteArray("\n[Reset]\nCOM1=dtr\n") << "";
}

void BootEntryCliTest::resetOnAPtyIsRefusedBeforeAnythingIsSent()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, conf);
    QFETCH(QString, line);
    AttachedDevice device;
    QVERIFY(device.started());
    if (!conf.isEmpty())
        QVERIFY(appendToConf(m_run.config->confFile(), conf));
    const QByteArray file = QByteArray::fromStdString(
        hexgen::makeIntelHex(hexgen::patternData(32, 1), 0, 16, hexgen::LineEnd::CrLf, true));
    const QString path = m_run.writeHex(file);
    QStringList args{"flash", "-p", "COM1", "-s", "115200"};
    args << options << path;
    const Ran r = runHexvane(m_run.config->path(), args);
    QVERIFY(r.finished);
    if (line.isEmpty()) {
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        QTRY_COMPARE(QByteArray::fromStdString(device->received()), ExpectedWire(file));
        return;
    }
    QVERIFY2(r.code == 4, qPrintable(r.describe()));
    const QString err = QString::fromLocal8Bit(r.err);
    // The error gives the port as the user typed it and, in brackets, the device it stands for.
    QVERIFY2(
        err.contains(QStringLiteral("COM1 (%1)").arg(QString::fromStdString(device->devicePath()))),
        qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("cannot set ") + line), qPrintable(err));
    // The refusal comes from the open; the device saw nothing at all.
    QCOMPARE(device->received(), std::string());
}

void BootEntryCliTest::unusableSavedEntryNamesIt()
{
    AttachedDevice device;
    QVERIFY(device.started());
    QVERIFY(appendToConf(m_run.config->confFile(), "\n[Reset]\nCOM1=custom:D0|W0.1|D1\n"));
    const QString path = m_run.writeHex(QByteArray::fromStdString(
        hexgen::makeIntelHex(hexgen::patternData(16, 1), 0, 16, hexgen::LineEnd::CrLf, true)));
    const Ran r = runHexvane(m_run.config->path(), {"flash", "-p", "COM1", path});
    QVERIFY(r.finished);
    // An unusable entry ends with 2, unlike the 4 of a reset the port cannot do.
    QCOMPARE(r.code, 2);
    const QString err = QString::fromLocal8Bit(r.err);
    // The message has to lead the user to the mistake: the entry, the settings file's path, and
    // W100 where the entry has W0.1.
    QVERIFY2(err.contains(QLatin1String("[Reset] COM1")) && err.contains(QLatin1String("W100")) &&
                 err.contains(m_run.config->confFile()),
             qPrintable(err));
    QCOMPARE(device->received(), std::string());
}

void BootEntryCliTest::portsTellWhetherTheLinesCanBeSet()
{
    AttachedDevice device;
    QVERIFY(device.started());
    const Ran text = runHexvane(m_run.config->path(), {"ports"});
    QVERIFY2(text.finished && text.code == 0, qPrintable(text.describe()));
    QVERIFY2(text.out.startsWith("COM1 ") && text.out.contains("no DTR/RTS"), text.out.constData());
    const Ran json = runHexvane(m_run.config->path(), {"ports", "--json"});
    QVERIFY2(json.finished && json.code == 0, qPrintable(json.describe()));
    // The whole output is parsed as one object, so a second row would make the parse fail and the
    // port comparison with it.
    const QJsonObject row = QJsonDocument::fromJson(json.out.trimmed()).object();
    QCOMPARE(row.value(QStringLiteral("port")).toString(), QStringLiteral("COM1"));
    // Compared as a QJsonValue because toBool() would also give false for a missing key, while an
    // undefined value does not equal false.
    QCOMPARE(row.value(QStringLiteral("dtr_rts")), QJsonValue(false));
}

// hexvane-vboot's summary: the bytes before the start command and the speed
// the host sent them at, as a user rehearsing --enter sees them.
void BootEntryCliTest::virtualBootloaderTellsWhatCameBeforeTheStart()
{
    QProcess vboot;
    // The same settings folder as hexvane is given below, which is how COM5 means this device to
    // both processes.
    vboot.start(QStringLiteral(VBOOT_EXECUTABLE),
                {"--com", "5", "--config-dir", m_run.config->path()});
    QVERIFY(vboot.waitForStarted());
    QByteArray shown;
    // Output can arrive in pieces, so each try adds to what was read before. hexvane must not run
    // until the port line is there.
    QTRY_VERIFY((shown += vboot.readAllStandardOutput()).contains("port: COM5"));
    const QString path = m_run.writeHex(hexOf(32));
    const Ran r = runHexvane(m_run.config->path(), {"flash", "-p", "COM5", "-s", "115200",
                                                    "--enter", "go\\r", "--enter-speed", "19200",
                                                    "--reset-wait", "10", path});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    ::kill(pid_t(vboot.processId()), SIGINT);
    // The summary is read only after the process has ended, so none of it can be missed.
    QVERIFY(vboot.waitForFinished(10000));
    const QByteArray summary = vboot.readAllStandardOutput().trimmed();
    // "go\r" decodes to 3 bytes, and 19200 is the speed of --enter-speed, not the 115200 of the
    // flash.
    QVERIFY2(summary.endsWith(", before the start command: 3 bytes at 19200 bps"),
             summary.constData());
}

QTEST_GUILESS_MAIN(BootEntryCliTest)
#include "tst_bootentry_cli.moc"
