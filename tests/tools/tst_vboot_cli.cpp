// hexvane-vboot as a user runs it: a rehearsed flash end to end.

#include "hexgen.h"
#include "hostport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

using namespace testhost;

namespace {

// A file that can't be opened gives a null array, which compares equal to an empty one. A caller
// that must tell a missing file from an empty one has to check that it exists as well, as
// portsEntryPutBackOnExit() does.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// WriteOnly truncates what was there. The QFile is closed and flushed when it goes out of scope,
// so the bytes are in place before a caller starts the process that reads them.
bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// Every number a text gives as an example of a port: "--com N", "COMN".
QList<int> portNumbers(const QString &text)
{
    QList<int> numbers;
    // The match is case sensitive and needs digits right after the prefix: "--com 7" and "-COM7"
    // both give 7, while the placeholder "COMn" gives nothing. "--fault-com 9" isn't taken either,
    // as it holds "-com " but not "--com ".
    static const QRegularExpression port("(?:--com |COM)(\\d+)");
    // A number too big for an int comes back from toInt() as 0. That still lies outside 1..8, so
    // helpExplains() reports it rather than losing it.
    for (auto it = port.globalMatch(text); it.hasNext();)
        numbers << it.next().captured(1).toInt();
    return numbers;
}

} // namespace

// Qt Test calls each private slot as a test, and a slot ending in _data first fills the table of
// rows for the test it is named after. The class has no fields: each test starts its own process
// and keeps what it makes in its own temporary folder, so the order of the tests doesn't matter.
class TstVbootCli : public QObject
{
    Q_OBJECT

private slots:
    void rehearsedFlash();
    void refusedArguments_data();
    void refusedArguments();
    void helpExplains();
    void portsEntryPutBackOnExit_data();
    void portsEntryPutBackOnExit();
    void fixture_data();
    void fixture();
    void recordOfFaultyBoard();
    void outrunInRecordAndSummary();
};

// Follows one board through its whole life: header lines, config entry, a flash in which the host
// waits for each reply, then the traces left after the exit. The summary, the stats file and the
// image file are written by the one run and must agree with what the host sent.
void TstVbootCli::rehearsedFlash()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath("config");
    // The folder has to be there first, since a missing --config-dir is refused (see
    // refusedArguments_data()).
    QVERIFY(QDir().mkpath(config));
    const QString link = dir.filePath("ttyVBOOT");
    const QString stats = dir.filePath("stats.txt");
    const QString imageFile = dir.filePath("image.hex");

    QProcess vboot;
    vboot.start(VBOOT_EXECUTABLE, {"--com", "7", "--config-dir", config, "--link", link, "--stats",
                                   stats, "--image", imageFile, "--write-ms", "1", "--quiet"});
    QVERIFY(vboot.waitForStarted());
    // readLine() would return half a line if the rest had not come in yet, so each read waits for
    // a whole line. QTRY_VERIFY runs the event loop meanwhile, which lets QProcess collect the
    // output.
    QTRY_VERIFY(vboot.canReadLine());
    QCOMPARE(vboot.readLine(), ("device: " + link + "\n").toUtf8());
    QTRY_VERIFY(vboot.canReadLine());
    QVERIFY(vboot.readLine().startsWith("pty: /dev/"));
    QTRY_VERIFY(vboot.canReadLine());
    QVERIFY(vboot.readLine().startsWith("port: COM7"));
    QSettings settings(config + "/Vantrel.conf", QSettings::IniFormat);
    QCOMPARE(settings.value("Ports/COM7").toString(), link);

    const std::vector<uint8_t> data = hexgen::patternData(300, 5);
    // The image is placed to cross a 64 KiB boundary: 0xFF80 + 300 = 0x100AC, so 128 bytes lie
    // below 0x10000 and 172 above it. The address field of an Intel HEX record has 16 bits, so the
    // upper part also needs an extended address record. That is why the expected line count comes
    // from records.size() and isn't worked out from the data size.
    const QByteArray text = QByteArray::fromStdString(
        hexgen::makeIntelHex(data, 0xFF80, 32, hexgen::LineEnd::Cr, false));
    const QList<QByteArray> records = text.split('\r');
    {
        // The host lives in a block of its own so that it is gone before the process is told to
        // stop.
        HostPort host;
        QVERIFY(host.open(link.toStdString()));
        QVERIFY(host.send(kStartCommand));
        for (const QByteArray &record : records) {
            QVERIFY(host.send(record + "\r"));
            // Waiting here before the next send is what makes "# outrun 0" hold below. takeData()
            // then drops the reply, so the next wait can't be met by an old ACK.
            QVERIFY(host.readReply(2000));
            host.takeData();
        }
    }

    // terminate() sends SIGTERM. The process has to catch it, write its files and leave with code
    // 0; dying of the signal would show as CrashExit.
    vboot.terminate();
    QVERIFY(vboot.waitForFinished(10000));
    QCOMPARE(vboot.exitStatus(), QProcess::NormalExit);
    QCOMPARE(vboot.exitCode(), 0);
    const QString n = QString::number(records.size());
    // The three header lines were read above, so the summary is all that is left on stdout. The
    // match is exact, so it also shows that no outrun part is printed when the count is 0;
    // outrunInRecordAndSummary() covers the other case.
    QCOMPARE(
        QString::fromUtf8(vboot.readAll()).trimmed(),
        QString("lines: %1, acks: %1, bad records: 0, start commands: 1, image: 300 bytes").arg(n));
    // exists() follows a link and would also be false for one left dangling after its pty has
    // gone. isSymLink() looks at the link itself.
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(config + "/Vantrel.conf")); // there was none before

    QFile statsFile(stats);
    QVERIFY(statsFile.open(QIODevice::ReadOnly));
    int timingLines = 0;
    QStringList summary;
    for (const QByteArray &raw : statsFile.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty())
            continue;
        if (line.startsWith('#')) {
            summary << line;
            continue;
        }
        // A timing line holds three times in nanoseconds: first byte, line complete, ACK. With
        // --write-ms 1, a line complete at 5000000 may be acknowledged at 6000000 at the earliest.
        const QStringList f = line.split(' ');
        QCOMPARE(f.size(), 3);
        const qint64 first = f[0].toLongLong(), complete = f[1].toLongLong(),
                     ack = f[2].toLongLong();
        QVERIFY(first <= complete);
        QVERIFY(ack >= complete + 1000000); // --write-ms 1
        ++timingLines;
    }
    QCOMPARE(timingLines, records.size());
    QVERIFY(summary.contains("# lines " + n));
    QVERIFY(summary.contains("# image_bytes 300"));
    QVERIFY(summary.contains("# outrun 0")); // each line sent after the reply to the one before

    QFile image(imageFile);
    QVERIFY(image.open(QIODevice::ReadOnly));
    // The host sent 32-byte records ended by CR, but the image comes out as 16-byte records ended
    // by LF. The comparison is therefore about the bytes and addresses the board holds, not an
    // echo of the text it received.
    QCOMPARE(image.readAll(), QByteArray::fromStdString(
                                  hexgen::makeIntelHex(data, 0xFF80, 16, hexgen::LineEnd::Lf)));
}

void TstVbootCli::refusedArguments_data()
{
    QTest::addColumn<QStringList>("args"); // "DIR" stands for an existing folder
    QTest::addColumn<QString>("message");

    QTest::newRow("--baud 0") << QStringList{"--baud", "0"} << "--baud needs a speed";
    QTest::newRow("--config-dir missing")
        << QStringList{"--com", "1", "--config-dir", "DIR/missing"} << "No such file or directory";
    QTest::newRow("--config-dir a file")
        << QStringList{"--com", "1", "--config-dir", "DIR/file"} << "is not a folder";
    QTest::newRow("--count 0") << QStringList{"--com", "1", "--count", "0"}
                               << "--count needs a number of devices";
    QTest::newRow("--count without --com") << QStringList{"--count", "2"} << "--count needs --com";
    // Both numbers are within range on their own; the sum is what fails, as 5 + 8 - 1 gives COM12
    // for the last device.
    QTest::newRow("--count past COM8")
        << QStringList{"--com", "5", "--count", "8"} << "runs past COM8";
    // The window and hexvane flash know COM1 to COM8: another number would name
    // a port nothing can open.
    QTest::newRow("--com 9") << QStringList{"--com", "9"}
                             << "--com needs a port number 1..8: the window and hexvane flash "
                                "know COM1 to COM8 only";
    QTest::newRow("--com 0") << QStringList{"--com", "0"} << "--com needs a port number 1..8";
    QTest::newRow("--com 255") << QStringList{"--com", "255"} << "--com needs a port number 1..8";
    QTest::newRow("--count 9") << QStringList{"--com", "1", "--count", "9"}
                               << "--count needs a number of devices 1..8";
    // --hang-up-after is there so that the number is the sole thing wrong; without a fault option
    // the row could meet the other --fault-com refusal.
    QTest::newRow("--fault-com 9")
        << QStringList{"--com", "1", "--hang-up-after", "2", "--fault-com", "9"}
        << "--fault-com needs a port number 1..8";
    QTest::newRow("--lose-ack not a line")
        << QStringList{"--lose-ack", "2,x"} << "--lose-ack needs line numbers";
    QTest::newRow("--lose-ack 0") << QStringList{"--lose-ack", "0"}
                                  << "--lose-ack needs line numbers";
    QTest::newRow("--late-ack without MS")
        << QStringList{"--late-ack", "3"} << "--late-ack needs LINE:MS";
    // The next row passes the same "2:0" to another option for another reason: here it is a count
    // of zero bytes, there a single hex digit, which is half a byte.
    QTest::newRow("--garbage of no bytes")
        << QStringList{"--garbage", "2:0"} << "--garbage needs LINE:BYTES";
    QTest::newRow("--stray odd hex") << QStringList{"--stray", "2:0"} << "--stray needs LINE:HEX";
    // The hex gives the bytes 0x13 and 0x06. The ACK is the second one, so a check of the first
    // byte alone would let this through.
    QTest::newRow("--stray an ACK")
        << QStringList{"--stray", "2:1306"} << "--stray cannot send an ACK";
    QTest::newRow("--banner without --restart-after")
        << QStringList{"--banner", "BOOT"} << "--banner only matters with --restart-after";
    // The doubled backslash puts the text \x06 on the command line, not the byte itself. The ACK
    // exists only once the tool has decoded the escape, so its check has to look at the decoded
    // banner.
    QTest::newRow("--banner with an ACK")
        << QStringList{"--restart-after", "2", "--banner", "A\\x06"}
        << "--banner cannot hold an ACK";
    QTest::newRow("--banner bad escape")
        << QStringList{"--restart-after", "2", "--banner", "A\\q"} << "--banner needs a text";
    QTest::newRow("--xon-between-acks alone")
        << QStringList{"--xon-between-acks"} << "--xon-between-acks only matters with --extra-acks";
    QTest::newRow("--fault-com without a fault")
        << QStringList{"--com", "1", "--count", "2", "--fault-com", "2"}
        << "--fault-com needs --silent-from or --hang-up-after";
    // 3 is a valid port number and a fault is given, but --com 1 --count 2 makes just COM1 and
    // COM2.
    QTest::newRow("--fault-com not a device")
        << QStringList{"--com", "1", "--count", "2", "--fault-com", "3", "--hang-up-after", "2"}
        << "--fault-com 3 is not one of the devices";
}

// Runs each bad command line to its end and checks the whole shape of a refusal: exit code 2, the
// reason on stderr behind the program's name, nothing on stdout and nothing new on disk. The
// expected message is a substring, so a row can quote just the part that matters.
void TstVbootCli::refusedArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // This file has two uses: it is the --config-dir that isn't a folder, and the one entry that
    // may be in the folder at the end.
    QVERIFY(writeFile(dir.filePath("file"), "x\n"));
    // The replacement is case sensitive, so the option --config-dir itself is left alone while
    // "DIR/missing" becomes a real path.
    args.replaceInStrings("DIR", dir.path());

    QProcess vboot;
    vboot.start(VBOOT_EXECUTABLE, args);
    // A command line that was wrongly accepted would leave the process serving its device, and the
    // test would fail here on the time limit.
    QVERIFY(vboot.waitForFinished(10000));
    QCOMPARE(vboot.exitStatus(), QProcess::NormalExit);
    QCOMPARE(vboot.exitCode(), 2);
    QCOMPARE(vboot.readAllStandardOutput(), QByteArray());
    const QString error = QString::fromUtf8(vboot.readAllStandardError());
    QVERIFY2(error.startsWith("hexvane-vboot: ") && error.contains(message), qPrintable(error));
    // Nothing was made on the way.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"file"});
}

void TstVbootCli::helpExplains()
{
    QProcess vboot;
    vboot.start(VBOOT_EXECUTABLE, {"--help"});
    QVERIFY(vboot.waitForFinished(10000));
    QCOMPARE(vboot.exitCode(), 0);
    const QString help = QString::fromUtf8(vboot.readAllStandardOutput());
    QVERIFY(help.contains("an empty line (a CR alone) with just an ACK"));
    for (const char *option :
         {"--count N", "--fault-com K", "-COMn", "--lose-ack LINES", "--late-ack LINE:MS",
          "--garbage LINE:N", "--stray LINE:HEX", "--restart-after N", "--banner TEXT",
          "--xon-between-acks", "--record FILE", "--received FILE", "one character time apart"})
        QVERIFY2(help.contains(option), option);

    // The window lists COM1 to COM8, so every example must be one of those; the
    // README's lines about the virtual bootloader too.
    QStringList texts{help};
    QFile readme(README_FILE);
    QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    QString paragraph;
    // A paragraph is judged at the blank line after it. The newline that ends the file gives
    // split() an empty last element, and that closes the last paragraph.
    for (const QString &line : QString::fromUtf8(readme.readAll()).split('\n')) {
        if (!line.trimmed().isEmpty()) {
            paragraph += line + '\n';
            continue;
        }
        if (paragraph.contains("vboot"))
            texts << paragraph;
        paragraph.clear();
    }
    // These three checks keep the loop below from passing with nothing to look at: the README must
    // have a paragraph on the tool, and both the help and the README must show at least one port
    // number.
    QVERIFY(texts.size() > 1);
    QVERIFY(!portNumbers(texts[0]).isEmpty());
    QVERIFY(!portNumbers(texts.mid(1).join('\n')).isEmpty());
    for (const QString &text : texts) {
        for (int n : portNumbers(text))
            QVERIFY2(n >= 1 && n <= 8, qPrintable(QString("COM%1 in:\n%2").arg(n).arg(text)));
    }
}

void TstVbootCli::portsEntryPutBackOnExit_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QByteArray>("initial");  // null: no file
    QTest::addColumn<QByteArray>("expected"); // null: no file

    QTest::newRow("SIGINT, no file before") << SIGINT << QByteArray() << QByteArray();
    // COM3 sits between two other entries, with a group before and one after. The row expects the
    // very same bytes back, so the old value, the order of the entries and the blank lines must
    // all survive.
    const QByteArray taken("[General]\nlanguage=de\n\n[Ports]\nCOM2=/dev/ttyS1\n"
                           "COM3=/dev/ttyUSB0\nCOM4=/dev/ttyUSB1\n\n[Window]\nx=1\n");
    QTest::newRow("SIGTERM, COM3 named another device") << SIGTERM << taken << taken;
    // Here the file doesn't come back quite as it was: the [Ports] group that was added goes away
    // again, but the newline put after the last line stays.
    QTest::newRow("SIGHUP, no [Ports] group, last line unterminated")
        << SIGHUP << QByteArray("[AutoSaveSettings]\nCom_Port=3")
        << QByteArray("[AutoSaveSettings]\nCom_Port=3\n");
}

// The entry is checked twice: while the process runs, COM3 must name the new device, and after the
// signal the file must be as the row expects. The rows differ in the signal as well as the file,
// so each way of stopping has to go through the same clean-up.
void TstVbootCli::portsEntryPutBackOnExit()
{
    QFETCH(int, signal);
    QFETCH(QByteArray, initial);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("Vantrel.conf");
    if (!initial.isNull())
        QVERIFY(writeFile(file, initial));

    QProcess vboot;
    vboot.start(VBOOT_EXECUTABLE, {"--com", "3", "--config-dir", dir.path(), "--quiet"});
    QVERIFY(vboot.waitForStarted());
    QTRY_VERIFY(vboot.canReadLine());
    const QByteArray deviceLine = vboot.readLine().trimmed();
    QVERIFY(deviceLine.startsWith("device: /dev/"));
    // "device: " is 8 characters long. Without --link the device line gives the pty's own path.
    const QString device = QString::fromUtf8(deviceLine.mid(8));
    // Written before the device line appeared.
    QCOMPARE(QSettings(file, QSettings::IniFormat).value("Ports/COM3").toString(), device);
    QVERIFY(readFile(file).endsWith('\n'));

    // QProcess::terminate() can send SIGTERM only, so the row's signal goes out through kill().
    QCOMPARE(::kill(pid_t(vboot.processId()), signal), 0);
    QVERIFY(vboot.waitForFinished(10000));
    QCOMPARE(vboot.exitStatus(), QProcess::NormalExit);
    QCOMPARE(vboot.exitCode(), 0);
    QCOMPARE(vboot.readAllStandardError(), QByteArray());
    QCOMPARE(QFileInfo::exists(file), !expected.isNull());
    QCOMPARE(readFile(file), expected.isNull() ? QByteArray() : expected);
}

void TstVbootCli::fixture_data()
{
    QTest::addColumn<int>("firstCom");
    QTest::addColumn<int>("count");
    // COM numbers start at 1, which leaves 0 free to mean that no board hangs up.
    QTest::addColumn<int>("hangingUp"); // 0: none
    QTest::addColumn<bool>("viaLinks");

    QTest::newRow("COM1 to COM8, only COM5 hangs up") << 1 << 8 << 5 << true;
    QTest::newRow("COM3 and COM4 on their ptys") << 3 << 2 << 0 << false;
}

// Several boards from one command, each flashed with its own image.
void TstVbootCli::fixture()
{
    QFETCH(int, firstCom);
    QFETCH(int, count);
    QFETCH(int, hangingUp);
    QFETCH(bool, viaLinks);
    constexpr int kHangUpAfter = 2;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath("Vantrel.conf");
    // COM3 lies in both rows' ranges, so an entry already there is replaced during the run and
    // must be back at the end. Com_Port is outside [Ports] and must read 2 throughout.
    const QByteArray initial("[AutoSaveSettings]\nCom_Port=2\n\n[Ports]\nCOM3=/dev/ttyUSB0\n");
    QVERIFY(writeFile(config, initial));

    QStringList args{"--com",        QString::number(firstCom),
                     "--count",      QString::number(count),
                     "--config-dir", dir.path(),
                     "--image",      dir.filePath("image.hex"),
                     "--stats",      dir.filePath("stats"),
                     "--write-ms",   "1",
                     "--quiet"};
    if (viaLinks)
        args << "--link" << dir.filePath("tty");
    if (hangingUp)
        args << "--hang-up-after" << QString::number(kHangUpAfter) << "--fault-com"
             << QString::number(hangingUp);
    QProcess vboot;
    vboot.start(VBOOT_EXECUTABLE, args);
    QVERIFY(vboot.waitForStarted());
    // peek() leaves the output unread, so the count can be taken again until it fits. The port
    // line is the last of a device's block, so its count tells how many blocks are there.
    QTRY_VERIFY(vboot.peek(1 << 16).count("port: ") == count);

    // One block per device, in COM order: device, pty (with --link), port.
    const QList<QByteArray> header = vboot.readAll().trimmed().split('\n');
    // With links a block is three lines, so for COM1 to COM8 there are 24, and COM5 (k = 4) has
    // its device, pty and port at header[12], [13] and [14].
    const int block = viaLinks ? 3 : 2;
    QCOMPARE(header.size(), count * block);
    // A set drops duplicates, so its size equals count only if each board has a pty of its own.
    QSet<QString> ptys;
    QStringList devices;
    QSettings settings(config, QSettings::IniFormat);
    for (int k = 0; k < count; ++k) {
        const int com = firstCom + k;
        const QString suffix = QString("-COM%1").arg(com);
        const QByteArray deviceLine = header[k * block];
        QVERIFY2(deviceLine.startsWith("device: "), deviceLine.constData());
        const QString device = QString::fromUtf8(deviceLine.mid(8));
        if (viaLinks) {
            QCOMPARE(device, dir.filePath("tty" + suffix));
            QVERIFY(header[k * block + 1].startsWith("pty: /dev/"));
            ptys << QString::fromUtf8(header[k * block + 1].mid(5));
        } else {
            QVERIFY(device.startsWith("/dev/"));
            ptys << device;
        }
        QCOMPARE(header[k * block + block - 1],
                 QString("port: COM%1 in %2").arg(com).arg(config).toUtf8());
        QCOMPARE(settings.value(QString("Ports/COM%1").arg(com)).toString(), device);
        devices << device;
    }
    QCOMPARE(ptys.size(), count);
    QCOMPARE(settings.value("AutoSaveSettings/Com_Port").toInt(), 2);

    QList<std::vector<uint8_t>> images;
    for (int k = 0; k < count; ++k) {
        const int com = firstCom + k;
        // The COM number is the seed, so each board gets different data and an image saved under
        // the wrong board's name would be noticed.
        std::vector<uint8_t> data = hexgen::patternData(200, uint32_t(com));
        const QList<QByteArray> records =
            QByteArray::fromStdString(hexgen::makeIntelHex(data, 0, 32, hexgen::LineEnd::Cr, false))
                .split('\r');
        HostPort host;
        QVERIFY(host.open(devices[k].toStdString()));
        QVERIFY(host.send(kStartCommand));
        for (int i = 0; i < records.size(); ++i) {
            QVERIFY(host.send(records[i] + "\r"));
            if (com == hangingUp && i + 1 == kHangUpAfter) {
                // The cable is pulled: the host's reads end.
                QVERIFY(!host.readReply(10000));
                QVERIFY(host.eof() || host.readErrno() != 0);
                // The line without an ACK still counts in the image: two records of 32 bytes leave
                // 64 of the 200 bytes. The boards after this one must still take all of theirs.
                data.resize(kHangUpAfter * 32);
                break;
            }
            QVERIFY2(host.readReply(2000), qPrintable(QString("COM%1").arg(com)));
            host.takeData();
        }
        images << data;
    }

    vboot.terminate();
    QVERIFY(vboot.waitForFinished(10000));
    QCOMPARE(vboot.exitStatus(), QProcess::NormalExit);
    QCOMPARE(vboot.exitCode(), 0);
    const QList<QByteArray> summary = vboot.readAll().trimmed().split('\n');
    QCOMPARE(summary.size(), count);
    for (int k = 0; k < count; ++k) {
        const int com = firstCom + k;
        const QString suffix = QString("-COM%1").arg(com);
        const bool hung = com == hangingUp;
        // 200 bytes are six full records of 32 and one of 8, which makes seven, plus the end
        // record. The hung-up board reports 2 lines but 1 ACK.
        const int lines = hung ? kHangUpAfter : 8; // 7 data records and the end record
        QCOMPARE(summary[k], QString("COM%1 lines: %2, acks: %3, bad records: 0, start commands: "
                                     "1, image: %4 bytes")
                                 .arg(com)
                                 .arg(lines)
                                 .arg(hung ? kHangUpAfter - 1 : lines)
                                 .arg(images[k].size())
                                 .toUtf8());
        QCOMPARE(
            readFile(dir.filePath("image" + suffix + ".hex")),
            QByteArray::fromStdString(hexgen::makeIntelHex(images[k], 0, 16, hexgen::LineEnd::Lf)));
        const QByteArray stats = readFile(dir.filePath("stats" + suffix));
        // The newlines on both sides make this a match of the whole line, so 8 can't be found
        // inside 80.
        QVERIFY(stats.contains(QString("\n# lines %1\n").arg(lines).toUtf8()));
        QVERIFY(stats.endsWith(hung ? "# hung_up 1\n" : "# hung_up 0\n"));
        if (viaLinks)
            QVERIFY(!QFileInfo(devices[k]).isSymLink());
    }
    QCOMPARE(readFile(config), initial);
}

// Two boards, the faults on COM2 only; each device's record and received
// bytes show what it got, line by line.
void TstVbootCli::recordOfFaultyBoard()
{
    constexpr int kLostLine = 3;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess vboot;
    vboot.start(VBOOT_EXECUTABLE, {"--com",        "1",
                                   "--count",      "2",
                                   "--config-dir", dir.path(),
                                   "--record",     dir.filePath("record.json"),
                                   "--received",   dir.filePath("received.bin"),
                                   "--baud",       "115200",
                                   "--write-ms",   "1",
                                   "--extra-acks", "1",
                                   "--stray",      "2:00",
                                   "--lose-ack",   QString::number(kLostLine),
                                   "--fault-com",  "2",
                                   "--quiet"});
    QVERIFY(vboot.waitForStarted());
    QTRY_VERIFY(vboot.peek(1 << 16).count("port: ") == 2);
    QStringList devices;
    for (const QByteArray &line : vboot.readAll().split('\n')) {
        if (line.startsWith("device: "))
            devices << QString::fromUtf8(line.mid(8));
    }
    QCOMPARE(devices.size(), 2);

    // 96 bytes in records of 16 make six data records and the end record. COM1 gets all seven
    // lines, COM2 the first three.
    const QList<QByteArray> records =
        QByteArray::fromStdString(
            hexgen::makeIntelHex(hexgen::patternData(96, 2), 0, 16, hexgen::LineEnd::Cr, false))
            .split('\r');
    QList<QByteArray> sent;
    for (int k = 0; k < 2; ++k) {
        const bool faulty = k == 1;
        HostPort host;
        QVERIFY(host.open(devices[k].toStdString()));
        // Collects exactly what goes to this board, start command and CRs included, for the
        // comparison with its --received file.
        QByteArray wire = kStartCommand;
        QVERIFY(host.send(kStartCommand));
        for (int i = 0; i < records.size(); ++i) {
            const int line = i + 1;
            QVERIFY(host.send(records[i] + "\r"));
            wire += records[i] + "\r";
            QByteArray reply = QByteArray() + kXoff + kAck + kXon;
            if (faulty && line == kLostLine)
                reply = QByteArray() + kXoff + kXon;
            else if (faulty)
                reply = QByteArray() + kXoff + kAck + kAck + (line == 2 ? "\0"_qba : "") + kXon;
            // The wait goes by length because the reply to the lost line has no ACK to wait for.
            // Comparing the whole reply also pins the order of the bytes.
            QVERIFY2(host.readAtLeast(reply.size()), qPrintable(QString("line %1").arg(line)));
            QCOMPARE(host.takeData(), reply);
            if (faulty && line == kLostLine)
                break; // a host gives up here
        }
        sent << wire;
    }

    vboot.terminate();
    QVERIFY(vboot.waitForFinished(10000));
    QCOMPARE(vboot.exitCode(), 0);
    const QList<QByteArray> summary = vboot.readAll().trimmed().split('\n');
    QCOMPARE(summary.size(), 2);
    QVERIFY2(summary[1].startsWith("COM2 lines: 3, acks: 4, bad records: 0"),
             summary[1].constData());

    for (int k = 0; k < 2; ++k) {
        const bool faulty = k == 1;
        const QString suffix = QString("-COM%1").arg(k + 1);
        QCOMPARE(readFile(dir.filePath("received" + suffix + ".bin")), sent[k]);
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(
            readFile(dir.filePath("record" + suffix + ".json")), &parseError);
        QVERIFY2(doc.isObject(), qPrintable(parseError.errorString()));
        const QJsonObject record = doc.object();
        const QJsonArray lines = record["lines"].toArray();
        const int count = faulty ? kLostLine : int(records.size());
        QCOMPARE(lines.size(), count);
        QCOMPARE(record["line_count"].toInt(), count);
        QCOMPARE(record["outrun"].toInt(), 0);
        QCOMPARE(record["start_commands"].toInt(), 1);
        QCOMPARE(record["received_bytes"].toInt(), sent[k].size());
        QCOMPARE(record["restarted"].toBool(), false);
        QCOMPARE(record["hung_up"].toBool(), false);
        qint64 previousAck = 0;
        for (int i = 0; i < count; ++i) {
            const QJsonObject line = lines[i].toObject();
            QCOMPARE(line["line"].toInt(), i + 1);
            QCOMPARE(line["text"].toString().toLatin1(), records[i]);
            QCOMPARE(line["outrun"].toBool(), false);
            QCOMPARE(line["ignored"].toBool(), false);
            // JSON numbers are read as doubles, which hold whole numbers exactly up to 2^53; in
            // nanoseconds that is about 104 days.
            const qint64 first = qint64(line["first_byte_ns"].toDouble());
            const qint64 complete = qint64(line["complete_ns"].toDouble());
            // The host sends a line after it has the reply to the one before, so the first byte
            // can't be earlier than the previous ACK. With --baud the bytes of a line are spread
            // out in time, so complete has to be later than first, not merely equal.
            QVERIFY(first >= previousAck && complete > first);
            if (faulty && i + 1 == kLostLine) {
                // A lost ACK is recorded as null and an empty list, not as 0, which would read as
                // a time. previousAck is left as it was.
                QVERIFY(line["ack_ns"].isNull());
                QCOMPARE(line["acks_ns"].toArray(), QJsonArray());
                continue;
            }
            previousAck = qint64(line["ack_ns"].toDouble());
            QVERIFY(previousAck >= complete + 1000000); // --write-ms 1
            // Both ACKs of the faulty board, the first as ack_ns.
            const QJsonArray acks = line["acks_ns"].toArray();
            QCOMPARE(acks.size(), faulty ? 2 : 1);
            QCOMPARE(qint64(acks[0].toDouble()), previousAck);
            if (faulty)
                QVERIFY(qint64(acks[1].toDouble()) > previousAck);
        }
    }
}

// A host that does not wait: the summary and the record say how many lines
// came before the device had answered the one before.
void TstVbootCli::outrunInRecordAndSummary()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString record = dir.filePath("record.json");
    QProcess vboot;
    vboot.start(VBOOT_EXECUTABLE, {"--write-ms", "5", "--record", record, "--quiet"});
    QVERIFY(vboot.waitForStarted());
    QTRY_VERIFY(vboot.canReadLine());
    const QByteArray device = vboot.readLine().trimmed().mid(8);
    const QList<QByteArray> records =
        QByteArray::fromStdString(
            hexgen::makeIntelHex(hexgen::patternData(64, 8), 0, 16, hexgen::LineEnd::Cr, false))
            .split('\r');
    HostPort host;
    QVERIFY(host.open(device.toStdString()));
    // Start command and all lines go out in one piece, so the later lines are on their way while
    // the device is still spending 5 ms on the first.
    QVERIFY(host.send(kStartCommand + records.join('\r') + '\r'));
    const int acks = int(records.size());
    // All ACKs must be in before the process is stopped, or lines still waiting their turn could
    // be missing from the record.
    QVERIFY(host.readUntil([acks](const QByteArray &d) { return d.count(kAck) >= acks; }));

    vboot.terminate();
    QVERIFY(vboot.waitForFinished(10000));
    QCOMPARE(vboot.exitCode(), 0);
    // 64 bytes in records of 16 give four data records and the end record, five lines in all. The
    // first has none before it to outrun, so the count is 4, and the loop at the end expects the
    // flag on each line but the first.
    const QString outrun = QString::number(records.size() - 1);
    QVERIFY2(vboot.readAll().trimmed().endsWith(", outrun: " + outrun.toUtf8() + " lines"),
             "no outrun in the summary");
    const QJsonObject r = QJsonDocument::fromJson(readFile(record)).object();
    QCOMPARE(r["outrun"].toInt(), int(records.size() - 1));
    const QJsonArray lines = r["lines"].toArray();
    QCOMPARE(lines.size(), records.size());
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines[i].toObject()["outrun"].toBool(), i > 0);
}

// The guiless main sets up a QCoreApplication, which is enough for QProcess and its event loop and
// needs no display. The class is declared in this .cpp, so its moc output has to be included
// below.
QTEST_GUILESS_MAIN(TstVbootCli)
#include "tst_vboot_cli.moc"
