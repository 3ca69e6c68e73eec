// The application's serial stack (QSerialPort, with its lock file and TIOCEXCL)
// must be able to open the device while the device holds its own slave fd.

#include "protocol/protocol.h"
#include "virtualbootloader.h"

#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

class TstVbootSerialPort : public QObject
{
    Q_OBJECT

private slots:
    void hostSerialStackTalksToDevice_data();
    void hostSerialStackTalksToDevice();
    void hangUpReachesSerialPort();
};

void TstVbootSerialPort::hostSerialStackTalksToDevice_data()
{
    QTest::addColumn<bool>("viaLink");
    QTest::newRow("pty path") << false;
    QTest::newRow("link path") << true;
}

void TstVbootSerialPort::hostSerialStackTalksToDevice()
{
    QFETCH(bool, viaLink);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    vboot::VirtualBootloader device;
    if (viaLink)
        device.setLinkPath(dir.filePath("ttyVBOOT").toStdString());
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    const QString path = QString::fromStdString(device.devicePath());

    // Twice: the pty must outlive the host closing the port.
    for (int session = 0; session < 2; ++session) {
        QSerialPort port;
        port.setPortName(path);
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        QVERIFY(port.setBaudRate(QSerialPort::Baud115200));
        QVERIFY(port.setDataBits(QSerialPort::Data8));
        QVERIFY(port.setParity(QSerialPort::NoParity));
        QVERIFY(port.setStopBits(QSerialPort::OneStop));
        QVERIFY(port.setFlowControl(QSerialPort::NoFlowControl));
#ifdef TIOCGEXCL
        // Exclusive mode took although the device's fd was there first.
        const int probe = ::open(device.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (probe < 0) {
            QCOMPARE(errno, EBUSY); // not root: TIOCEXCL keeps this open out
        } else {
            int exclusive = 0;
            QCOMPARE(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
            ::close(probe);
            QCOMPARE(exclusive, 1);
        }
#endif
        QByteArray received;
        connect(&port, &QSerialPort::readyRead, this, [&] { received += port.readAll(); });
        QByteArray out = session == 0
                             ? QByteArray(protocol::kStartCommand, protocol::kStartCommandSize)
                             : QByteArray();
        out += ":00000001FF\r";
        QCOMPARE(port.write(out), qint64(out.size()));
        QTRY_COMPARE(received, QByteArray() + protocol::kXoff + protocol::kAck + protocol::kXon);
        port.close();
    }
    QCOMPARE(device.lineCount(), size_t(2));
    QCOMPARE(device.startCommands(), size_t(1));
    QVERIFY(!device.hungUp());
}

// What the application sees of a pulled cable. A hung-up pty makes read() return 0
// forever, which QSerialPort reports as a ReadError on every event loop pass, so the
// port has to be closed on the first one (as this handler does) or the host spins.
void TstVbootSerialPort::hangUpReachesSerialPort()
{
    vboot::Options options;
    options.hangUpAfterLine = 1;
    vboot::VirtualBootloader device(options);
    std::string error;
    QVERIFY2(device.start(&error), error.c_str());
    QSerialPort port;
    port.setPortName(QString::fromStdString(device.devicePath()));
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    QList<QSerialPort::SerialPortError> errors;
    connect(&port, &QSerialPort::errorOccurred, this, [&](QSerialPort::SerialPortError e) {
        if (e == QSerialPort::NoError)
            return;
        errors << e;
        port.close();
    });
    QCOMPARE(port.write(":00000001FF\r"), qint64(12));
    QTRY_VERIFY(!port.isOpen());
    QVERIFY2(errors.first() == QSerialPort::ReadError ||
                 errors.first() == QSerialPort::ResourceError,
             qPrintable(QString("error %1").arg(int(errors.first()))));
    QVERIFY(device.hungUp());
}

QTEST_GUILESS_MAIN(TstVbootSerialPort)
#include "tst_vboot_serialport.moc"
