// DTR and RTS on a real pseudo-terminal: a pty has no modem control, and the
// link says so from its open, without touching a line; a set is refused and
// leaves the port open and working.

#include "serial/linux/qtseriallink.h"

#include <QSignalSpy>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

class ModemLinesTest : public QObject
{
    Q_OBJECT
private slots:
    void ptyHasNoModemLines();
};

void ModemLinesTest::ptyHasNoModemLines()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const QString device = QString::fromLocal8Bit(::ptsname(master));

    QtSerialLink link;
    QVERIFY(!link.canSetModemLines()); // closed
    QVERIFY(!link.open(device, EightNOne(115200), false));
    QVERIFY(!link.canSetModemLines());
    QSignalSpy lost(&link, &SerialLink::lost);
    QVERIFY(!link.setModemLine(SerialLink::ModemLine::Dtr, false));
    QVERIFY(!link.setModemLine(SerialLink::ModemLine::Rts, true));
    // A refused set is no loss of the port.
    QCoreApplication::processEvents();
    QCOMPARE(lost.size(), 0);
    QVERIFY(link.isOpen());
    QVERIFY(link.write("ok"));
    QByteArray got;
    const auto readMaster = [&] {
        char buffer[16];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, n);
        return got;
    };
    QTRY_COMPARE(readMaster(), QByteArray("ok"));
    link.close();
    ::close(master);
}

QTEST_GUILESS_MAIN(ModemLinesTest)
#include "tst_modemlines.moc"
