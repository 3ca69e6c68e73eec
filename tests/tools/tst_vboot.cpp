/*
 * Drives the virtual bootloader through its pseudo-terminal as a host would, then compares what
 * the host read with what the device recorded: lines, timings, ACKs and the loaded image. The
 * device works alongside the test thread, so a test waits for a line or ACK count before it reads
 * those records. Where silence has to be shown, the test sends something that does get an answer
 * and checks that this answer comes first. The last two tests need no device and work on the
 * [Ports] group of a settings file.
 */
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

// Starting from an empty QByteArray makes each + append a byte; adding the characters directly
// would add their numeric values. A loaded line is answered XOFF, ACK, XON.
const QByteArray kAcked = QByteArray() + kXoff + kAck + kXon;
// A refused line still gets the flow control pair, so a host can tell it from a silent device only
// by the absent ACK.
const QByteArray kRefused = QByteArray() + kXoff + kXon;

// Latin-1 with an explicit length turns each byte into one character, so control bytes such as STX
// survive the comparison.
QStringList toStringList(const std::vector<std::string> &lines)
{
    QStringList out;
    for (const std::string &line : lines)
        out << QString::fromLatin1(line.data(), qsizetype(line.size()));
    return out;
}

// Builds the complete expected map, address by address, so comparing it with the device's image
// finds bytes at wrong or surplus addresses as well as wrong values.
std::map<uint32_t, uint8_t> imageOf(const std::vector<uint8_t> &data, uint32_t base)
{
    std::map<uint32_t, uint8_t> image;
    for (size_t i = 0; i < data.size(); ++i)
        image[base + uint32_t(i)] = data[i];
    return image;
}

// Files with CR, LF or CRLF give the same list, without terminators; the tests add the CR
// themselves when sending. Skipping empty parts drops the piece after the last terminator, so the
// size of the list is the number of records.
QList<QByteArray> hexLines(const QByteArray &text)
{
    QList<QByteArray> lines;
    for (const QString &line :
         QString::fromLatin1(text).split(QRegularExpression("\r\n|\r|\n"), Qt::SkipEmptyParts))
        lines << line.toLatin1();
    return lines;
}

// This clock adds up the CPU time of all threads in the process, so work done by the device's side
// counts even while the test thread sleeps.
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

// A file that cannot be opened gives an empty array, just like an empty file. A test that has to
// tell the two apart must check for existence as well.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines of a small file (CR-less), their data at address 0.
QList<QByteArray> smallFile(const std::vector<uint8_t> &data, int perRecord = 16)
{
    return hexLines(QByteArray::fromStdString(hexgen::makeIntelHex(data, 0, perRecord)));
}

} // namespace

// Lets whole option sets be used as a column of a test table.
Q_DECLARE_METATYPE(vboot::Options)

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
    void junkNeverContainsAck_data();
    void junkNeverContainsAck();
    void baudPacing_data();
    void baudPacing();
    void pacedAcksComeApart_data();
    void pacedAcksComeApart();
    void outrunLinesRecorded_data();
    void outrunLinesRecorded();
    void faultsAtLines_data();
    void faultsAtLines();
    void lateAck();
    void restartMidFile_data();
    void restartMidFile();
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
    // The sum of the bytes before the checksum is 0x0A, which calls for F6; F7 is one too many.
    QTest::newRow("bad checksum") << 0 << QByteArray(":03010000010203F7") << kRefused
                                  << QStringList{":03010000010203F7"} << 0 << 1;
    // The count says four but three data bytes follow. F5 is the right checksum for these bytes
    // (they sum to 0x0B), so the count alone is the reason for refusal.
    QTest::newRow("byte count does not match") << 0 << QByteArray(":04010000010203F5") << kRefused
                                               << QStringList{":04010000010203F5"} << 0 << 1;
    QTest::newRow("not hex") << 0 << QByteArray(":03010000010G03F6") << kRefused
                             << QStringList{":03010000010G03F6"} << 0 << 1;
    QTest::newRow("no colon") << 0 << QByteArray("03010000010203F6") << kRefused
                              << QStringList{"03010000010203F6"} << 0 << 1;
    // The start command has no terminator of its own. It shares a line with the record after it,
    // and the device takes it off before it stores and judges that line.
    QTest::newRow("start command stripped")
        << 0 << kStartCommand + ":00000001FF" << kAcked << QStringList{":00000001FF"} << 1 << 0;
    QTest::newRow("STX without R is part of the line")
        << 0 << QByteArray("\x02:00000001FF") << kRefused << QStringList{"\x02:00000001FF"} << 0
        << 1;
    QTest::newRow("LF ignored") << 0 << QByteArray("\n:00000001FF\r\n:03010000010203F6")
                                << kAcked + kAcked
                                << QStringList{":00000001FF", ":03010000010203F6"} << 0 << 0;
    // An empty line is answered by a bare ACK, without XOFF and XON, and is not counted as a bad
    // record. Other tests rely on this to mark the end of earlier replies.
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
    // The first CR ends the input and the second makes the empty line. In the empty line row both
    // lines are therefore empty, and two bare ACKs are expected.
    const QByteArray sent = input + "\r" + "\r";
    QVERIFY(host.send(sent));
    // Reading by length and then comparing the whole buffer catches surplus bytes: one extra byte
    // before the final ACKs would shift them. For the double ACK row this is 4 bytes of reply plus
    // 2 for the empty line.
    QVERIFY(host.readAtLeast(reply.size() + sentinelReply.size()));
    QCOMPARE(host.data(), reply + sentinelReply);

    // The extra line is the empty one sent last. The count must be reached before the device's
    // records are read.
    QVERIFY(device.waitForLines(size_t(lines.size()) + 1, 5000));
    QCOMPARE(toStringList(device.lines()), lines + QStringList{""});
    // The raw record keeps what the line list leaves out: start commands, ignored LFs and
    // terminators.
    QCOMPARE(device.received(), sent.toStdString());
    QCOMPARE(device.startCommands(), size_t(startCommands));
    QCOMPARE(device.badRecords(), size_t(badRecords));
    const size_t acks = size_t((reply + sentinelReply).count(kAck));
    QVERIFY(device.waitForAcks(acks, 5000));
    QCOMPARE(device.acksSent(), acks);
    // Refused and empty lines have a timing entry too, so an index into the timings is the line
    // number minus one.
    QCOMPARE(device.timings().size(), size_t(lines.size()) + 1);
}

void TstVboot::loadsImageFromRecords()
{
    vboot::VirtualBootloader device;
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    // A base record replaces the base before it. Type 04 with 0002 gives 0x20000, so offset 1000
    // lands at 0x21000; type 02 with 1000 gives 0x10000, so offset 0005 lands at 0x10005. If the
    // bases added up, AA would be at 0x30005. The third record sums to 0x8B and would need
    // checksum 75, so its 76 is refused.
    const QByteArray records = ":020000040002F8\r"     // linear base 0x20000
                               ":021000001122BB\r"     // 0x21000: 11 22
                               ":02100200334476\r"     // bad checksum: not loaded
                               ":020000021000EC\r"     // segment base 0x1000 << 4
                               ":01000500AA50\r"       // 0x10005: AA
                               ":0400000300001234B3\r" // start address: ignored
                               ":00000001FF\r"         // end: base back to 0
                               ":01000700BB3D\r";      // 0x00007: BB
    QVERIFY(host.send(records));
    // All eight lines are counted, the refused one included; the ACKs waited for at the end are
    // seven.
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
    // The first 0x100 bytes lie below 0x10000 and the remaining 0x200 above it, so the base has to
    // change partway through the data.
    QTest::newRow("across 64 KiB") << 0x300 << "0xFF00" << 32 << "lf";
    QTest::newRow("above 64 KiB, across 0x30000") << 0x800 << "0x2F800" << 16 << "cr";
    // 255 is the largest count a record can state. 2000 bytes make seven full records and one of
    // 215 bytes, followed by the end record.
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
    // Runs the generator as a separate program, so its command line is tested along with the
    // device. The seed must be the same as in the pattern data compared further down.
    hexgen.start(HEXGEN_EXECUTABLE,
                 {"--size", QString::number(size), "--base", base, "--record",
                  QString::number(perRecord), "--line-end", lineEnd, "--seed", "42", "-o", file});
    QVERIFY(hexgen.waitForFinished(10000));
    QCOMPARE(hexgen.exitStatus(), QProcess::NormalExit);
    QCOMPARE(hexgen.exitCode(), 0);
    const QList<QByteArray> records = hexLines(readFile(file));
    // A file with no more than its end record would let the loop below pass while loading nothing.
    QVERIFY(records.size() > 1);

    vboot::VirtualBootloader device;
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));
    // Sent without a CR, the start command becomes the front of the first record's line. It is
    // stripped there, which is why the line count at the end equals the number of records.
    QVERIFY(host.send(kStartCommand));
    for (const QByteArray &record : records) {
        // One record at a time, as a real host does it: the buffer is emptied after each reply, so
        // the next wait cannot be satisfied by an old ACK.
        QVERIFY(host.send(record + "\r"));
        QVERIFY2(host.readReply(2000), record.constData());
        QCOMPARE(host.takeData(), kAcked);
    }

    bool ok = false;
    // Base 0 makes the conversion follow the prefix, so "0xFF00" is read as hexadecimal and "0" as
    // zero.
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
    // Lines count from 1, and 0 turns the fault off again, as used further down.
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
    // Both lines go out together, since there is no reply to wait for between them. The 64 bytes
    // make four data records, so everything but the end record has now been sent and the image can
    // be complete.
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
    // -1 marks a line that got no ACK, so code that subtracts these times has to check for it
    // first.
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
    // The condition never holds, so the call can end only by end of file, read error or timeout.
    // The check after it rules the timeout out.
    QVERIFY(!host.readUntil([](const QByteArray &) { return false; }, 5000));
    QVERIFY2(host.eof() || host.readErrno() == EIO,
             qPrintable(QString("neither EOF nor EIO, errno %1").arg(host.readErrno())));
    QVERIFY(host.data().isEmpty());
    // Writing has to fail as well, at once and with EIO. errno is looked at straight afterwards,
    // before another call can overwrite it.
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
    // The link gives the device a path that stays the same over restarts, while the
    // pseudo-terminal behind it changes. With a link set, devicePath returns the link and
    // slavePath the terminal itself.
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

    // The old host is still open at this point, so the test can see what a restart does to a
    // connection in use: its reads end, and it has to open the link again.
    QVERIFY2(device.restart(&error), error.c_str());
    const std::string second = device.slavePath();
    QVERIFY(second != first);
    QCOMPARE(QFileInfo(link).symLinkTarget(), QString::fromStdString(second));
    // A restart begins with empty records, so line counts from before it are gone.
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
    // The link belongs to the running device and is removed on stop.
    QVERIFY(!QFileInfo(link).isSymLink());
}

// The states in which the device has nothing useful to do, or cannot get rid of its output.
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
    // Junk is produced with no host open to read it, so the device has to wait rather than keep
    // retrying.
    options.junk = state == Idle::JunkNobodyReading;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());

    // The host is local to this block and closes at its end, so the measurement below sees a
    // device whose host has left.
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
    // 60 ms in a window of 300 ms is a fifth of one CPU. A busy loop would use close to the whole
    // 300 ms, so the limit leaves room for ordinary work on a loaded machine.
    const int64_t used = cpuNsWhileIdle(300);
    QVERIFY2(used < 60 * 1000000,
             qPrintable(QString("%1 ms of CPU in 300 ms").arg(double(used) / 1e6)));
}

void TstVboot::junkNeverContainsAck_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("junkBytes"); // read after the ACKs
    // The amounts are chosen per speed to keep the test short. At ten bits a byte, 2048 bytes take
    // about 178 ms at 115200 baud, and 256 bytes at 9600 or 32 at 1200 take about 267 ms.
    QTest::newRow("unpaced") << 0 << 4096;
    QTest::newRow("115200 baud") << 115200 << 2048;
    // Slower than a byte a millisecond: junk and replies still go out.
    QTest::newRow("9600 baud") << 9600 << 256;
    QTest::newRow("1200 baud") << 1200 << 32;
}

void TstVboot::junkNeverContainsAck()
{
    QFETCH(int, baud);
    QFETCH(int, junkBytes);
    vboot::Options options;
    options.junk = true;
    options.baud = baud;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    for (int i = 1; i <= 3; ++i) {
        QVERIFY(host.send(":00000001FF\r"));
        // Junk lies between the reply bytes, so the stream cannot be compared as a whole. Counting
        // ACKs over everything read so far still finds the reply to line i.
        QVERIFY(host.readUntil([i](const QByteArray &d) { return d.count(kAck) >= i; }));
    }
    const qsizetype afterAcks = host.data().size();
    // Reads on after the last reply, when an ACK could come from junk alone. One such byte would
    // raise the count above 3.
    QVERIFY(host.readAtLeast(afterAcks + junkBytes));
    const QByteArray stream = host.data();
    QCOMPARE(stream.count(kAck), 3);
    QVERIFY(device.waitForAcks(3, 5000));
    QCOMPARE(device.acksSent(), size_t(3));
    QCOMPARE(device.badRecords(), size_t(0));

    if (junkBytes < 4096)
        return; // too few bytes to show every kind
    // Junk is meant to look like the protocol: flow control bytes, STX and LF have to turn up
    // among it, so that a host is tested on telling them from replies.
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
    // A character is ten bits on the wire: start bit, eight data bits and stop bit. That is about
    // 1.04 ms at 9600 baud and 87 microseconds at 115200.
    const int64_t byteNs = 10 * int64_t(1000000000) / baud;
    const int64_t delayNs = int64_t(writeMs + ackDelayMs) * 1000000;
    // The CR takes its character time too.
    const int64_t bytes = line.size() + 1;

    QElapsedTimer timer;
    timer.start();
    QVERIFY(host.send(line + "\r"));
    QVERIFY(host.readReply());
    const int64_t elapsed = timer.nsecsElapsed();
    QCOMPARE(host.data(), kAcked);

    const vboot::LineTiming t = device.timings().at(0);
    // From the first byte to the last there is one gap fewer than there are bytes. A line of 44
    // bytes with its CR therefore takes at least 43 character times, about 45 ms at 9600 baud.
    QVERIFY(t.completeNs - t.firstByteNs >= (bytes - 1) * byteNs);
    // XOFF goes out first, so the ACK is at least one byte time after the delay.
    QVERIFY(t.ackWrittenNs - t.completeNs >= delayNs + byteNs);
    // Seen by the host: the line, the delay and the three reply bytes on the wire.
    const int64_t expected = (bytes + 3) * byteNs + delayNs;
    // One character time is allowed for where the clock starts. With 44 bytes at 9600 baud and a
    // 20 ms write the expected time is 47 character times plus 20 ms, about 69 ms.
    QVERIFY2(elapsed >= expected - byteNs,
             qPrintable(QString("%1 ms, expected %2 ms").arg(elapsed / 1e6).arg(expected / 1e6)));
    // The upper limit is wide because a busy machine may delay either side; it is there to catch
    // pacing that is slow by a large factor.
    QVERIFY2(elapsed < 4 * expected + 250 * 1000000,
             qPrintable(QString("%1 ms, expected %2 ms").arg(elapsed / 1e6).arg(expected / 1e6)));
}

void TstVboot::pacedAcksComeApart_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<bool>("xonBetween");
    // As the simulator that outran hosts did it: 115200 bps, 2 ms write time.
    QTest::newRow("115200 baud, back to back") << 115200 << false;
    QTest::newRow("115200 baud, XON between") << 115200 << true;
    QTest::newRow("9600 baud, back to back") << 9600 << false;
    QTest::newRow("9600 baud, XON between") << 9600 << true;
}

// Paced as a UART, each ACK takes its character time: the second of two reaches
// the host one character time (two, with an XON between) after the first.
void TstVboot::pacedAcksComeApart()
{
    QFETCH(int, baud);
    QFETCH(bool, xonBetween);
    vboot::Options options;
    options.baud = baud;
    options.writeTimeMs = 2;
    options.extraAcks = 1;
    options.xonBetweenAcks = xonBetween;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    // With an XON between, the second ACK follows an XON that looks like the end of the reply. The
    // two forms are 5 and 4 bytes long, and the loop waits for that full length.
    const QByteArray reply = xonBetween ? QByteArray() + kXoff + kAck + kXon + kAck + kXon
                                        : QByteArray() + kXoff + kAck + kAck + kXon;
    const int64_t byteNs = 10 * int64_t(1000000000) / baud;
    // At 9600 baud the second ACK comes at least 1.04 ms after the first, or 2.08 ms with the
    // XON's character time added.
    const int64_t apart = (xonBetween ? 2 : 1) * byteNs;
    const QList<QByteArray> records = smallFile(hexgen::patternData(48, 3));
    for (int i = 0; i < records.size(); ++i) {
        QVERIFY(host.send(records[i] + "\r"));
        QVERIFY(host.readAtLeast(reply.size()));
        QCOMPARE(host.data(), reply);
        // Each line adds two ACK times, so line i, counted from 0, has entries 2i and 2i+1. Both
        // must be recorded before they are read.
        QVERIFY(device.waitForAcks(size_t(2 * (i + 1)), 5000));
        const std::vector<int64_t> acks = device.ackTimes();
        const int64_t first = acks[size_t(2 * i)], second = acks[size_t(2 * i + 1)];
        QVERIFY2(second - first >= apart,
                 qPrintable(QString("line %1: ACKs %2 us apart, a character is %3 us")
                                .arg(i + 1)
                                .arg((second - first) / 1000)
                                .arg(byteNs / 1000)));
        // What the host saw: the second ACK no sooner than that after the first left.
        const qsizetype secondAck = host.data().lastIndexOf(kAck);
        // Compares two readings of the same monotonic clock: when the host's read returned the
        // second ACK, and when the device sent the first. Two ACKs handed over in one burst would
        // fail here, even if the device's own times were apart.
        QVERIFY(host.arrivalOf(secondAck).ns - first >= apart);
        // With several ACKs for a line, its timing entry holds the time of the first.
        QCOMPARE(device.timings()[size_t(i)].ackWrittenNs, first);
        host.takeData();
    }
    QCOMPARE(device.image(), imageOf(hexgen::patternData(48, 3), 0));
    QCOMPARE(device.outrunLines(), size_t(0));
}

// How the host decides that it may send the next line: after the whole reply, after one more ACK
// of any origin, or without waiting.
enum class HostPace { WaitsForReply, TakesEachAck, DoesNotWait };
Q_DECLARE_METATYPE(HostPace)

void TstVboot::outrunLinesRecorded_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("extraAcks");
    QTest::addColumn<HostPace>("pace");
    QTest::addColumn<bool>("outrun");

    QTest::newRow("host waits, one ACK, paced") << 115200 << 0 << HostPace::WaitsForReply << false;
    QTest::newRow("host waits, one ACK, unpaced") << 0 << 0 << HostPace::WaitsForReply << false;
    QTest::newRow("host waits for the whole reply, double ACK")
        << 115200 << 1 << HostPace::WaitsForReply << false;
    // The fault that made hosts report a complete flash: the second ACK taken
    // for the next line.
    QTest::newRow("host takes each ACK for a line, double ACK, paced")
        << 115200 << 1 << HostPace::TakesEachAck << true;
    QTest::newRow("host sends every line at once, unpaced")
        << 0 << 0 << HostPace::DoesNotWait << true;
    QTest::newRow("host sends every line at once, paced")
        << 115200 << 0 << HostPace::DoesNotWait << true;
}

// The device's record tells whether each line came after the ACK of the one
// before, by the device's own clock.
void TstVboot::outrunLinesRecorded()
{
    QFETCH(int, baud);
    QFETCH(int, extraAcks);
    QFETCH(HostPace, pace);
    QFETCH(bool, outrun);
    vboot::Options options;
    options.baud = baud;
    // The write time leaves a gap between the end of a line and its ACK, in which a line sent too
    // early can arrive.
    options.writeTimeMs = 2;
    options.extraAcks = extraAcks;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    // 160 bytes make ten data records, so with the end record there are eleven lines.
    const std::vector<uint8_t> data = hexgen::patternData(160, 9);
    const QList<QByteArray> records = smallFile(data);
    QVERIFY(host.send(kStartCommand));
    if (pace == HostPace::DoesNotWait) {
        QVERIFY(host.send(records.join('\r') + '\r'));
    } else {
        for (int i = 0; i < records.size(); ++i) {
            QVERIFY(host.send(records[i] + "\r"));
            if (pace == HostPace::WaitsForReply) {
                // In a double reply the XON comes after both ACKs, so waiting for it takes in the
                // second ACK as well. Emptying the buffer then keeps it from counting for the next
                // line.
                QVERIFY(host.readReply());
                host.takeData();
            } else {
                QVERIFY(host.readUntil([i](const QByteArray &d) { return d.count(kAck) > i; }));
            }
        }
    }
    QVERIFY(device.waitForLines(size_t(records.size()), 10000));
    // Eleven ACKs, or twenty-two with one extra for each line. The comparison below needs the
    // final ACK times.
    QVERIFY(device.waitForAcks(size_t(records.size() * (1 + extraAcks)), 10000));

    const std::vector<vboot::LineTiming> timings = device.timings();
    size_t count = 0;
    // There is no earlier line whose ACK it could have come before.
    QVERIFY(!timings[0].outrun); // the first line after the start command
    for (size_t i = 1; i < timings.size(); ++i) {
        // Decided on arrival; it must agree with the ACK time known now.
        const bool early =
            timings[i - 1].ackWrittenNs < 0 || timings[i - 1].ackWrittenNs > timings[i].firstByteNs;
        QCOMPARE(timings[i].outrun, early);
        count += timings[i].outrun ? 1 : 0;
    }
    QCOMPARE(device.outrunLines(), count);
    if (outrun)
        QVERIFY2(count > 0, "no line outran the device");
    else
        QCOMPARE(count, size_t(0));
    // Sent in one burst, the lines after the first all arrive before the previous ACK: ten of
    // eleven.
    if (pace == HostPace::DoesNotWait)
        QCOMPARE(count, size_t(records.size() - 1));
    // On a pty nothing is lost, so the image is whole either way: only the
    // record shows that a real UART would have dropped lines.
    QCOMPARE(device.image(), imageOf(data, 0));
}

void TstVboot::faultsAtLines_data()
{
    QTest::addColumn<vboot::Options>("options");
    QTest::addColumn<QList<QByteArray>>("replies"); // to lines 1 to 3
    QTest::addColumn<int>("garbageLine");           // 0: none
    QTest::addColumn<int>("garbage");

    const QByteArray a = kAcked;
    vboot::Options lost;
    // These faults are keyed by line number, counted from 1. A lost ACK leaves XOFF and XON in
    // place, the same reply as for a refused record, although the line is loaded.
    lost.lostAckLines = {2};
    QTest::newRow("lost ACK at line 2")
        << lost << QList<QByteArray>{a, QByteArray() + kXoff + kXon, a} << 0 << 0;
    vboot::Options lostTwo;
    lostTwo.lostAckLines = {1, 3};
    QTest::newRow("lost ACKs at lines 1 and 3")
        << lostTwo << QList<QByteArray>{QByteArray() + kXoff + kXon, a, QByteArray() + kXoff + kXon}
        << 0 << 0;
    vboot::Options stray;
    // The explicit length is needed because a string made from the literal alone would end at the
    // NUL and be empty.
    stray.strayBytes = {{2, std::string("\0\x13", 2)}};
    QTest::newRow("NUL and XOFF after line 2's ACK")
        << stray << QList<QByteArray>{a, QByteArray() + kXoff + kAck + '\0' + kXoff + kXon, a} << 0
        << 0;
    vboot::Options strayXon;
    strayXon.strayBytes = {{1, "\x11\x11"}, {3, "\x13"}};
    QTest::newRow("stray XONs at line 1, stray XOFF at line 3")
        << strayXon
        << QList<QByteArray>{QByteArray() + kXoff + kAck + kXon + kXon + kXon, a,
                             QByteArray() + kXoff + kAck + kXoff + kXon}
        << 0 << 0;
    vboot::Options xonBetween;
    xonBetween.extraAcks = 1;
    xonBetween.xonBetweenAcks = true;
    const QByteArray twice = QByteArray() + kXoff + kAck + kXon + kAck + kXon;
    QTest::newRow("two ACKs, XON between")
        << xonBetween << QList<QByteArray>{twice, twice, twice} << 0 << 0;
    vboot::Options garbage;
    garbage.garbageBytes = {{2, 40}};
    QTest::newRow("garbage before line 2's ACK")
        << garbage << QList<QByteArray>{a, {}, a} << 2 << 40;
    vboot::Options paced = garbage;
    paced.baud = 115200;
    paced.strayBytes = {{3, std::string(1, '\0')}};
    QTest::newRow("paced: garbage at line 2, NUL at line 3")
        << paced << QList<QByteArray>{a, {}, QByteArray() + kXoff + kAck + '\0' + kXon} << 2 << 40;
}

void TstVboot::faultsAtLines()
{
    QFETCH(vboot::Options, options);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(int, garbageLine);
    QFETCH(int, garbage);
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    const std::vector<uint8_t> data = hexgen::patternData(32, 4);
    QList<QByteArray> records = smallFile(data); // two data records, the end record
    QCOMPARE(records.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const int line = i + 1;
        QVERIFY(host.send(records[i] + "\r"));
        if (line == garbageLine) {
            // Three more bytes than the garbage: XOFF before it, ACK and XON after it. For forty
            // garbage bytes that is 43.
            QVERIFY(host.readAtLeast(garbage + 3));
            const QByteArray reply = host.takeData();
            QCOMPARE(reply.size(), garbage + 3);
            QCOMPARE(reply.front(), kXoff);
            QVERIFY(reply.endsWith(QByteArray() + kAck + kXon));
            // Garbage must not contain an ACK, or a host could take it for the answer to the line.
            QCOMPARE(reply.count(kAck), 1);
            continue;
        }
        QVERIFY2(host.readAtLeast(replies[i].size()), qPrintable(QString("line %1").arg(line)));
        QCOMPARE(host.takeData(), replies[i]);
    }
    // Replies go in order: an empty line's ACK, alone, shows nothing more came.
    QByteArray sentinel(1, kAck);
    // The empty line's reply follows the options as well: a bare ACK, then one more for each
    // extra, with an XON before it if so set. There is no closing XON, so the two-ACK row expects
    // ACK, XON, ACK.
    for (int i = 0; i < options.extraAcks; ++i)
        sentinel += options.xonBetweenAcks ? QByteArray() + kXon + kAck : QByteArray(1, kAck);
    QVERIFY(host.send("\r"));
    QVERIFY(host.readAtLeast(sentinel.size()));
    QCOMPARE(host.data(), sentinel);

    QCOMPARE(device.image(), imageOf(data, 0)); // a lost ACK still loads the line
    QCOMPARE(device.badRecords(), size_t(0));
    const std::vector<vboot::LineTiming> timings = device.timings();
    for (long line : options.lostAckLines)
        QCOMPARE(timings[size_t(line - 1)].ackWrittenNs, int64_t(-1));
}

void TstVboot::lateAck()
{
    constexpr int kLateMs = 200;
    vboot::Options options;
    options.writeTimeMs = 1;
    options.lateAckMs = {{2, kLateMs}};
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    const QList<QByteArray> records = smallFile(hexgen::patternData(32, 5));
    for (const QByteArray &record : records) {
        QVERIFY(host.send(record + "\r"));
        QVERIFY(host.readReply());
        QCOMPARE(host.takeData(), kAcked);
    }
    const std::vector<vboot::LineTiming> t = device.timings();
    // Time from the complete line to its ACK, by the device's clock. It is used for lines that
    // were answered, so the -1 of an unanswered line does not come up.
    const auto turnaround = [&](size_t i) { return t[i].ackWrittenNs - t[i].completeNs; };
    QVERIFY(turnaround(1) >= int64_t(kLateMs + 1) * 1000000);
    QVERIFY(turnaround(0) < turnaround(1));
    QVERIFY(turnaround(2) < turnaround(1));
}

void TstVboot::restartMidFile_data()
{
    QTest::addColumn<QByteArray>("banner");
    QTest::addColumn<QByteArray>("beforeStart"); // what the host sends before its new start

    QTest::newRow("answers nothing") << QByteArray() << QByteArray();
    QTest::newRow("banner") << QByteArray("\r\nPIC boot 1.2\r\n") << QByteArray();
    // The noise has no terminator, so it ends up in the same line as the start command that
    // follows.
    QTest::newRow("start command after noise") << QByteArray("BOOT\n") << QByteArray("xx");
}

void TstVboot::restartMidFile()
{
    QFETCH(QByteArray, banner);
    QFETCH(QByteArray, beforeStart);
    vboot::Options options;
    options.restartAfterLine = 2;
    options.restartBanner = banner.toStdString();
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    HostPort host;
    QVERIFY(host.open(device.devicePath()));

    const std::vector<uint8_t> data = hexgen::patternData(48, 6);
    const QList<QByteArray> records = smallFile(data); // three data records, the end record
    QVERIFY(host.send(kStartCommand + records[0] + "\r"));
    QVERIFY(host.readReply());
    QCOMPARE(host.takeData(), kAcked);
    QVERIFY(host.send(records[1] + "\r"));
    // The banner comes directly after the reply. For the 16-byte banner that makes 19 bytes;
    // without one, just the reply's three.
    QVERIFY(host.readAtLeast(kAcked.size() + banner.size()));
    QCOMPARE(host.takeData(), kAcked + banner); // answered, then the restart
    QVERIFY(device.restarted());

    // Ignored: neither answered nor loaded, until a start command.
    QVERIFY(host.send(records[2] + "\r"));
    // The ignored line is still counted. Waiting for it makes sure it has been dealt with before
    // the new start command is sent.
    QVERIFY(device.waitForLines(3, 5000));
    QVERIFY(host.send(beforeStart + kStartCommand + records[2] + "\r"));
    QVERIFY(host.readReply());
    QCOMPARE(host.takeData(), kAcked); // nothing came for the ignored line
    QVERIFY(host.send(records[3] + "\r"));
    QVERIFY(host.readReply());

    // The noise before the start command goes with it.
    QCOMPARE(toStringList(device.lines()),
             (QStringList{records[0], records[1], records[2], records[2], records[3]}));
    // The third record appears twice in the line list: index 2 is the ignored copy, index 3 the
    // one sent again after the start command.
    const std::vector<vboot::LineTiming> t = device.timings();
    QVERIFY(!t[1].ignored);
    QVERIFY(t[2].ignored);
    QCOMPARE(t[2].ackWrittenNs, int64_t(-1));
    QVERIFY(!t[3].ignored);
    QCOMPARE(device.startCommands(), size_t(2));
    QCOMPARE(device.badRecords(), size_t(0));
    // The resent line follows one that never got an ACK, yet it is not counted as outrun: an
    // ignored line owes no reply.
    QCOMPARE(device.outrunLines(), size_t(0));
    // The host goes on from the third record without repeating the first two. The image is
    // complete only because neither the restart nor the new start command clears what was loaded
    // before.
    QCOMPARE(device.image(), imageOf(data, 0));
}

void TstVboot::portsEntry_data()
{
    QTest::addColumn<bool>("hasFile");
    QTest::addColumn<QByteArray>("initial");
    QTest::addColumn<int>("com");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("expected");

    // The folder is missing too, so writing the entry has to create it.
    QTest::newRow("no folder, no file")
        << false << QByteArray() << 3 << "/dev/pts/7" << QByteArray("[Ports]\nCOM3=/dev/pts/7\n");
    QTest::newRow("replaced in place")
        << true
        << QByteArray("[General]\nlanguage=de\n\n[Ports]\nCOM1=/dev/ttyS0\nCOM3=/dev/ttyUSB0\n"
                      "COM4=/dev/ttyUSB1\n\n[Window]\ngeometry=@ByteArray(\\0\\x1)\n")
        << 3 << "/dev/pts/7"
        << QByteArray("[General]\nlanguage=de\n\n[Ports]\nCOM1=/dev/ttyS0\nCOM3=/dev/pts/7\n"
                      "COM4=/dev/ttyUSB1\n\n[Window]\ngeometry=@ByteArray(\\0\\x1)\n");
    // The new line goes directly after the group's last entry, before the blank line, so the gap
    // between the groups stays as it was.
    QTest::newRow("added at the end of its group")
        << true << QByteArray("[Ports]\nCOM1=/dev/ttyS0\n\n[Window]\nx=1\n") << 12 << "/dev/pts/7"
        << QByteArray("[Ports]\nCOM1=/dev/ttyS0\nCOM12=/dev/pts/7\n\n[Window]\nx=1\n");
    // The open last line gets a line end first, otherwise the group header would become part of
    // the language value. A blank line then separates the new group.
    QTest::newRow("group added, last line unterminated")
        << true << QByteArray("[General]\nlanguage=de") << 3 << "/dev/pts/7"
        << QByteArray("[General]\nlanguage=de\n\n[Ports]\nCOM3=/dev/pts/7\n");
    // Spaces around a key do not matter when matching, but case does. The first COM3 is replaced
    // where it stands, the spaced one is dropped, and com3 stays.
    QTest::newRow("duplicates dropped, other case kept")
        << true << QByteArray("[Ports]\nCOM3=/a\ncom3=/b\n COM3 = /c\n") << 3 << "/dev/pts/7"
        << QByteArray("[Ports]\nCOM3=/dev/pts/7\ncom3=/b\n");
    // The added line takes the file's own CRLF, so a file does not end up with mixed line ends.
    QTest::newRow("CRLF and comments kept")
        << true << QByteArray("; Hexvane\r\n[Ports]\r\nCOM1=x\r\n") << 3 << "/dev/pts/7"
        << QByteArray("; Hexvane\r\n[Ports]\r\nCOM1=x\r\nCOM3=/dev/pts/7\r\n");
    // The space and comma call for quotes around the value; the quotes and the backslash inside it
    // are escaped. Reading it back with QSettings has to give the plain path again.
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
        // The file object ends with this block, which flushes and closes it before the entry is
        // written.
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(initial);
    }
    std::string error;
    QVERIFY2(vboot::writePortsEntry(dir.toStdString(), com, path.toStdString(), &error),
             error.c_str());
    QCOMPARE(readFile(file), expected);
    // Hidden files are listed as well, so a temporary or lock file left in the folder would show
    // up.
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
    // Null and empty arrays mean different things in this table, so a row that means "no file"
    // must use QByteArray() and not an empty literal.
    QTest::newRow("no file: removed again") << QByteArray() << pts << QByteArray() << QByteArray();
    // The old COM3 line has spaces around its equals sign and a quoted value. It must come back
    // byte for byte, so its text has to be kept, not just its value.
    const QByteArray manyGroups("[General]\nlanguage=de\n\n[Ports]\nCOM1=/dev/ttyS0\n"
                                "COM3 = \"/dev/ttyUSB0\"\nCOM4=/dev/ttyUSB1\n\n[Window]\nx=1\n");
    QTest::newRow("earlier line put back as it was")
        << manyGroups << pts << QByteArray() << manyGroups;
    QTest::newRow("added to its group: removed")
        << QByteArray("[Ports]\nCOM1=/dev/ttyS0\n\n[Window]\nx=1\n") << pts << QByteArray()
        << QByteArray("[Ports]\nCOM1=/dev/ttyS0\n\n[Window]\nx=1\n");
    // The line end added to the old last line stays after the removal, so here the file does not
    // return to exactly what it was.
    QTest::newRow("group added: removed, last line gets its line end")
        << QByteArray("[AutoSaveSettings]\nCom_Port=3") << pts << QByteArray()
        << QByteArray("[AutoSaveSettings]\nCom_Port=3\n");
    QTest::newRow("CRLF kept") << QByteArray("; Hexvane\r\n[Ports]\r\nCOM3=x\r\n") << pts
                               << QByteArray() << QByteArray("; Hexvane\r\n[Ports]\r\nCOM3=x\r\n");
    // The stored form of this path is quoted and escaped. To find its own entry again, the restore
    // has to compare the meaning of the value and not its raw text.
    QTest::newRow("quoted value recognised")
        << QByteArray("[Ports]\nCOM1=a\n") << "/tmp/my port, \"2\"\\x" << QByteArray()
        << QByteArray("[Ports]\nCOM1=a\n");
    // There was no file at first, but other settings have been added since. Removing the file
    // would lose them, so just the device's line goes.
    QTest::newRow("rewritten meanwhile: the other lines stay")
        << QByteArray() << pts
        << QByteArray("[AutoSaveSettings]\nCom_Port=3\n\n[Ports]\nCOM1=/dev/ttyUSB0\n"
                      "COM3=/dev/pts/7\n")
        << QByteArray("[AutoSaveSettings]\nCom_Port=3\n\n[Ports]\nCOM1=/dev/ttyUSB0\n");
    // The group was created for this entry and is empty without it, so its header goes too,
    // wherever it stands by now.
    QTest::newRow("group made for it, moved first meanwhile")
        << QByteArray() << pts << QByteArray("[Ports]\nCOM3=/dev/pts/7\n\n[Window]\nx=1\n")
        << QByteArray("[Window]\nx=1\n");
    // The entry names another device, so it is no longer this one's to change, and the earlier
    // ttyUSB0 line is not put back over it.
    QTest::newRow("given to another device meanwhile: left alone")
        << QByteArray("[Ports]\nCOM3=/dev/ttyUSB0\n") << pts
        << QByteArray("[Ports]\nCOM3=/dev/ttyACM0\n") << QByteArray("[Ports]\nCOM3=/dev/ttyACM0\n");
    // With its own entry gone there is nothing to undo; the earlier COM3 line is not brought back.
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
    // The file is closed when the lambda returns, so the next step reads the complete text. A
    // partial write is reported as false.
    auto write = [&](const QByteArray &text) {
        QFile f(file);
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    if (!initial.isNull())
        QVERIFY(write(initial));
    const std::string dir = tmp.path().toStdString();
    // Filled when the entry is written and handed to the restore afterwards. It carries what the
    // file alone can no longer tell, such as the earlier line.
    vboot::PortsEntryBefore before;
    std::string error;
    QVERIFY2(vboot::writePortsEntry(dir, 3, path.toStdString(), &error, &before), error.c_str());
    QCOMPARE(QSettings(file, QSettings::IniFormat).value("Ports/COM3").toString(), path);
    QVERIFY(readFile(file).endsWith('\n'));
    // Stands for another program saving its settings while the device is attached.
    if (!meanwhile.isNull())
        QVERIFY(write(meanwhile));

    QVERIFY2(vboot::restorePortsEntry(dir, 3, path.toStdString(), before, &error), error.c_str());
    // Existence is checked separately because reading a missing file gives the same empty result
    // as reading an empty one.
    QCOMPARE(QFileInfo::exists(file), !expected.isNull());
    QCOMPARE(readFile(file), expected.isNull() ? QByteArray() : expected);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden),
             expected.isNull() ? QStringList() : QStringList{"Vantrel.conf"});
}

QTEST_GUILESS_MAIN(TstVboot)
#include "tst_vboot.moc"
