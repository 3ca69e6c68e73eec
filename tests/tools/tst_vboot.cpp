#include "hexgen.h"
#include "hostport.h"
#include "virtualbootloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <thread>

#include <time.h>

using namespace testhost;

namespace {

const QByteArray kAcked = QByteArray() + kXoff + kAck + kXon;
const QByteArray kRefused = QByteArray() + kXoff + kXon;

QStringList toStringList(const std::vector<std::string> &lines)
{
    QStringList out;
    for (const std::string &line : lines)
        out << QString::fromLatin1(line.data(), qsizetype(line.size()));
    return out;
}

std::map<uint32_t, uint8_t> imageOf(const std::vector<uint8_t> &data, uint32_t base)
{
    std::map<uint32_t, uint8_t> image;
    for (size_t i = 0; i < data.size(); ++i)
        image[base + uint32_t(i)] = data[i];
    return image;
}

QList<QByteArray> hexLines(const QByteArray &text)
{
    QList<QByteArray> lines;
    for (const QString &line :
         QString::fromLatin1(text).split(QRegularExpression("\r\n|\r|\n"), Qt::SkipEmptyParts))
        lines << line.toLatin1();
    return lines;
}

int64_t processCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A spin only shows over time, so this watches the process's CPU use for a
// fixed window while the test thread sleeps; a spinning device uses all of it.
int64_t cpuNsWhileIdle(int windowMs)
{
    const int64_t before = processCpuNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
    return processCpuNs() - before;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TstVboot : public QObject
{
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
    void loadsImageFromRecords();
    void imageFromHexgenFile_data();
    void imageFromHexgenFile();
    void silentFromLine();
    void hangUpMakesHostReadsFail();
    void restartGivesNewDevice();
    void idleDeviceDoesNotSpin_data();
    void idleDeviceDoesNotSpin();
    void junkNeverContainsAck();
    void baudPacing_data();
    void baudPacing();
    void portsEntry_data();
    void portsEntry();
    void portsEntryRestored_data();
    void portsEntryRestored();
};

void TstVboot::replies_data()
{
    QTest::addColumn<int>("extraAcks");
    QTest::addColumn<QByteArray>("input"); // a CR is appended
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("startCommands");
    QTest::addColumn<int>("badRecords");

    QTest::newRow("data record") << 0 << QByteArray(":03010000010203F6") << kAcked
                                 << QStringList{":03010000010203F6"} << 0 << 0;
    QTest::newRow("end record") << 0 << QByteArray(":00000001FF") << kAcked
                                << QStringList{":00000001FF"} << 0 << 0;
    QTest::newRow("bad checksum") << 0 << QByteArray(":03010000010203F7") << kRefused
                                  << QStringList{":03010000010203F7"} << 0 << 1;
    QTest::newRow("byte count does not match") << 0 << QByteArray(":04010000010203F5") << kRefused
                                               << QStringList{":04010000010203F5"} << 0 << 1;
    QTest::newRow("not hex") << 0 << QByteArray(":03010000010G03F6") << kRefused
                             << QStringList{":03010000010G03F6"} << 0 << 1;
    QTest::newRow("no colon") << 0 << QByteArray("03010000010203F6") << kRefused
                              << QStringList{"03010000010203F6"} << 0 << 1;
    QTest::newRow("start command stripped")
        << 0 << kStartCommand + ":00000001FF" << kAcked << QStringList{":00000001FF"} << 1 << 0;
    QTest::newRow("STX without R is part of the line")
        << 0 << QByteArray("\x02:00000001FF") << kRefused << QStringList{"\x02:00000001FF"} << 0
        << 1;
    QTest::newRow("LF ignored") << 0 << QByteArray("\n:00000001FF\r\n:03010000010203F6")
                                << kAcked + kAcked
                                << QStringList{":00000001FF", ":03010000010203F6"} << 0 << 0;
    QTest::newRow("empty line") << 0 << QByteArray() << QByteArray(1, kAck) << QStringList{""} << 0
                                << 0;
    QTest::newRow("double ACK") << 1 << QByteArray(":00000001FF")
                                << QByteArray() + kXoff + kAck + kAck + kXon
                                << QStringList{":00000001FF"} << 0 << 0;
}

void TstVboot::replies()
{
    QFETCH(int, extraAcks);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, lines);
    QFETCH(int, startCommands);
    QFETCH(int, badRecords);

    vboot::Options options;
    options.extraAcks = extraAcks;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    // A trailing empty line: its ACK shows that nothing else came before it.
    const QByteArray sentinelReply(1 + extraAcks, kAck);
    const QByteArray sent = input + "\r" + "\r";
    QVERIFY(host.send(sent));
    QVERIFY(host.readAtLeast(reply.size() + sentinelReply.size()));
    QCOMPARE(host.data(), reply + sentinelReply);

    QVERIFY(device.waitForLines(size_t(lines.size()) + 1, 5000));
    QCOMPARE(toStringList(device.lines()), lines + QStringList{""});
    QCOMPARE(device.received(), sent.toStdString());
    QCOMPARE(device.startCommands(), size_t(startCommands));
    QCOMPARE(device.badRecords(), size_t(badRecords));
    const size_t acks = size_t((reply + sentinelReply).count(kAck));
    QVERIFY(device.waitForAcks(acks, 5000));
    QCOMPARE(device.acksSent(), acks);
    QCOMPARE(device.timings().size(), size_t(lines.size()) + 1);
}

void TstVboot::loadsImageFromRecords()
{
    vboot::VirtualBootloader device;
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    const QByteArray records = ":020000040002F8\r"     // linear base 0x20000
                               ":021000001122BB\r"     // 0x21000: 11 22
                               ":02100200334476\r"     // bad checksum: not loaded
                               ":020000021000EC\r"     // segment base 0x1000 << 4
                               ":01000500AA50\r"       // 0x10005: AA
                               ":0400000300001234B3\r" // start address: ignored
                               ":00000001FF\r"         // end: base back to 0
                               ":01000700BB3D\r";      // 0x00007: BB
    QVERIFY(host.send(records));
    QVERIFY(device.waitForLines(8, 5000));
    const std::map<uint32_t, uint8_t> expected = {
        {0x00007, 0xBB}, {0x10005, 0xAA}, {0x21000, 0x11}, {0x21001, 0x22}};
    QCOMPARE(device.image(), expected);
    QCOMPARE(device.badRecords(), size_t(1));
    QVERIFY(device.waitForAcks(7, 5000));
}

void TstVboot::imageFromHexgenFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("base");
    QTest::addColumn<int>("perRecord");
    QTest::addColumn<QString>("lineEnd");

    QTest::newRow("small at 0") << 100 << "0" << 16 << "crlf";
    QTest::newRow("across 64 KiB") << 0x300 << "0xFF00" << 32 << "lf";
    QTest::newRow("above 64 KiB, across 0x30000") << 0x800 << "0x2F800" << 16 << "cr";
    QTest::newRow("255-byte records") << 2000 << "0x1000" << 255 << "crlf";
}

void TstVboot::imageFromHexgenFile()
{
    QFETCH(int, size);
    QFETCH(QString, base);
    QFETCH(int, perRecord);
    QFETCH(QString, lineEnd);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("image.hex");
    QProcess hexgen;
    hexgen.start(HEXGEN_EXECUTABLE,
                 {"--size", QString::number(size), "--base", base, "--record",
                  QString::number(perRecord), "--line-end", lineEnd, "--seed", "42", "-o", file});
    QVERIFY(hexgen.waitForFinished(10000));
    QCOMPARE(hexgen.exitStatus(), QProcess::NormalExit);
    QCOMPARE(hexgen.exitCode(), 0);
    const QList<QByteArray> records = hexLines(readFile(file));
    QVERIFY(records.size() > 1);

    vboot::VirtualBootloader device;
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));
    QVERIFY(host.send(kStartCommand));
    for (const QByteArray &record : records) {
        QVERIFY(host.send(record + "\r"));
        QVERIFY2(host.readReply(2000), record.constData());
        QCOMPARE(host.takeData(), kAcked);
    }

    bool ok = false;
    const uint32_t baseAddress = base.toUInt(&ok, 0);
    QVERIFY(ok);
    QCOMPARE(device.image(), imageOf(hexgen::patternData(size_t(size), 42), baseAddress));
    QCOMPARE(device.badRecords(), size_t(0));
    QCOMPARE(device.startCommands(), size_t(1));
    QCOMPARE(device.lineCount(), size_t(records.size()));
}

void TstVboot::silentFromLine()
{
    vboot::Options options;
    options.silentFromLine = 3;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    const auto data = hexgen::patternData(64);
    const QList<QByteArray> records =
        hexLines(QByteArray::fromStdString(hexgen::makeIntelHex(data, 0, 16)));
    for (int i = 0; i < 2; ++i) {
        QVERIFY(host.send(records[i] + "\r"));
        QVERIFY(host.readReply());
        QCOMPARE(host.takeData(), kAcked);
    }
    QVERIFY(host.send(records[2] + "\r" + records[3] + "\r"));
    QVERIFY(device.waitForLines(4, 5000));

    // Replies are sent in order, so once the device talks again, the ACK of this
    // empty line coming first shows that lines 3 and 4 got nothing.
    options.silentFromLine = 0;
    device.setOptions(options);
    QVERIFY(host.send("\r"));
    QVERIFY(host.readAtLeast(1));
    QCOMPARE(host.data(), QByteArray(1, kAck));

    QCOMPARE(device.image(), imageOf(data, 0)); // silent lines are still loaded
    const auto timings = device.timings();
    QVERIFY(timings[1].ackWrittenNs >= timings[1].completeNs);
    QCOMPARE(timings[2].ackWrittenNs, int64_t(-1));
    QCOMPARE(timings[3].ackWrittenNs, int64_t(-1));
    QVERIFY(device.waitForAcks(3, 5000));
    QCOMPARE(device.acksSent(), size_t(3));
}

void TstVboot::hangUpMakesHostReadsFail()
{
    vboot::Options options;
    options.hangUpAfterLine = 2;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    QVERIFY(host.send(":00000001FF\r"));
    QVERIFY(host.readReply());
    host.takeData();
    QVERIFY(host.send(":00000001FF\r"));
    QVERIFY(!host.readUntil([](const QByteArray &) { return false; }, 5000));
    QVERIFY2(host.eof() || host.readErrno() == EIO,
             qPrintable(QString("neither EOF nor EIO, errno %1").arg(host.readErrno())));
    QVERIFY(host.data().isEmpty());
    QVERIFY(!host.send("\r", 1000));
    QCOMPARE(errno, EIO);

    QVERIFY(device.hungUp());
    QCOMPARE(device.lineCount(), size_t(2));
    QCOMPARE(device.timings()[1].ackWrittenNs, int64_t(-1));
    // A host reopening the dead path finds nothing there.
    HostPort again;
    QVERIFY(!again.open(device.devicePath()));
}

void TstVboot::restartGivesNewDevice()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath("ttyVBOOT");
    vboot::VirtualBootloader device;
    device.setLinkPath(link.toStdString());
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    QCOMPARE(QString::fromStdString(device.devicePath()), link);
    const std::string first = device.slavePath();
    QCOMPARE(QFileInfo(link).symLinkTarget(), QString::fromStdString(first));

    HostPort oldHost;
    QVERIFY(oldHost.open(link.toStdString()));
    QVERIFY(oldHost.send(":00000001FF\r"));
    QVERIFY(oldHost.readReply());

    QVERIFY2(device.restart(&error), error.c_str());
    const std::string second = device.slavePath();
    QVERIFY(second != first);
    QCOMPARE(QFileInfo(link).symLinkTarget(), QString::fromStdString(second));
    QCOMPARE(device.lineCount(), size_t(0));
    QVERIFY(!oldHost.readUntil([](const QByteArray &) { return false; }, 5000));
    QVERIFY(oldHost.eof() || oldHost.readErrno() == EIO);

    HostPort newHost;
    QVERIFY(newHost.open(link.toStdString()));
    QVERIFY(newHost.send(kStartCommand + ":00000001FF\r"));
    QVERIFY(newHost.readReply());
    QCOMPARE(newHost.data(), kAcked);
    QCOMPARE(device.lineCount(), size_t(1));

    device.stop();
    QVERIFY(!QFileInfo(link).isSymLink());
}

enum class Idle { NoHostYet, HostCameAndWent, HungUp, JunkNobodyReading };
Q_DECLARE_METATYPE(Idle)

void TstVboot::idleDeviceDoesNotSpin_data()
{
    QTest::addColumn<Idle>("state");
    QTest::newRow("no host yet") << Idle::NoHostYet;
    QTest::newRow("host came and went") << Idle::HostCameAndWent;
    QTest::newRow("hung up") << Idle::HungUp;
    QTest::newRow("junk, nobody reading") << Idle::JunkNobodyReading;
}

void TstVboot::idleDeviceDoesNotSpin()
{
    QFETCH(Idle, state);
    vboot::Options options;
    options.hangUpAfterLine = state == Idle::HungUp ? 1 : 0;
    options.junk = state == Idle::JunkNobodyReading;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());

    if (state == Idle::HostCameAndWent || state == Idle::HungUp) {
        HostPort host;
        QVERIFY(host.open(device.devicePath()));
        QVERIFY(host.send(":00000001FF\r"));
        if (state == Idle::HostCameAndWent) {
            QVERIFY(host.readReply());
        } else {
            QVERIFY(device.waitForLines(1, 5000));
            QVERIFY(device.hungUp());
        }
    }
    const int64_t used = cpuNsWhileIdle(300);
    QVERIFY2(used < 60 * 1000000,
             qPrintable(QString("%1 ms of CPU in 300 ms").arg(double(used) / 1e6)));
}

void TstVboot::junkNeverContainsAck()
{
    vboot::Options options;
    options.junk = true;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    for (int i = 1; i <= 3; ++i) {
        QVERIFY(host.send(":00000001FF\r"));
        QVERIFY(host.readUntil([i](const QByteArray &d) { return d.count(kAck) >= i; }));
    }
    const qsizetype afterAcks = host.data().size();
    QVERIFY(host.readAtLeast(afterAcks + 4096));
    const QByteArray stream = host.data();
    QCOMPARE(stream.count(kAck), 3);
    QVERIFY(device.waitForAcks(3, 5000));
    QCOMPARE(device.acksSent(), size_t(3));
    QCOMPARE(device.badRecords(), size_t(0));

    for (char c : {kXon, kXoff, kStx, '\n'})
        QVERIFY2(stream.contains(c), qPrintable(QString("no byte 0x%1").arg(int(c), 2, 16)));
    const QSet<char> distinct(stream.begin(), stream.end());
    QVERIFY(distinct.size() > 200);
}

void TstVboot::baudPacing_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("writeMs");
    QTest::addColumn<int>("ackDelayMs");
    QTest::newRow("9600 baud, 20 ms write") << 9600 << 20 << 0;
    QTest::newRow("115200 baud, 5 ms ACK delay") << 115200 << 0 << 5;
}

void TstVboot::baudPacing()
{
    QFETCH(int, baud);
    QFETCH(int, writeMs);
    QFETCH(int, ackDelayMs);
    vboot::Options options;
    options.baud = baud;
    options.writeTimeMs = writeMs;
    options.ackDelayMs = ackDelayMs;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    const QByteArray line =
        hexLines(QByteArray::fromStdString(hexgen::makeIntelHex(hexgen::patternData(16))))[0];
    const int64_t byteNs = 10 * int64_t(1000000000) / baud;
    const int64_t delayNs = int64_t(writeMs + ackDelayMs) * 1000000;
    const int64_t bytes = line.size() + 1;

    QElapsedTimer timer;
    timer.start();
    QVERIFY(host.send(line + "\r"));
    QVERIFY(host.readReply());
    const int64_t elapsed = timer.nsecsElapsed();
    QCOMPARE(host.data(), kAcked);

    const vboot::LineTiming t = device.timings().at(0);
    QVERIFY(t.completeNs - t.firstByteNs >= (bytes - 1) * byteNs);
    // XOFF goes out first, so the ACK is at least one byte time after the delay.
    QVERIFY(t.ackWrittenNs - t.completeNs >= delayNs + byteNs);
    // Seen by the host: the line, the delay and the three reply bytes on the wire.
    const int64_t expected = (bytes + 3) * byteNs + delayNs;
    QVERIFY2(elapsed >= expected - byteNs,
             qPrintable(QString("%1 ms, expected %2 ms").arg(elapsed / 1e6).arg(expected / 1e6)));
    QVERIFY2(elapsed < 4 * expected + 250 * 1000000,
             qPrintable(QString("%1 ms, expected %2 ms").arg(elapsed / 1e6).arg(expected / 1e6)));
}

void TstVboot::portsEntry_data()
{
    QTest::addColumn<bool>("hasFile");
    QTest::addColumn<QByteArray>("initial");
    QTest::addColumn<int>("com");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("no folder, no file")
        << false << QByteArray() << 3 << "/dev/pts/7" << QByteArray("[Ports]\nCOM3=/dev/pts/7\n");
    QTest::newRow("replaced in place")
        << true
        << QByteArray("[General]\nlanguage=de\n\n[Ports]\nCOM1=/dev/ttyS0\nCOM3=/dev/ttyUSB0\n"
                      "COM4=/dev/ttyUSB1\n\n[Window]\ngeometry=@ByteArray(\\0\\x1)\n")
        << 3 << "/dev/pts/7"
        << QByteArray("[General]\nlanguage=de\n\n[Ports]\nCOM1=/dev/ttyS0\nCOM3=/dev/pts/7\n"
                      "COM4=/dev/ttyUSB1\n\n[Window]\ngeometry=@ByteArray(\\0\\x1)\n");
    QTest::newRow("added at the end of its group")
        << true << QByteArray("[Ports]\nCOM1=/dev/ttyS0\n\n[Window]\nx=1\n") << 12 << "/dev/pts/7"
        << QByteArray("[Ports]\nCOM1=/dev/ttyS0\nCOM12=/dev/pts/7\n\n[Window]\nx=1\n");
    QTest::newRow("group added, last line unterminated")
        << true << QByteArray("[General]\nlanguage=de") << 3 << "/dev/pts/7"
        << QByteArray("[General]\nlanguage=de\n\n[Ports]\nCOM3=/dev/pts/7\n");
    QTest::newRow("duplicates dropped, other case kept")
        << true << QByteArray("[Ports]\nCOM3=/a\ncom3=/b\n COM3 = /c\n") << 3 << "/dev/pts/7"
        << QByteArray("[Ports]\nCOM3=/dev/pts/7\ncom3=/b\n");
    QTest::newRow("CRLF and comments kept")
        << true << QByteArray("; Hexvane\r\n[Ports]\r\nCOM1=x\r\n") << 3 << "/dev/pts/7"
        << QByteArray("; Hexvane\r\n[Ports]\r\nCOM1=x\r\nCOM3=/dev/pts/7\r\n");
    QTest::newRow("value quoted where QSettings needs it")
        << true << QByteArray("[Ports]\n") << 3 << "/tmp/my port, \"2\"\\x"
        << QByteArray("[Ports]\nCOM3=\"/tmp/my port, \\\"2\\\"\\\\x\"\n");
}

void TstVboot::portsEntry()
{
    QFETCH(bool, hasFile);
    QFETCH(QByteArray, initial);
    QFETCH(int, com);
    QFETCH(QString, path);
    QFETCH(QByteArray, expected);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath("config/nested");
    const QString file = dir + "/Vantrel.conf";
    if (hasFile) {
        QVERIFY(QDir().mkpath(dir));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(initial);
    }
    std::string error;
    QVERIFY2(vboot::writePortsEntry(dir.toStdString(), com, path.toStdString(), &error),
             error.c_str());
    QCOMPARE(readFile(file), expected);
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"Vantrel.conf"});

    // What the application will see.
    QSettings settings(file, QSettings::IniFormat);
    QCOMPARE(settings.status(), QSettings::NoError);
    QCOMPARE(settings.value(QString("Ports/COM%1").arg(com)).toString(), path);
    if (initial.contains("language=de")) // [General] holds QSettings' top-level keys
        QCOMPARE(settings.value("language").toString(), QString("de"));
}

// What is in Vantrel.conf once the device is gone: what was there before,
// whatever else was written meanwhile, and no entry naming the device.
void TstVboot::portsEntryRestored_data()
{
    QTest::addColumn<QByteArray>("initial"); // null: no file
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("meanwhile"); // null: the file as the device wrote it
    QTest::addColumn<QByteArray>("expected");  // null: no file

    const QString pts = "/dev/pts/7";
    QTest::newRow("no file: removed again") << QByteArray() << pts << QByteArray() << QByteArray();
    const QByteArray manyGroups("[General]\nlanguage=de\n\n[Ports]\nCOM1=/dev/ttyS0\n"
                                "COM3 = \"/dev/ttyUSB0\"\nCOM4=/dev/ttyUSB1\n\n[Window]\nx=1\n");
    QTest::newRow("earlier line put back as it was")
        << manyGroups << pts << QByteArray() << manyGroups;
    QTest::newRow("added to its group: removed")
        << QByteArray("[Ports]\nCOM1=/dev/ttyS0\n\n[Window]\nx=1\n") << pts << QByteArray()
        << QByteArray("[Ports]\nCOM1=/dev/ttyS0\n\n[Window]\nx=1\n");
    QTest::newRow("group added: removed, last line gets its line end")
        << QByteArray("[AutoSaveSettings]\nCom_Port=3") << pts << QByteArray()
        << QByteArray("[AutoSaveSettings]\nCom_Port=3\n");
    QTest::newRow("CRLF kept") << QByteArray("; Hexvane\r\n[Ports]\r\nCOM3=x\r\n") << pts
                               << QByteArray() << QByteArray("; Hexvane\r\n[Ports]\r\nCOM3=x\r\n");
    QTest::newRow("quoted value recognised")
        << QByteArray("[Ports]\nCOM1=a\n") << "/tmp/my port, \"2\"\\x" << QByteArray()
        << QByteArray("[Ports]\nCOM1=a\n");
    QTest::newRow("rewritten meanwhile: the other lines stay")
        << QByteArray() << pts
        << QByteArray("[AutoSaveSettings]\nCom_Port=3\n\n[Ports]\nCOM1=/dev/ttyUSB0\n"
                      "COM3=/dev/pts/7\n")
        << QByteArray("[AutoSaveSettings]\nCom_Port=3\n\n[Ports]\nCOM1=/dev/ttyUSB0\n");
    QTest::newRow("group made for it, moved first meanwhile")
        << QByteArray() << pts << QByteArray("[Ports]\nCOM3=/dev/pts/7\n\n[Window]\nx=1\n")
        << QByteArray("[Window]\nx=1\n");
    QTest::newRow("given to another device meanwhile: left alone")
        << QByteArray("[Ports]\nCOM3=/dev/ttyUSB0\n") << pts
        << QByteArray("[Ports]\nCOM3=/dev/ttyACM0\n") << QByteArray("[Ports]\nCOM3=/dev/ttyACM0\n");
    QTest::newRow("removed meanwhile: left alone")
        << QByteArray("[Ports]\nCOM3=/dev/ttyUSB0\n") << pts << QByteArray("[Ports]\nCOM1=x\n")
        << QByteArray("[Ports]\nCOM1=x\n");
}

void TstVboot::portsEntryRestored()
{
    QFETCH(QByteArray, initial);
    QFETCH(QString, path);
    QFETCH(QByteArray, meanwhile);
    QFETCH(QByteArray, expected);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString file = tmp.filePath("Vantrel.conf");
    auto write = [&](const QByteArray &text) {
        QFile f(file);
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    if (!initial.isNull())
        QVERIFY(write(initial));
    const std::string dir = tmp.path().toStdString();
    vboot::PortsEntryBefore before;
    std::string error;
    QVERIFY2(vboot::writePortsEntry(dir, 3, path.toStdString(), &error, &before), error.c_str());
    QCOMPARE(QSettings(file, QSettings::IniFormat).value("Ports/COM3").toString(), path);
    QVERIFY(readFile(file).endsWith('\n'));
    if (!meanwhile.isNull())
        QVERIFY(write(meanwhile));

    QVERIFY2(vboot::restorePortsEntry(dir, 3, path.toStdString(), before, &error), error.c_str());
    QCOMPARE(QFileInfo::exists(file), !expected.isNull());
    QCOMPARE(readFile(file), expected.isNull() ? QByteArray() : expected);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden),
             expected.isNull() ? QStringList() : QStringList{"Vantrel.conf"});
}

QTEST_GUILESS_MAIN(TstVboot)
#include "tst_vboot.moc"
