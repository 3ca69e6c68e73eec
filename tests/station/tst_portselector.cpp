// Ports named by what the board is: serial:SERIAL and usb:PATH against a
// fixture of devices and their by-id and by-path links in folders of the
// test's own, as the program is pointed at them for rehearsals.

#include "serial/devicewatch.h"
#include "serial/portfacts.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"
#include "serial/portselector.h"
#include "settings/savedsettings.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Fixture
{
    QTemporaryDir dir;
    QString nodes, byId, byPath;

    Fixture()
    {
        const QDir root(dir.path());
        for (const char *sub : {"dev", "by-id", "by-path"})
            root.mkpath(QLatin1String(sub));
        nodes = root.filePath("dev");
        byId = root.filePath("by-id");
        byPath = root.filePath("by-path");
        qputenv("HEXVANE_DEVICE_LIST", "");
        qputenv("HEXVANE_SERIAL_BY_ID", byId.toLocal8Bit());
        qputenv("HEXVANE_SERIAL_BY_PATH", byPath.toLocal8Bit());
    }
    ~Fixture()
    {
        qunsetenv("HEXVANE_DEVICE_LIST");
        qunsetenv("HEXVANE_SERIAL_BY_ID");
        qunsetenv("HEXVANE_SERIAL_BY_PATH");
    }

    // A device node (a plain file stands for one) with its by-id link, and
    // its by-path link when socket is given.
    QString add(const QString &name, const QString &byIdName, const QString &socket = {})
    {
        const QString node = QDir(nodes).filePath(name);
        WriteFile(node, {});
        if (!byIdName.isEmpty())
            QFile::link(node, QDir(byId).filePath(byIdName));
        if (!socket.isEmpty())
            QFile::link(node, QDir(byPath).filePath(socket));
        return node;
    }
};

const QString kSocket1 = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-port0");
const QString kSocket2 = QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0-port0");
const QString kSocket3a = QStringLiteral("pci-0000:00:14.0-usb-0:3:1.0-port0");
const QString kSocket3b = QStringLiteral("pci-0000:00:14.0-usb-0:3:1.1-port0");

// Four devices: two adapters of their own, and one with two ports (one serial
// number, one socket, two interfaces), as an FT2232 has.
void fourDevices(Fixture &f)
{
    f.add("ttyUSB0", "usb-FTDI_FT232R_USB_UART_A9K1XY01-if00-port0", kSocket1);
    f.add("ttyUSB1", "usb-Silicon_Labs_CP2102_USB_to_UART_0001-if00-port0", kSocket2);
    f.add("ttyUSB2", "usb-FTDI_Dual_RS232-HS_FT9QZ3-if00-port0", kSocket3a);
    f.add("ttyUSB3", "usb-FTDI_Dual_RS232-HS_FT9QZ3-if01-port0", kSocket3b);
}

} // namespace

class PortSelectorTest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void match_data();
    void match();
    void locationPathSockets_data();
    void locationPathSockets();
    void serialNumberFromTheById();
    void portsEntryIsASelector();
    void watchWakesOnALink_data();
    void watchWakesOnALink();
};

void PortSelectorTest::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("selector");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("value");
    QTest::newRow("serial") << "serial:A9K1XY01" << true << 0 << "A9K1XY01";
    QTest::newRow("usb") << "usb:" + kSocket1 << true << 1 << kSocket1;
    QTest::newRow("upper case prefix") << "SERIAL:0001" << true << 0 << "0001";
    QTest::newRow("a COM number") << "COM1" << false << 0 << "";
    QTest::newRow("a device path") << "/dev/ttyUSB0" << false << 0 << "";
}

void PortSelectorTest::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, selector);
    QFETCH(int, kind);
    QFETCH(QString, value);
    const std::optional<PortSelector> s = ParsePortSelector(text);
    QCOMPARE(s.has_value(), selector);
    QCOMPARE(IsPortSelector(text), selector);
    if (!s)
        return;
    QCOMPARE(int(s->kind), kind);
    QCOMPARE(s->value, value);
}

void PortSelectorTest::match_data()
{
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QStringList>("matches");  // device names
    QTest::addColumn<QStringList>("whyNames"); // what the error must name

    QTest::newRow("serial number") << "serial:A9K1XY01" << QStringList{"ttyUSB0"} << QStringList{};
    QTest::newRow("serial number of a two-port adapter: both ports")
        << "serial:FT9QZ3" << QStringList{"ttyUSB2", "ttyUSB3"}
        << QStringList{"2 devices", "ttyUSB2", "ttyUSB3", "usb:" + kSocket3a, "usb:" + kSocket3b};
    QTest::newRow("no such serial number: every one found is named")
        << "serial:ZZZ" << QStringList{}
        << QStringList{"'ZZZ'", "serial:A9K1XY01", "serial:0001", "serial:FT9QZ3", "ttyUSB0"};
    QTest::newRow("serial numbers are compared as written")
        << "serial:a9k1xy01" << QStringList{} << QStringList{"serial:A9K1XY01"};
    QTest::newRow("a whole socket name")
        << "usb:" + kSocket2 << QStringList{"ttyUSB1"} << QStringList{};
    QTest::newRow("a socket as its by-path link") << "usb:" + QStringLiteral("{byPath}/") + kSocket2
                                                  << QStringList{"ttyUSB1"} << QStringList{};
    QTest::newRow("a socket up to its interfaces: both")
        << "usb:pci-0000:00:14.0-usb-0:3" << QStringList{"ttyUSB2", "ttyUSB3"}
        << QStringList{"2 devices"};
    QTest::newRow("one interface of the socket")
        << "usb:" + kSocket3b << QStringList{"ttyUSB3"} << QStringList{};
    QTest::newRow("a port of a hub behind socket 1 is not socket 1")
        << "usb:pci-0000:00:14.0-usb-0:1.4" << QStringList{} << QStringList{"usb:" + kSocket1};
    QTest::newRow("an empty socket")
        << "usb:pci-0000:00:14.0-usb-0:9" << QStringList{}
        << QStringList{"no device is in USB socket", "usb:" + kSocket2};
}

void PortSelectorTest::match()
{
    QFETCH(QString, selector);
    QFETCH(QStringList, matches);
    QFETCH(QStringList, whyNames);
    Fixture f;
    fourDevices(f);
    selector.replace(QStringLiteral("{byPath}"), f.byPath);
    const SerialSnapshot snapshot = SerialSnapshot::Take();
    const SelectorMatch m = MatchSelector(*ParsePortSelector(selector), snapshot);
    QStringList found;
    for (const SelectableDevice &d : m.matches)
        found << QFileInfo(d.node).fileName();
    QCOMPARE(found, matches);
    QCOMPARE(m.why.isEmpty(), matches.size() == 1);
    for (const QString &name : whyNames)
        QVERIFY2(m.why.contains(name), qPrintable(name + QLatin1String(" not in: ") + m.why));
    // What ResolvePortName gives: the one device, or nothing and the same why.
    QString why;
    const QString node = ResolvePortName(selector, snapshot, &why);
    QCOMPARE(node.isEmpty(), matches.size() != 1);
    if (matches.size() == 1)
        QCOMPARE(QFileInfo(node).fileName(), matches.first());
    else
        QCOMPARE(why, m.why);
}

// Windows names a socket by SetupAPI's location path, whose parts are joined
// by '#': a socket up to its interfaces matches each interface, as on Linux.
void PortSelectorTest::locationPathSockets_data()
{
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QStringList>("matches");
    const QString hub = QStringLiteral("usb:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)");
    QTest::newRow("a socket up to its interfaces: both") << hub << QStringList{"ttyUSB0", "ttyUSB1"};
    QTest::newRow("one interface") << hub + "#USBMI(2)" << QStringList{"ttyUSB1"};
    QTest::newRow("a port number is not its prefix")
        << QStringLiteral("usb:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1") << QStringList{};
    QTest::newRow("another socket") << QStringLiteral("usb:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)")
                                    << QStringList{"ttyUSB2"};
}

void PortSelectorTest::locationPathSockets()
{
    QFETCH(QString, selector);
    QFETCH(QStringList, matches);
    Fixture f;
    f.add("ttyUSB0", "usb-FTDI_Dual_RS232-HS_FT9QZ3-if00-port0",
          "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USBMI(0)");
    f.add("ttyUSB1", "usb-FTDI_Dual_RS232-HS_FT9QZ3-if01-port0",
          "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USBMI(2)");
    f.add("ttyUSB2", "usb-FTDI_FT232R_USB_UART_A9K1XY01-if00-port0",
          "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)");
    const SelectorMatch m = MatchSelector(*ParsePortSelector(selector), SerialSnapshot::Take());
    QStringList found;
    for (const SelectableDevice &d : m.matches)
        found << QFileInfo(d.node).fileName();
    QCOMPARE(found, matches);
}

// The devices of a replaced by-id folder carry the serial number of their
// link's name, and each is offered by both of its selectors.
void PortSelectorTest::serialNumberFromTheById()
{
    Fixture f;
    fourDevices(f);
    const QList<SelectableDevice> devices = SelectableDevices(SerialSnapshot::Take());
    QCOMPARE(devices.size(), 4);
    QCOMPARE(devices[0].serialNumber, QStringLiteral("A9K1XY01"));
    QCOMPARE(devices[0].serialSelector(), QStringLiteral("serial:A9K1XY01"));
    QCOMPARE(devices[0].usbSelector(), "usb:" + kSocket1);
    QCOMPARE(devices[1].serialNumber, QStringLiteral("0001"));
    QCOMPARE(devices[3].serialNumber, QStringLiteral("FT9QZ3"));
    QCOMPARE(devices[3].usbSelector(), "usb:" + kSocket3b);
    // A device gone leaves its link dangling: it is not there.
    QFile::remove(QDir(f.nodes).filePath("ttyUSB1"));
    QCOMPARE(SelectableDevices(SerialSnapshot::Take()).size(), 3);
}

// COM3=serial:... in [Ports] stands for whichever device has that serial
// number now: the port's device, its facts, and no second number for it.
void PortSelectorTest::portsEntryIsASelector()
{
    TestConfigDir config;
    Fixture f;
    fourDevices(f);
    QVERIFY(SavedSettings::Write(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                                 QStringLiteral("COM3"), QStringLiteral("serial:0001")));
    const QString node = DeviceNode(QDir(f.nodes).filePath("ttyUSB1"));
    QCOMPARE(PortDeviceName(3), node);
    const PortFacts facts = DescribePort(3);
    QCOMPARE(facts.device, node);
    QVERIFY(facts.present);
    QCOMPARE(facts.byPath, QDir(f.byPath).filePath(kSocket2));
    PortTable table = PortTable::Load();
    const QList<int> given = NumberNewSerialDevices(SerialSnapshot::Take().devices(), &table);
    QCOMPARE(given.size(), 3); // the other three; ttyUSB1 is COM3's already
    for (int n : given)
        QVERIFY(DeviceNode(table.device(n)) != node);
    // Moved to another socket, it is still COM3; gone, COM3 names no device.
    QFile::remove(QDir(f.byPath).filePath(kSocket2));
    QCOMPARE(PortDeviceName(3), node);
    QFile::remove(node);
    QCOMPARE(PortDeviceName(3), QStringLiteral("serial:0001"));
    QVERIFY(!DescribePort(3).present);
}

void PortSelectorTest::watchWakesOnALink_data()
{
    QTest::addColumn<QString>("folder"); // by-id, by-path or a folder named by a path
    QTest::newRow("by-id") << "by-id";
    QTest::newRow("by-path") << "by-path";
    QTest::newRow("the folder of a device path") << "other";
    QTest::newRow("by-id, made after the watch started") << "late/by-id";
}

// The watch is woken by the link itself, without looking now and then.
void PortSelectorTest::watchWakesOnALink()
{
    QFETCH(QString, folder);
    Fixture f;
    const QString node = f.add("ttyACM0", {});
    QString dir = QDir(f.dir.path()).filePath(folder);
    if (folder.startsWith(QLatin1String("late/")))
        qputenv("HEXVANE_SERIAL_BY_ID", dir.toLocal8Bit());
    else
        QDir().mkpath(dir);
    DeviceWatch watch;
    if (folder == QLatin1String("other"))
        watch.watchFolderOf(QDir(dir).filePath("board"));
    QVERIFY(!watch.polling());
    QSignalSpy changed(&watch, &DeviceWatch::changed);
    QTest::qWait(50);
    QCOMPARE(changed.count(), 0); // nothing happens: nothing is told
    if (folder.startsWith(QLatin1String("late/"))) {
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(changed.wait(2000));
        changed.clear();
    }
    QVERIFY(QFile::link(node, QDir(dir).filePath("board")));
    QVERIFY(changed.wait(2000));
    changed.clear();
    QVERIFY(QFile::remove(QDir(dir).filePath("board")));
    QVERIFY(changed.wait(2000));
}

QTEST_GUILESS_MAIN(PortSelectorTest)
#include "tst_portselector.moc"
