// The Win32 serial link on a real COM port: under Wine, a Linux
// pseudo-terminal mapped as the port, with the virtual bootloader on its
// other side. The ports come from the environment:
//   HEXVANE_TEST_COM         a device that answers each line (COM5)
//   HEXVANE_TEST_HIGH_COM    another such device on a number from 10 up (COM12)
//   HEXVANE_TEST_HANGUP_COM  a device that hangs up after its first line (COM6)
// A port that is not given skips its tests.
#include "protocol/protocol.h"
#include "serial/win/win32link.h"
#include "serial/win/win32ports.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <windows.h>

Q_DECLARE_METATYPE(LineSettings)

namespace {

// A data record and the start command: the device answers the record with
// XOFF ACK XON and ignores the command.
const QByteArray kRecord = QByteArrayLiteral(":0400000001020304F2\r");
const QByteArray kStart = QByteArrayLiteral("\x02R");

QString Port(const char *variable)
{
    return qEnvironmentVariable(variable);
}

QByteArray Collected(const QSignalSpy &spy)
{
    QByteArray all;
    for (const QList<QVariant> &arrival : spy)
        all += arrival.at(0).toByteArray();
    return all;
}

// Waits in the event loop until the spy has collected count ACKs.
bool WaitForAcks(QSignalSpy &spy, int count, int limitMs = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (Collected(spy).count(char(protocol::kAck)) < count) {
        const int left = limitMs - int(timer.elapsed());
        if (left <= 0 || !spy.wait(left))
            return Collected(spy).count(char(protocol::kAck)) >= count;
    }
    return true;
}

// A link opened at settings, or null with the failure in *failure.
std::unique_ptr<Win32Link> Open(const QString &name, const LineSettings &settings,
                                Win32OpenFailure *failure = nullptr)
{
    auto link = std::make_unique<Win32Link>();
    if (const std::optional<Win32OpenFailure> f = link->open(name, settings)) {
        if (failure)
            *failure = *f;
        return nullptr;
    }
    return link;
}

bool UnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

} // namespace

class TestWin32Link : public QObject
{
    Q_OBJECT
private slots:
    void answersAtEveryLineSpeed_data();
    void answersAtEveryLineSpeed();
    void linesPacedByAcksThroughTheEventLoop();
    void pollTakesWhatArrivedWithoutTheEventLoop();
    void portsFromTenUpOpen();
    void secondOpenIsBusy();
    void absentPortIsMissing_data();
    void absentPortIsMissing();
    void notASerialPort();
    void closesAndOpensAgain();
    void lostWhenTheDeviceHangsUp();
    void listsThePorts();
    void modemLinesOfAPseudoTerminal();
};

void TestWin32Link::answersAtEveryLineSpeed_data()
{
    QTest::addColumn<int>("baud");
    for (std::int32_t baud : kLineSpeeds)
        QTest::newRow(QByteArray::number(baud).constData()) << int(baud);
}

void TestWin32Link::answersAtEveryLineSpeed()
{
    QFETCH(int, baud);
    const QString port = Port("HEXVANE_TEST_COM");
    if (port.isEmpty())
        QSKIP("HEXVANE_TEST_COM is not set");
    Win32OpenFailure failure;
    auto link = Open(port, EightNOne(baud), &failure);
    QVERIFY2(link, qPrintable(failure.text()));
    QVERIFY(link->isOpen());
    QCOMPARE(link->deviceName(), port.toUpper());
    QCOMPARE(link->lineSettings(), EightNOne(baud));
    QCOMPARE(link->characterTime(), std::chrono::nanoseconds(10'000'000'000LL / baud));

    QSignalSpy received(link.get(), &SerialLink::received);
    QVERIFY(link->write(kStart + kRecord));
    QVERIFY2(WaitForAcks(received, 1), Collected(received).toHex().constData());
    // XOFF ACK XON, in order, whatever the arrivals were.
    QCOMPARE(Collected(received), QByteArray("\x13\x06\x11"));
    QCOMPARE(link->pendingOutput(), 0);
    link->close();
    QVERIFY(!link->isOpen());
}

void TestWin32Link::linesPacedByAcksThroughTheEventLoop()
{
    const QString port = Port("HEXVANE_TEST_COM");
    if (port.isEmpty())
        QSKIP("HEXVANE_TEST_COM is not set");
    auto link = Open(port, EightNOne(115200));
    QVERIFY(link);
    QSignalSpy received(link.get(), &SerialLink::received);
    QSignalSpy lost(link.get(), &SerialLink::lost);
    QVERIFY(link->write(kStart));
    const int lines = 50;
    for (int i = 1; i <= lines; ++i) {
        QVERIFY(link->write(kRecord));
        QVERIFY2(WaitForAcks(received, i), qPrintable(QStringLiteral("line %1").arg(i)));
    }
    QCOMPARE(Collected(received).count(char(protocol::kAck)), lines);
    // Several lines at once are taken whole and answered one by one.
    QByteArray many;
    for (int i = 0; i < 20; ++i)
        many += kRecord;
    QVERIFY(link->write(many));
    QVERIFY(WaitForAcks(received, lines + 20));
    QCOMPARE(lost.count(), 0);
}

void TestWin32Link::pollTakesWhatArrivedWithoutTheEventLoop()
{
    const QString port = Port("HEXVANE_TEST_COM");
    if (port.isEmpty())
        QSKIP("HEXVANE_TEST_COM is not set");
    auto link = Open(port, EightNOne(115200));
    QVERIFY(link);
    QSignalSpy received(link.get(), &SerialLink::received);
    QVERIFY(link->write(kStart + kRecord));
    // The thread does not return to its event loop, so nothing can be
    // delivered but by pollReceived().
    QElapsedTimer timer;
    timer.start();
    for (int attempt = 0; attempt < 40 && !Collected(received).contains(char(protocol::kAck));
         ++attempt) {
        QThread::msleep(50);
        link->pollReceived();
    }
    QVERIFY2(Collected(received).contains(char(protocol::kAck)),
             Collected(received).toHex().constData());
    QVERIFY(timer.elapsed() < 2000);
    // What the event loop finds afterwards is only what came later, if anything.
    const QByteArray before = Collected(received);
    QTest::qWait(100);
    QCOMPARE(Collected(received).count(char(protocol::kAck)), 1);
    QVERIFY(Collected(received).startsWith(before));
}

void TestWin32Link::portsFromTenUpOpen()
{
    const QString port = Port("HEXVANE_TEST_HIGH_COM");
    if (port.isEmpty())
        QSKIP("HEXVANE_TEST_HIGH_COM is not set");
    QVERIFY(win32::ParseComName(port).value_or(0) >= 10);
    Win32OpenFailure failure;
    auto link = Open(port, EightNOne(57600), &failure);
    QVERIFY2(link, qPrintable(failure.text()));
    QCOMPARE(link->deviceName(), port.toUpper());
    QSignalSpy received(link.get(), &SerialLink::received);
    QVERIFY(link->write(kStart + kRecord + kRecord));
    QVERIFY(WaitForAcks(received, 2));
}

void TestWin32Link::secondOpenIsBusy()
{
    const QString port = Port("HEXVANE_TEST_COM");
    if (port.isEmpty())
        QSKIP("HEXVANE_TEST_COM is not set");
    // Windows' serial drivers refuse a second open; Wine's let it through.
    if (UnderWine())
        QSKIP("Wine opens a COM port more than once");
    auto first = Open(port, EightNOne(9600));
    QVERIFY(first);
    Win32OpenFailure failure;
    auto second = Open(port, EightNOne(9600), &failure);
    QVERIFY(!second);
    QCOMPARE(failure.step, win32::Step::Open);
    QCOMPARE(failure.failure, win32::Failure::Busy);
    QCOMPARE(failure.text(), QStringLiteral("busy: another program has the port open"));
    QCOMPARE(ProbeWin32Port(port)->failure, win32::Failure::Busy);
    // The first is untouched by the attempt.
    QSignalSpy received(first.get(), &SerialLink::received);
    QVERIFY(first->write(kStart + kRecord));
    QVERIFY(WaitForAcks(received, 1));
    first->close();
    QVERIFY(!ProbeWin32Port(port).has_value());
}

void TestWin32Link::absentPortIsMissing_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("COM201") << "COM201"; // the Wine stage maps COM200
    QTest::newRow("COM256") << "COM256";
    QTest::newRow("COM0") << "COM0";
    QTest::newRow("no such device") << "\\\\.\\NoSuchSerialDevice";
}

void TestWin32Link::absentPortIsMissing()
{
    QFETCH(QString, name);
    Win32OpenFailure failure;
    auto link = Open(name, EightNOne(115200), &failure);
    QVERIFY(!link);
    QCOMPARE(failure.step, win32::Step::Open);
    QVERIFY2(failure.failure == win32::Failure::Missing,
             qPrintable(QStringLiteral("%1: %2").arg(failure.systemError).arg(failure.text())));
    QCOMPARE(failure.text(), QStringLiteral("not present: no such port"));
    QVERIFY(!failure.systemText.isEmpty());
}

void TestWin32Link::notASerialPort()
{
    // NUL opens, but has no line to set.
    Win32OpenFailure failure;
    auto link = Open(QStringLiteral("\\\\.\\NUL"), EightNOne(9600), &failure);
    QVERIFY(!link);
    QCOMPARE(failure.step, win32::Step::Setup);
    QVERIFY2(failure.failure == win32::Failure::NotSerial,
             qPrintable(QStringLiteral("%1: %2").arg(failure.systemError).arg(failure.text())));
}

void TestWin32Link::closesAndOpensAgain()
{
    const QString port = Port("HEXVANE_TEST_COM");
    if (port.isEmpty())
        QSKIP("HEXVANE_TEST_COM is not set");
    // One link, as the window keeps one: opened again at other speeds.
    Win32Link link;
    QSignalSpy received(&link, &SerialLink::received);
    QSignalSpy lost(&link, &SerialLink::lost);
    for (const std::int32_t baud : {19200, 600, 115200}) {
        const std::optional<Win32OpenFailure> failure = link.open(port, EightNOne(baud));
        QVERIFY2(!failure, failure ? qPrintable(failure->text()) : "");
        QCOMPARE(link.lineSettings(), EightNOne(baud));
        received.clear();
        QVERIFY(link.write(kStart + kRecord));
        QVERIFY(WaitForAcks(received, 1));
        // New settings on the open port.
        link.setLineSettings(EightNOne(9600));
        QCOMPARE(link.lineSettings(), EightNOne(9600));
        QVERIFY(link.write(kRecord));
        QVERIFY(WaitForAcks(received, 2));
        link.close();
        link.close();
        QVERIFY(!link.isOpen());
        QVERIFY(!link.write(kRecord));
        QCOMPARE(link.pendingOutput(), 0);
        link.pollReceived();
        QTest::qWait(50);
        QCOMPARE(lost.count(), 0); // closing is not losing
    }
}

void TestWin32Link::lostWhenTheDeviceHangsUp()
{
    const QString port = Port("HEXVANE_TEST_HANGUP_COM");
    if (port.isEmpty())
        QSKIP("HEXVANE_TEST_HANGUP_COM is not set");
    auto link = Open(port, EightNOne(115200));
    QVERIFY(link);
    QSignalSpy lost(link.get(), &SerialLink::lost);
    QVERIFY(link->write(kStart + kRecord));
    QVERIFY(lost.wait(5000));
    QCOMPARE(lost.count(), 1);
    QVERIFY(!link->isOpen());
    QCOMPARE(lost.at(0).at(0).toString(),
             win32::FailureText(win32::Failure::Gone, 115200, 0, QString()));
    QVERIFY(!link->write(kRecord));
}

void TestWin32Link::listsThePorts()
{
    const QList<Win32PortInfo> ports = ListWin32Ports();
    int previous = 0;
    for (const Win32PortInfo &info : ports) {
        QVERIFY(info.number > previous);
        previous = info.number;
        QCOMPARE(info.name, win32::ComName(info.number));
    }
    QVERIFY(!FindWin32Port(0, ports));
    if (!ports.isEmpty())
        QCOMPARE(FindWin32Port(ports.first().number, ports)->name, ports.first().name);
}

// Under Wine the COM port is a Linux pty, which has no modem lines: the link
// says so from its open, and a set is refused with the port left working.
void TestWin32Link::modemLinesOfAPseudoTerminal()
{
    const QString port = Port("HEXVANE_TEST_COM");
    if (port.isEmpty())
        QSKIP("HEXVANE_TEST_COM is not set");
    if (!UnderWine())
        QSKIP("a real port's modem lines depend on its driver");
    auto link = Open(port, EightNOne(115200));
    QVERIFY(link);
    QVERIFY(!link->canSetModemLines());
    QVERIFY(!link->setModemLine(SerialLink::ModemLine::Dtr, false));
    QSignalSpy received(link.get(), &SerialLink::received);
    QVERIFY(link->write(kStart + kRecord));
    QVERIFY(WaitForAcks(received, 1));
}

QTEST_GUILESS_MAIN(TestWin32Link)
#include "tst_win32link.moc"
