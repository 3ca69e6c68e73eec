// Start-up, the port and speed selectors, and COM numbering, against virtual
// bootloaders on real pseudo-terminals.

#include "serial/portnumbering.h"
#include "settings/savedsettings.h"
#include "testsupport.h"
#include "virtualbootloader.h"
#include "window/frmflash.h"

#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QSerialPort>
#include <QtTest>

namespace {

QStringList listOf(const QComboBox *combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// As the user picking an entry from the drop-down list.
void pick(QComboBox *combo, const QString &text)
{
    const int index = combo->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

QString portsEntry(int n)
{
    return SavedSettings::Read(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                               QStringLiteral("COM") + QString::number(n));
}

void setPortsEntry(int n, const QString &value)
{
    SavedSettings::Write(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                         QStringLiteral("COM") + QString::number(n), value);
}

} // namespace

class SelectorsTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_config = std::make_unique<TestConfigDir>(); }
    void cleanup() { m_config.reset(); }

    void firstStartDefaults();
    void startUpRestores_data();
    void startUpRestores();
    void discoveryListsThePortsThatOpen();
    void speedChoice_data();
    void speedChoice();
    void portChoice_data();
    void portChoice();
    void speedChoiceSurvivesRestart();
    void numberingKeepsNumbers();
    void numberedAdapterIsListedAtStart();

private:
    std::unique_ptr<TestConfigDir> m_config;
};

void SelectorsTest::firstStartDefaults()
{
    frmFlash w;
    QCOMPARE(w.CmbCommSelect->currentText(), QStringLiteral("COM8"));
    QCOMPARE(w.CMBPortSpeed->currentText(), QStringLiteral("600bps"));
    QCOMPARE(w.MSComm1.CommPort(), qint16(8));
    QCOMPARE(w.MSComm1.Settings(), QStringLiteral("600,n,8,1"));
    QCOMPARE(w.MSComm1.InputLen(), qint16(1));
    QCOMPARE(w.MSComm1.RThreshold(), qint16(1));
    QVERIFY(!w.MSComm1.PortOpen());
    QVERIFY(listOf(w.CmbCommSelect).isEmpty());
    QCOMPARE(listOf(w.CMBPortSpeed),
             (QStringList{"600bps", "1200bps", "2400bps", "4800bps", "9600bps", "19200bps",
                          "38400bps", "57600bps", "115200bps"}));
    QVERIFY(!QFile::exists(m_config->confFile())); // nothing written
}

void SelectorsTest::startUpRestores_data()
{
    QTest::addColumn<QString>("savedPort");
    QTest::addColumn<QString>("savedSpeed");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("speedText");
    QTest::addColumn<QString>("settings");
    QTest::newRow("saved port and speed") << "3"
                                          << "9600,n,8,1"
                                          << "COM3"
                                          << "9600bps"
                                          << "9600,n,8,1";
    QTest::newRow("speed not in the table is applied") << "2"
                                                       << "250000,n,8,1"
                                                       << "COM2"
                                                       << ""
                                                       << "250000,n,8,1";
    QTest::newRow("other framing, not in the table") << "2"
                                                     << "9600,e,7,1"
                                                     << "COM2"
                                                     << ""
                                                     << "9600,e,7,1";
    QTest::newRow("port emptied by a failed choice") << ""
                                                     << "4800,n,8,1"
                                                     << "COM8"
                                                     << "4800bps"
                                                     << "4800,n,8,1";
    QTest::newRow("port not a number") << "abc"
                                       << ""
                                       << "COM8"
                                       << "600bps"
                                       << "600,n,8,1";
    QTest::newRow("negative port") << "-1"
                                   << ""
                                   << "COM8"
                                   << "600bps"
                                   << "600,n,8,1";
    QTest::newRow("port beyond 8") << "9"
                                   << ""
                                   << "COM8"
                                   << "600bps"
                                   << "600,n,8,1";
    QTest::newRow("port beyond 16 bits") << "99999999"
                                         << ""
                                         << "COM8"
                                         << "600bps"
                                         << "600,n,8,1";
    QTest::newRow("port zero") << "0"
                               << ""
                               << "COM8"
                               << "600bps"
                               << "600,n,8,1";
    QTest::newRow("port with a fraction") << "1.5"
                                          << ""
                                          << "COM8"
                                          << "600bps"
                                          << "600,n,8,1";
    QTest::newRow("speed garbage") << "4"
                                   << "fast please"
                                   << "COM4"
                                   << "600bps"
                                   << "600,n,8,1";
    QTest::newRow("speed negative") << "4"
                                    << "-9600,n,8,1"
                                    << "COM4"
                                    << "600bps"
                                    << "600,n,8,1";
}

void SelectorsTest::startUpRestores()
{
    QFETCH(QString, savedPort);
    QFETCH(QString, savedSpeed);
    QFETCH(QString, portText);
    QFETCH(QString, speedText);
    QFETCH(QString, settings);
    TestConfigDir::save(QStringLiteral("Com_Port"), savedPort);
    TestConfigDir::save(QStringLiteral("PortSpeed"), savedSpeed);
    const QByteArray before = [&] {
        QFile f(m_config->confFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    frmFlash w;
    QCOMPARE(w.CmbCommSelect->currentText(), portText);
    QCOMPARE(w.CMBPortSpeed->currentText(), speedText);
    QCOMPARE(w.MSComm1.Settings(), settings);
    QCOMPARE(w.MSComm1.CommPort(), qint16(portText.mid(3).toInt()));
    QVERIFY(!w.MSComm1.PortOpen());
    // Start-up only reads: what the user had saved is left exactly as it was.
    QFile f(m_config->confFile());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

void SelectorsTest::discoveryListsThePortsThatOpen()
{
    AttachedDevice com1(1), com3(3), com6(6);
    QVERIFY(com1.started() && com3.started() && com6.started());
    setPortsEntry(5, QStringLiteral("/dev/hexvane-not-there"));
    QSerialPort other(QString::fromStdString(com6->devicePath()));
    QVERIFY(other.open(QIODevice::ReadWrite)); // COM6 in use at start

    frmFlash w;
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM3"}));
    QCOMPARE(w.MSComm1.CommPort(), qint16(8));
    QVERIFY(!w.MSComm1.PortOpen());
    // Discovery only opens and closes: the devices got nothing.
    QCOMPARE(com1->received(), std::string());

    // Free later, still not listed, but a choice of it is still possible.
    other.close();
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM3"}));
}

void SelectorsTest::speedChoice_data()
{
    QTest::addColumn<bool>("portBusy");
    QTest::newRow("port free") << false;
    QTest::newRow("port in use") << true;
}

void SelectorsTest::speedChoice()
{
    QFETCH(bool, portBusy);
    AttachedDevice device(2);
    QVERIFY(device.started());
    TestConfigDir::save(QStringLiteral("Com_Port"), QStringLiteral("2"));
    TestConfigDir::save(QStringLiteral("PortSpeed"), QStringLiteral("1200,n,8,1"));
    QSerialPort other(QString::fromStdString(device->devicePath()));
    if (portBusy)
        QVERIFY(other.open(QIODevice::ReadWrite));

    frmFlash w;
    MessageRecorder recorder;
    pick(w.CMBPortSpeed, QStringLiteral("19200bps"));

    QCOMPARE(w.MSComm1.Settings(), QStringLiteral("19200,n,8,1"));
    QCOMPARE(TestConfigDir::saved(QStringLiteral("PortSpeed")), QStringLiteral("19200,n,8,1"));
    if (!portBusy) {
        QVERIFY(recorder.messages.empty());
        QVERIFY(w.MSComm1.PortOpen());
        QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), QStringLiteral("2"));
        return;
    }
    QCOMPARE(recorder.prompts(), QStringList{kPortInUseMessage});
    QCOMPARE(recorder.messages[0].icon, MsgIcon::None);
    QCOMPARE(recorder.messages[0].title, QStringLiteral("Hexvane"));
    // The port key is cleared, not the speed key.
    QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), QString());
    QVERIFY(!w.MSComm1.PortOpen());
}

void SelectorsTest::portChoice_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("free") << QStringLiteral("free");
    QTest::newRow("taken since start") << QStringLiteral("busy");
    QTest::newRow("unplugged since start") << QStringLiteral("gone");
}

void SelectorsTest::portChoice()
{
    QFETCH(QString, situation);
    AttachedDevice com1(1), com4(4);
    QVERIFY(com1.started() && com4.started());
    TestConfigDir::save(QStringLiteral("PortSpeed"), QStringLiteral("9600,n,8,1"));
    frmFlash w;
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM4"}));
    w.MSComm1.setPortOpen(false);

    QSerialPort other(QString::fromStdString(com4->devicePath()));
    if (situation == QLatin1String("busy"))
        QVERIFY(other.open(QIODevice::ReadWrite));
    else if (situation == QLatin1String("gone"))
        setPortsEntry(4, QStringLiteral("/dev/hexvane-unplugged"));

    MessageRecorder recorder;
    pick(w.CmbCommSelect, QStringLiteral("COM4"));
    QCOMPARE(w.MSComm1.CommPort(), qint16(4));
    if (situation == QLatin1String("free")) {
        QVERIFY(recorder.messages.empty());
        QVERIFY(w.MSComm1.PortOpen());
        QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), QStringLiteral("4"));
        QCOMPARE(w.MSComm1.Settings(), QStringLiteral("9600,n,8,1"));
        return;
    }
    QCOMPARE(recorder.prompts(), QStringList{kPortInUseMessage});
    QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), QString());
    QCOMPARE(TestConfigDir::saved(QStringLiteral("PortSpeed")), QStringLiteral("9600,n,8,1"));
    QVERIFY(!w.MSComm1.PortOpen());
}

void SelectorsTest::speedChoiceSurvivesRestart()
{
    AttachedDevice device(1);
    QVERIFY(device.started());
    {
        frmFlash w;
        pick(w.CmbCommSelect, QStringLiteral("COM1"));
        pick(w.CMBPortSpeed, QStringLiteral("57600bps"));
        QVERIFY(w.MSComm1.PortOpen());
        w.BtnExit->click();
    }
    frmFlash again;
    QCOMPARE(again.CmbCommSelect->currentText(), QStringLiteral("COM1"));
    QCOMPARE(again.CMBPortSpeed->currentText(), QStringLiteral("57600bps"));
    QCOMPARE(again.MSComm1.Settings(), QStringLiteral("57600,n,8,1"));
}

void SelectorsTest::numberingKeepsNumbers()
{
    // Names only: numbering never opens a device.
    setPortsEntry(2, QStringLiteral("/dev/ttyACM7")); // written by hand
    const QList<SerialDevice> first = {
        {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/serial/by-id/usb-A-if00")},
        {QStringLiteral("/dev/ttyACM7"), QStringLiteral("/dev/serial/by-id/usb-B-if00")},
        {QStringLiteral("/dev/ttyUSB1"), QStringLiteral("/dev/ttyUSB1")},
    };
    QCOMPARE(NumberNewSerialDevices(first), (QList<int>{1, 3}));
    QCOMPARE(portsEntry(1), QStringLiteral("/dev/serial/by-id/usb-A-if00"));
    QCOMPARE(portsEntry(2), QStringLiteral("/dev/ttyACM7"));
    QCOMPARE(portsEntry(3), QStringLiteral("/dev/ttyUSB1"));

    // Next start, adapters replugged in another order, one more added, one
    // gone: known ones keep their numbers, the new one takes the lowest free.
    const QList<SerialDevice> second = {
        {QStringLiteral("/dev/ttyUSB5"), QStringLiteral("/dev/serial/by-id/usb-C-if00")},
        {QStringLiteral("/dev/ttyUSB3"), QStringLiteral("/dev/serial/by-id/usb-A-if00")},
    };
    QCOMPARE(NumberNewSerialDevices(second), (QList<int>{4}));
    QCOMPARE(portsEntry(1), QStringLiteral("/dev/serial/by-id/usb-A-if00"));
    QCOMPARE(portsEntry(3), QStringLiteral("/dev/ttyUSB1"));
    QCOMPARE(portsEntry(4), QStringLiteral("/dev/serial/by-id/usb-C-if00"));
    QCOMPARE(NumberNewSerialDevices(second), QList<int>{});

    // Beyond the eight numbers, devices are left out.
    QList<SerialDevice> many;
    for (int i = 0; i < 10; ++i) {
        const QString path = QStringLiteral("/dev/ttyX%1").arg(i);
        many.append({path, path});
    }
    QCOMPARE(NumberNewSerialDevices(many), (QList<int>{5, 6, 7, 8}));
    QCOMPARE(portsEntry(8), QStringLiteral("/dev/ttyX3"));
}

void SelectorsTest::numberedAdapterIsListedAtStart()
{
    vboot::VirtualBootloader adapter;
    std::string error;
    QVERIFY2(adapter.start(&error), error.c_str());
    const QString path = QString::fromStdString(adapter.devicePath());
    SetSerialDeviceLister([path] { return QList<SerialDevice>{{path, path}}; });

    {
        frmFlash w;
        QCOMPARE(listOf(w.CmbCommSelect), QStringList{"COM1"});
        QCOMPARE(portsEntry(1), path);
    }
    frmFlash again; // same number next time, nothing added
    QCOMPARE(listOf(again.CmbCommSelect), QStringList{"COM1"});
    QCOMPARE(portsEntry(2), QString());
}

QTEST_MAIN(SelectorsTest)
#include "tst_selectors.moc"
