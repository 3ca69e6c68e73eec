// The serial control against a virtual bootloader on a real pseudo-terminal.

#include "serial/commsettings.h"
#include "serial/lowlatency.h"
#include "serial/mscomm.h"
#include "serial/portnames.h"
#include "settings/savedsettings.h"
#include "testsupport.h"
#include "virtualbootloader.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QSignalSpy>
#include <QtTest>

// Puts MSComm on a pseudo-terminal with a virtual bootloader at the far end and checks what a
// program using the control sees. Tables cover settings strings and failed opens; the other tests
// open a port and watch the reply, the errors or the closing. A port number leads to its device
// through the saved settings, so a configuration folder is made before each test body runs.
// Replies come in through the event loop, which the QTRY macros keep turning while they wait.
class MSCommTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init and cleanup around each data row as well as each plain test, so a port
    // entry that one row overwrites is gone before the next.
    void init() { m_config = std::make_unique<TestConfigDir>(); }
    void cleanup() { m_config.reset(); }

    void settingsStrings_data();
    void settingsStrings();
    void openFailures_data();
    void openFailures();
    void oneNotificationPerCharacter();
    void membersThatNeedTheRightState();
    void lostDeviceClosesThePortWithoutSpinning();
    void lowLatencyRefusedByPseudoTerminal();

private:
    std::unique_ptr<TestConfigDir> m_config;
};

void MSCommTest::settingsStrings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("table speed") << QStringLiteral("9600,n,8,1") << true;
    QTest::newRow("fastest in table") << QStringLiteral("115200,n,8,1") << true;
    QTest::newRow("any positive baud") << QStringLiteral("250000,n,8,1") << true;
    QTest::newRow("other framing") << QStringLiteral("1200,E,7,2") << true;
    QTest::newRow("one and a half stop bits") << QStringLiteral("1200,o,5,1.5") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("baud only") << QStringLiteral("9600") << false;
    QTest::newRow("three fields") << QStringLiteral("9600,n,8") << false;
    QTest::newRow("five fields") << QStringLiteral("9600,n,8,1,1") << false;
    QTest::newRow("zero baud") << QStringLiteral("0,n,8,1") << false;
    QTest::newRow("negative baud") << QStringLiteral("-9600,n,8,1") << false;
    QTest::newRow("signed baud") << QStringLiteral("+9600,n,8,1") << false;
    // Too big for 32 bits. Cut down to them it would become 1215752191, which is positive and
    // could pass for a baud rate, so the overflow itself has to be noticed.
    QTest::newRow("huge baud") << QStringLiteral("99999999999,n,8,1") << false;
    QTest::newRow("words") << QStringLiteral("fast,n,8,1") << false;
    QTest::newRow("spaces") << QStringLiteral(" 9600,n,8,1") << false;
    QTest::newRow("bad parity") << QStringLiteral("9600,x,8,1") << false;
    QTest::newRow("bad data bits") << QStringLiteral("9600,n,9,1") << false;
    QTest::newRow("bad stop bits") << QStringLiteral("9600,n,8,3") << false;
}

void MSCommTest::settingsStrings()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    MSComm comm;
    // A valid string that no row uses: an accepted row must visibly replace it, and a refused one
    // must visibly leave it.
    comm.setSettings(QStringLiteral("600,n,8,1"));
    if (valid) {
        comm.setSettings(text);
        QCOMPARE(comm.Settings(), text);
        return;
    }
    try {
        comm.setSettings(text);
        QFAIL("a malformed settings string was taken");
    } catch (const CommError &e) {
        QCOMPARE(e.Number(), int(CommError::InvalidPropertyValue));
    }
    QCOMPARE(comm.Settings(), QStringLiteral("600,n,8,1"));
}

void MSCommTest::openFailures_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("no device recorded for the number") << QStringLiteral("unmapped");
    QTest::newRow("recorded device is gone") << QStringLiteral("gone");
    QTest::newRow("in use by another program") << QStringLiteral("busy");
    QTest::newRow("already open here") << QStringLiteral("twice");
}

void MSCommTest::openFailures()
{
    QFETCH(QString, situation);
    AttachedDevice device(1);
    QVERIFY(device.started());
    QSerialPort other(QString::fromStdString(device->devicePath()));

    MSComm comm;
    comm.setCommPort(1);
    // The device above is COM1. Number 4 has no entry, while the next case overwrites COM1's entry
    // with a path that does not exist.
    if (situation == QLatin1String("unmapped"))
        comm.setCommPort(4);
    else if (situation == QLatin1String("gone"))
        SavedSettings::Write(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                             QStringLiteral("COM1"), QStringLiteral("/dev/hexvane-no-device"));
    else if (situation == QLatin1String("busy"))
        QVERIFY(other.open(QIODevice::ReadWrite));
    else
        comm.setPortOpen(true);

    try {
        comm.setPortOpen(true);
        QFAIL("the port opened");
    } catch (const CommError &e) {
        QVERIFY(e.Number() >= 8000);
        QVERIFY(!e.Description().isEmpty());
    }
    // In the row that opens twice the first open succeeded, and the refused second one must not
    // close it. In the other rows the control must not claim to be open.
    QCOMPARE(comm.PortOpen(), situation == QLatin1String("twice"));
}

void MSCommTest::oneNotificationPerCharacter()
{
    AttachedDevice device(1);
    QVERIFY(device.started());
    MSComm comm;
    comm.setCommPort(1);
    comm.setSettings(QStringLiteral("115200,n,8,1"));
    // With an input length of 1 each Input call takes one character, and with a threshold of 1
    // each character received raises OnComm. A larger length would let one call take several and
    // hide merged notifications.
    comm.setInputLen(1);
    comm.setRThreshold(1);
    QByteArray seen;
    int notifications = 0;
    connect(&comm, &MSComm::OnComm, this, [&] {
        ++notifications;
        QCOMPARE(comm.CommEvent(), qint16(MSComm::comEvReceive));
        seen += comm.Input();
    });
    comm.setPortOpen(true);
    comm.Output(QByteArray(":00000001FF\r"));

    // XOFF, ACK, XON: each its own notification, each read on its own.
    QTRY_COMPARE(seen, QByteArray("\x13\x06\x11"));
    QCOMPARE(notifications, 3);
    QCOMPARE(comm.Input(), QByteArray());
    QCOMPARE(QByteArray::fromStdString(device->received()), QByteArray(":00000001FF\r"));
}

void MSCommTest::membersThatNeedTheRightState()
{
    AttachedDevice device(1);
    QVERIFY(device.started());
    MSComm comm;
    comm.setCommPort(1);
    // Gives false both when nothing is thrown and when the number is another one, so a call that
    // quietly succeeds fails the check too.
    auto expectError = [](int number, const std::function<void()> &f) {
        try {
            f();
        } catch (const CommError &e) {
            return e.Number() == number;
        }
        return false;
    };
    QVERIFY(expectError(CommError::PortNotOpen, [&] { comm.Output("x"); }));
    QVERIFY(expectError(CommError::PortNotOpen, [&] { comm.Input(); }));
    QVERIFY(expectError(CommError::PortInvalid, [&] { comm.setCommPort(0); }));
    comm.setPortOpen(true);
    QVERIFY(expectError(CommError::PortAlreadyOpen, [&] { comm.setCommPort(2); }));
    QCOMPARE(comm.CommPort(), qint16(1));
    comm.setPortOpen(false);
    comm.setPortOpen(false); // closing a closed port is no error
    QVERIFY(!comm.PortOpen());
}

void MSCommTest::lostDeviceClosesThePortWithoutSpinning()
{
    vboot::Options options;
    options.hangUpAfterLine = 1;
    AttachedDevice device(options, 1);
    QVERIFY(device.started());
    MSComm comm;
    comm.setCommPort(1);
    comm.setRThreshold(1);
    comm.setInputLen(1);
    comm.setPortOpen(true);
    comm.Output(QByteArray(":00000001FF\r"));

    // Closed by the control itself: left open, the lost device would keep
    // raising read errors at full speed.
    const double cpuBefore = ProcessCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTRY_VERIFY(!comm.PortOpen());
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    // Allows half the elapsed time, plus 0.05 s for fixed work. If closing takes 200 ms the limit
    // is 0.5 * 0.2 + 0.05 = 0.15 s, while a loop spinning all that time would use about 0.2 s.
    QVERIFY2(cpu <= 0.5 * wall.elapsed() / 1000.0 + 0.05, qPrintable(QString::number(cpu)));
    // Ties the closing to the device's hang-up; a port closed for some other reason would pass the
    // checks above.
    QVERIFY(device->hungUp());
}

void MSCommTest::lowLatencyRefusedByPseudoTerminal()
{
    AttachedDevice device(1);
    QVERIFY(device.started());
    QSerialPort port(QString::fromStdString(device->devicePath()));
    QVERIFY(port.open(QIODevice::ReadWrite));
    QVERIFY(!RequestLowLatency(port));
    // The refusal leaves the port as it was.
    port.write(":00000001FF\r");
    QVERIFY(port.waitForBytesWritten(1000));
    // waitForReadyRead waits for new data, so bytes already buffered are looked for first;
    // otherwise a reply that came early would be missed.
    QTRY_VERIFY(port.bytesAvailable() > 0 || port.waitForReadyRead(10));
}

QTEST_GUILESS_MAIN(MSCommTest)
#include "tst_mscomm.moc"
