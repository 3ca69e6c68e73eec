// Start-up, the port and speed selectors, and COM numbering, against virtual
// bootloaders on real pseudo-terminals.

#include "serial/linux/lowlatency.h"
#include "serial/portfacts.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"
#include "settings/savedsettings.h"
#include "virtualbootloader.h"
#include "window/frmflash.h"
#include "window/speedtable.h"
#include "windowsupport.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QtTest>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Texts come back in list order, so comparing the result checks the sorting as well as the
// entries. Text that stands only in the edit field is not included: at first start the port box
// shows COM8 while this returns an empty list.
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
    // findText() matches the whole text, case included, and gives -1 when no entry fits. The check
    // below then leaves only this helper: the test is marked as failed, but the calling function
    // runs on.
    const int index = combo->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    combo->setCurrentIndex(index);
    // setCurrentIndex() called from code does not emit activated(), which Qt keeps for the user's
    // own choices, so the signal is sent by hand. Without it only the shown entry would change and
    // no choice would be made.
    emit combo->activated(index);
}

// Key n is "COM" plus the number, so 4 reads COM4 in the Ports section. A number without an entry
// compares equal to an empty string, which the tests use to show that nothing was recorded.
QString portsEntry(int n)
{
    return SavedSettings::Read(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                               QStringLiteral("COM") + QString::number(n));
}

// The value is stored as given and need not name an existing device. Tests use this to record
// unplugged adapters, or to point a number somewhere else after its device was started.
void setPortsEntry(int n, const QString &value)
{
    SavedSettings::Write(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                         QStringLiteral("COM") + QString::number(n), value);
}

// The window shown and active, so focus moves as it does for a user.
void showActive(frmFlash &w)
{
    w.show();
    w.activateWindow(); // no window manager under a bare X server
    // Focus changes reach widgets only in the active window, so the tests that look at focus must
    // not go on before this holds.
    QVERIFY(QTest::qWaitForWindowActive(&w));
}

// Replaces the box's text by typing, as the user would.
void typeInto(QComboBox *combo, const QString &text)
{
    combo->setFocus(Qt::TabFocusReason);
    // The box has to hold the focus before a later Tab can take it away, and that loss of focus is
    // what typedTextGivesWayToTheChoice() is about.
    QTRY_VERIFY(combo->hasFocus());
    // Selecting everything and deleting it first makes the new text a replacement. With an empty
    // text this alone remains, and the box ends up emptied.
    QTest::keyClick(combo, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(combo, Qt::Key_Delete);
    QTest::keyClicks(combo, text);
    // Catches a box that completes or changes what is typed: "576" has to stay "576" and not grow
    // into "57600bps", or the rows with partial text would test something else.
    QCOMPARE(combo->currentText(), text);
}

// Which of some device nodes were opened, by anyone, since the last look.
class OpenWatch
{
public:
    // IN_NONBLOCK lets read() in opened() return at once when no event is queued. With a blocking
    // descriptor the loop there would hang after the last event.
    explicit OpenWatch(const QStringList &paths) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // The kernel identifies a watch by the file behind the path, so two paths to one node
        // share a descriptor and the later path would replace the earlier in m_paths. The nodes
        // must exist already and should be distinct.
        for (const QString &path : paths)
            m_paths.insert(inotify_add_watch(m_fd, path.toLocal8Bit().constData(), IN_OPEN), path);
    }
    // Closing the inotify descriptor also removes all its watches.
    ~OpenWatch() { close(m_fd); }
    // Reading empties the kernel's queue, so each call reports only what was opened since the one
    // before. In listedPortsAreNotOpenedAgain() the first call gives the new device and the second
    // gives an empty list.
    QStringList opened()
    {
        QStringList paths;
        // The events are read in place through an inotify_event pointer, so the byte buffer needs
        // that type's alignment.
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        // One read can return several events, and more may be waiting than the buffer holds, so
        // reading goes on until nothing is left and read() returns -1.
        while ((n = read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // A node opened several times is reported once: the callers ask which nodes were
                // opened, not how often.
                if (!paths.contains(m_paths.value(event->wd)))
                    paths << m_paths.value(event->wd);
                // Events vary in length: a fixed header, then len bytes of name. Stepping by the
                // header size alone would land inside the name whenever there is one.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        // Sorted, so that a comparison does not depend on the order in which the nodes were
        // opened.
        paths.sort();
        return paths;
    }

private:
    int m_fd;
    // Maps the watch descriptor found in an event back to the path that was given for it.
    QHash<int, QString> m_paths;
};

// Delivers the tooltip event directly, without waiting for the pointer to rest, and then reads the
// widget's tooltip property. Code that refreshes the text on that event has run by the time
// sendEvent() returns, so the result is the refreshed text, not whatever happens to be on the
// screen.
QString toolTipShown(QWidget *widget)
{
    QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), widget->mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(widget, &help);
    return widget->toolTip();
}

// The port message as shown for a failed choice: the fixed first line, then
// the port, its device and why. A port held by this process is held by
// holderHere.
QString portMessage(const QString &cause)
{
    // The cause is a single line such as "COM4 (/dev/hexvane-unplugged): not present: no such
    // device", so the whole prompt is the fixed text, a line break and that line.
    return kPortInUseMessage + QLatin1Char('\n') + cause;
}

QString holderHere()
{
    // Linux keeps at most 15 characters of a process name, so a program file with a name of 20
    // characters is expected with only its first 15. The tests occupy ports from their own
    // process, which is why the holder is this one.
    return QStringLiteral("%1 (pid %2)")
        .arg(QFileInfo(QCoreApplication::applicationFilePath())
                 .fileName()
                 .left(15)) // as the system keeps the name
        .arg(QCoreApplication::applicationPid());
}

// Stands in for the driver's low-latency mode (a pseudo-terminal has none)
// and records what is asked of it.
class RecordingLowLatencyDriver
{
public:
    // The two functions keep a pointer to this object, so it must stay where it was built and
    // outlive every window that may call them. Declare it before the window: locals are destroyed
    // in reverse order, and a restore made while the window is torn down then still finds its
    // recorder.
    RecordingLowLatencyDriver()
    {
        LowLatencyDriver d;
        d.request = [this](QSerialPort &port) {
            requests.append(port.portName());
            // The returned number represents the flags before the change. It is expected back in
            // restore(), where it is logged in hexadecimal, so a port that was put back correctly
            // reads as its name followed by "=1234".
            return std::optional<int>(0x1234);
        };
        d.restore = [this](QSerialPort &port, int flags) {
            restores.append(port.portName() + QLatin1Char('=') + QString::number(flags, 16));
            return true;
        };
        // The driver that was in place is kept and put back by the destructor, so the recording
        // ends with the test that asked for it.
        m_previous = SetLowLatencyDriver(d);
    }
    ~RecordingLowLatencyDriver() { SetLowLatencyDriver(m_previous); }
    // Port names in the order of the calls. A comparison with the full list therefore also shows
    // that no further port was touched and none was touched twice.
    QStringList requests;
    QStringList restores;

private:
    LowLatencyDriver m_previous;
};

} // namespace

// Where a test checks what start-up finds, its devices and saved settings are put in place before
// the frmFlash is constructed, because the constructor already reads the settings and fills the
// port list. Whatever is changed afterwards shows up only through a choice or when the list drops
// down.
class SelectorsTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each data row, not just around each function, so
    // what one row saves is not there for the next.
    void init() { m_config = std::make_unique<TestConfigDir>(); }
    // Runs after the test function has returned, so the windows, which are locals there, are
    // already gone when the configuration directory goes away.
    void cleanup() { m_config.reset(); }

    void firstStartDefaults();
    void startUpRestores_data();
    void startUpRestores();
    void discoveryListsThePortsThatOpen();
    void lowLatencyOnlyForAChosenPort();
    void speedChoice_data();
    void speedChoice();
    void portChoice_data();
    void portChoice();
    void speedChoiceSurvivesRestart();
    void numberingKeepsNumbers();
    void numberedAdapterIsListedAtStart();
    void typedTextGivesWayToTheChoice_data();
    void typedTextGivesWayToTheChoice();
    void arrowKeysStepFromTheShownChoice_data();
    void arrowKeysStepFromTheShownChoice();
    void openListHighlightsTheCurrentEntry_data();
    void openListHighlightsTheCurrentEntry();
    void portsPluggedInLaterAreListedWhenTheListDropsDown();
    void portsEntriesWrittenLaterAreListedWhenTheListDropsDown();
    void listedPortsAreNotOpenedAgain();
    void firstPortPluggedInLaterLeavesTheChoiceShown();
    void portFacts_data();
    void portFacts();
    void portFactsOfTheSystemsOwnPorts();
    void portTooltip_data();
    void portTooltip();
    void portToolTipsInTheWindow();

private:
    std::unique_ptr<TestConfigDir> m_config;
};

void SelectorsTest::firstStartDefaults()
{
    frmFlash w;
    // COM8 is only text in the edit field: the list is empty here, as checked below, and no device
    // stands behind the number.
    QCOMPARE(w.CmbCommSelect->currentText(), QStringLiteral("COM8"));
    QCOMPARE(w.CMBPortSpeed->currentText(), QStringLiteral("600bps"));
    QCOMPARE(w.MSComm1.CommPort(), qint16(8));
    QCOMPARE(w.MSComm1.Settings(), QStringLiteral("600,n,8,1"));
    QCOMPARE(w.MSComm1.InputLen(), qint16(1));
    QCOMPARE(w.MSComm1.RThreshold(), qint16(1));
    QVERIFY(!w.MSComm1.PortOpen());
    QVERIFY(listOf(w.CmbCommSelect).isEmpty());
    // The order matters too: the arrow key tests step through it, for example from 9600bps down to
    // 19200bps or up to 4800bps.
    QCOMPARE(listOf(w.CMBPortSpeed),
             (QStringList{"600bps", "1200bps", "2400bps", "4800bps", "9600bps", "19200bps",
                          "38400bps", "57600bps", "115200bps"}));
    QVERIFY(!QFile::exists(m_config->confFile())); // nothing written
}

// savedPort and savedSpeed are what the configuration holds, portText and speedText what the boxes
// then show, and settings what the control is given. A saved port counts only as a whole number
// within 1 to 8, otherwise COM8 is used. Port and speed are judged separately, so a bad one does
// not discard the other.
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
    // A well-formed string is applied even when its speed is not one of the nine offered. The box
    // then shows nothing, because no entry describes what is in force.
    QTest::newRow("speed not in the table is applied") << "2"
                                                       << "250000,n,8,1"
                                                       << "COM2"
                                                       << ""
                                                       << "250000,n,8,1";
    // 9600 alone would match an entry, but the entry stands for "9600,n,8,1". With even parity and
    // 7 data bits the whole string differs, so the box stays empty.
    QTest::newRow("other framing, not in the table") << "2"
                                                     << "9600,e,7,1"
                                                     << "COM2"
                                                     << ""
                                                     << "9600,e,7,1";
    // A choice whose port could not be opened leaves the port key empty, as speedChoice() and
    // portChoice() check. This row is the start after that: back to COM8, with the saved speed
    // kept.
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
    // The number is far above 32767, the largest qint16, which is the type of CommPort(). It has
    // to end as the default and not as some port left over from cutting it to 16 bits.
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
    // Only the sign is wrong here. Framing and layout match a valid string, so this row shows that
    // the speed itself is checked as well as the shape.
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
    // The raw bytes are kept, not the parsed values, so that reordering or rewriting the file
    // without changing a value would be noticed as well.
    const QByteArray before = [&] {
        QFile f(m_config->confFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    frmFlash w;
    QCOMPARE(w.CmbCommSelect->currentText(), portText);
    QCOMPARE(w.CMBPortSpeed->currentText(), speedText);
    QCOMPARE(w.MSComm1.Settings(), settings);
    // mid(3) drops "COM", so "COM3" gives 3. The port in use must be the one the box shows, also
    // where the saved value was refused.
    QCOMPARE(w.MSComm1.CommPort(), qint16(portText.mid(3).toInt()));
    QVERIFY(!w.MSComm1.PortOpen());
    // Start-up only reads: what the user had saved is left exactly as it was.
    QFile f(m_config->confFile());
    // The window is still alive here, so the comparison covers its construction only and says
    // nothing about what closing it may write.
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

void SelectorsTest::discoveryListsThePortsThatOpen()
{
    AttachedDevice com1(1), com3(3), com6(6);
    QVERIFY(com1.started() && com3.started() && com6.started());
    // An entry alone is not enough to be listed: COM5 has a number here, but its path leads
    // nowhere and cannot be opened.
    setPortsEntry(5, QStringLiteral("/dev/hexvane-not-there"));
    QSerialPort other(QString::fromStdString(com6->devicePath()));
    // QSerialPort opens a port for exclusive use, so the window's own attempt at COM6 fails while
    // this object holds it.
    QVERIFY(other.open(QIODevice::ReadWrite)); // COM6 in use at start

    frmFlash w;
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM3"}));
    // Finding ports does not choose one. The control stays at the default COM8 although COM1 and
    // COM3 could be opened.
    QCOMPARE(w.MSComm1.CommPort(), qint16(8));
    QVERIFY(!w.MSComm1.PortOpen());
    // Discovery only opens and closes: the devices got nothing.
    QCOMPARE(com1->received(), std::string());

    // Free later, still not listed, but a choice of it is still possible.
    other.close();
    // Closing the other user's port does not by itself refill the list.
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM3"}));
}

void SelectorsTest::lowLatencyOnlyForAChosenPort()
{
    AttachedDevice com1(1), com3(3);
    QVERIFY(com1.started() && com3.started());
    // As the control's port names them.
    const QString path1 = QSerialPort(QString::fromStdString(com1->devicePath())).portName();
    // portName() is the name without the leading "/dev/", the same form the recorder logs, so both
    // sides of the comparisons below are built alike.
    const QString path3 = QSerialPort(QString::fromStdString(com3->devicePath())).portName();
    // In place before the window exists, so that any request made during discovery would be
    // recorded too.
    RecordingLowLatencyDriver driver;

    frmFlash w;
    // Discovery opened both and changed neither driver.
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM3"}));
    QCOMPARE(driver.requests, QStringList());
    QCOMPARE(driver.restores, QStringList());

    pick(w.CmbCommSelect, QStringLiteral("COM1"));
    QVERIFY(w.MSComm1.PortOpen());
    QCOMPARE(driver.requests, QStringList{path1});
    // Another choice puts COM1's driver back as it was before.
    pick(w.CmbCommSelect, QStringLiteral("COM3"));
    // Leaving COM1 hands back the flags that its own request returned. The restores and requests
    // are two separate lists, so their order relative to each other is not checked.
    QCOMPARE(driver.restores, QStringList{path1 + QStringLiteral("=1234")});
    QCOMPARE(driver.requests, (QStringList{path1, path3}));
    // Exit must restore the port still in use. COM1 was put back at the change of port and must
    // not appear a second time.
    w.BtnExit->click();
    QCOMPARE(driver.restores,
             (QStringList{path1 + QStringLiteral("=1234"), path3 + QStringLiteral("=1234")}));
}

void SelectorsTest::speedChoice_data()
{
    QTest::addColumn<bool>("portBusy");
    QTest::newRow("port free") << false;
    QTest::newRow("port in use") << true;
}

// Picking a speed also opens the port that is already selected, here COM2 from the saved settings.
// The two rows differ only in whether that opening succeeds; the new speed is applied and saved in
// both.
void SelectorsTest::speedChoice()
{
    QFETCH(bool, portBusy);
    AttachedDevice device(2);
    QVERIFY(device.started());
    TestConfigDir::save(QStringLiteral("Com_Port"), QStringLiteral("2"));
    TestConfigDir::save(QStringLiteral("PortSpeed"), QStringLiteral("1200,n,8,1"));
    const QString path = QString::fromStdString(device->devicePath());
    QSerialPort other(path);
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
    // The other port object lives in this test, so the message has to name this very process as
    // the holder.
    const QString cause = QStringLiteral("COM2 (%1): busy: held by %2").arg(path, holderHere());
    QCOMPARE(recorder.prompts(), QStringList{portMessage(cause)});
    QCOMPARE(recorder.messages[0].icon, MsgIcon::None);
    QCOMPARE(recorder.messages[0].title, QStringLiteral("Hexvane"));
    // The port key is cleared, not the speed key.
    QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), QString());
    // The speed was accepted, yet the port stays closed. With the port key emptied the next start
    // falls back to COM8 but keeps 19200.
    QVERIFY(!w.MSComm1.PortOpen());
}

void SelectorsTest::portChoice_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("free") << QStringLiteral("free");
    QTest::newRow("taken since start") << QStringLiteral("busy");
    QTest::newRow("unplugged since start") << QStringLiteral("gone");
}

// The window lists COM4 while it is free, and only then is the situation changed. The choice
// therefore comes from a list that no longer tells the truth, and the outcome depends on the
// attempt to open the port.
void SelectorsTest::portChoice()
{
    QFETCH(QString, situation);
    AttachedDevice com1(1), com4(4);
    QVERIFY(com1.started() && com4.started());
    TestConfigDir::save(QStringLiteral("PortSpeed"), QStringLiteral("9600,n,8,1"));
    frmFlash w;
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM4"}));
    // Closed explicitly, so that an open port further down can only come from the choice of COM4.
    w.MSComm1.setPortOpen(false);

    const QString path = QString::fromStdString(com4->devicePath());
    QSerialPort other(path);
    // For "gone" the device itself keeps running; its entry is pointed at a path that does not
    // exist, which makes opening fail as it would for a removed adapter.
    if (situation == QLatin1String("busy"))
        QVERIFY(other.open(QIODevice::ReadWrite));
    else if (situation == QLatin1String("gone"))
        setPortsEntry(4, QStringLiteral("/dev/hexvane-unplugged"));

    MessageRecorder recorder;
    pick(w.CmbCommSelect, QStringLiteral("COM4"));
    // The number changes to 4 in all three rows: the control takes the chosen port even when
    // opening it then fails.
    QCOMPARE(w.MSComm1.CommPort(), qint16(4));
    if (situation == QLatin1String("free")) {
        QVERIFY(recorder.messages.empty());
        QVERIFY(w.MSComm1.PortOpen());
        QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), QStringLiteral("4"));
        QCOMPARE(w.MSComm1.Settings(), QStringLiteral("9600,n,8,1"));
        return;
    }
    const QString cause =
        situation == QLatin1String("busy")
            ? QStringLiteral("COM4 (%1): busy: held by %2").arg(path, holderHere())
            : QStringLiteral("COM4 (/dev/hexvane-unplugged): not present: no such device");
    QCOMPARE(recorder.prompts(), QStringList{portMessage(cause)});
    QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), QString());
    // A failed port choice empties only the port key, so the speed survives for the next attempt.
    QCOMPARE(TestConfigDir::saved(QStringLiteral("PortSpeed")), QStringLiteral("9600,n,8,1"));
    QVERIFY(!w.MSComm1.PortOpen());
}

void SelectorsTest::speedChoiceSurvivesRestart()
{
    AttachedDevice device(1);
    QVERIFY(device.started());
    {
        frmFlash w;
        // The port is picked first because the speed choice opens the selected port. With the
        // default COM8, which has no device here, picking a speed would fail and put up the port
        // message.
        pick(w.CmbCommSelect, QStringLiteral("COM1"));
        pick(w.CMBPortSpeed, QStringLiteral("57600bps"));
        QVERIFY(w.MSComm1.PortOpen());
        w.BtnExit->click();
    }
    // The first window is gone by now, so COM1 is free to be found again, and the texts checked
    // below can only come from the saved settings.
    frmFlash again;
    QCOMPARE(again.CmbCommSelect->currentText(), QStringLiteral("COM1"));
    QCOMPARE(again.CMBPortSpeed->currentText(), QStringLiteral("57600bps"));
    QCOMPARE(again.MSComm1.Settings(), QStringLiteral("57600,n,8,1"));
}

void SelectorsTest::numberingKeepsNumbers()
{
    // Names only: numbering never opens a device.
    setPortsEntry(2, QStringLiteral("/dev/ttyACM7")); // written by hand
    // Each device is a pair of its node and its stable name; one without a by-id name carries the
    // node twice. The first takes number 1. The second is already known as COM2 by its node, so it
    // gets no new number and its handwritten entry is not replaced by the by-id name. The third
    // takes 3.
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
    // The result lists only numbers given out by this call, so repeating it with the same devices
    // gives an empty list.
    QCOMPARE(NumberNewSerialDevices(second), QList<int>{});

    // Beyond the eight numbers, devices are left out.
    QList<SerialDevice> many;
    for (int i = 0; i < 10; ++i) {
        const QString path = QStringLiteral("/dev/ttyX%1").arg(i);
        many.append({path, path});
    }
    // Numbers 1 to 4 are taken, so ttyX0 to ttyX3 receive 5 to 8 and the remaining six devices get
    // none.
    QCOMPARE(NumberNewSerialDevices(many), (QList<int>{5, 6, 7, 8}));
    QCOMPARE(portsEntry(8), QStringLiteral("/dev/ttyX3"));
}

void SelectorsTest::numberedAdapterIsListedAtStart()
{
    vboot::VirtualBootloader adapter;
    std::string error;
    QVERIFY2(adapter.start(&error), error.c_str());
    const QString path = QString::fromStdString(adapter.devicePath());
    // The list is built from a copy of the path, so both windows of this test see the same single
    // device.
    SetSerialDeviceLister([path] { return QList<SerialDevice>{{path, path}}; });

    {
        frmFlash w;
        QCOMPARE(listOf(w.CmbCommSelect), QStringList{"COM1"});
        QCOMPARE(portsEntry(1), path);
    }
    frmFlash again; // same number next time, nothing added
    QCOMPARE(listOf(again.CmbCommSelect), QStringList{"COM1"});
    // Had the second start not recognised the adapter, it would have been recorded again under the
    // next free number, 2.
    QCOMPARE(portsEntry(2), QString());
}

// In every row the typed text differs from the choice in force, and shown is what has to come back
// when the box loses the focus: the entry for the choice, or nothing if the choice has no entry.
void SelectorsTest::typedTextGivesWayToTheChoice_data()
{
    QTest::addColumn<bool>("portBox");
    QTest::addColumn<QString>("savedSpeed");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    // COM1 is a real entry of the list, and yet typing it is not choosing it. The box must go back
    // to COM3.
    QTest::newRow("port box, a listed port") << true << "115200,n,8,1"
                                             << "COM1"
                                             << "COM3";
    QTest::newRow("port box, no port") << true << "115200,n,8,1"
                                       << "COM9x"
                                       << "COM3";
    QTest::newRow("speed box, a listed speed") << false << "115200,n,8,1"
                                               << "9600bps"
                                               << "115200bps";
    QTest::newRow("speed box, emptied") << false << "115200,n,8,1"
                                        << ""
                                        << "115200bps";
    // Restored at start-up but not in the table: the box showed nothing.
    QTest::newRow("speed box, settings not in the table") << false << "250000,n,8,1"
                                                          << "9600bps"
                                                          << "";
}

void SelectorsTest::typedTextGivesWayToTheChoice()
{
    QFETCH(bool, portBox);
    QFETCH(QString, savedSpeed);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    AttachedDevice com1(1), com3(3);
    QVERIFY(com1.started() && com3.started());
    TestConfigDir::save(QStringLiteral("Com_Port"), QStringLiteral("3"));
    TestConfigDir::save(QStringLiteral("PortSpeed"), savedSpeed);
    frmFlash w;
    showActive(w);
    QComboBox *box = portBox ? w.CmbCommSelect : w.CMBPortSpeed;
    // Connected only after the window is up, so signals from start-up are not counted.
    QSignalSpy chosen(box, &QComboBox::activated);
    MessageRecorder recorder;

    typeInto(box, typed);
    // Leaving the box is what triggers the return to the choice; until then the typed text stands,
    // as typeInto() has checked.
    QTest::keyClick(box, Qt::Key_Tab);
    QVERIFY(!box->hasFocus());

    QCOMPARE(box->currentText(), shown);
    QCOMPARE(box->currentIndex(), box->findText(shown)); // -1 for the empty text
    // The cursor is back at the start, so the beginning of the restored text is what shows if the
    // box is too narrow.
    QCOMPARE(box->lineEdit()->cursorPosition(), 0);
    // Nothing was applied, saved or opened.
    QCOMPARE(chosen.count(), 0);
    QVERIFY(recorder.messages.empty());
    QCOMPARE(w.MSComm1.CommPort(), qint16(3));
    QCOMPARE(w.MSComm1.Settings(), savedSpeed);
    QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), QStringLiteral("3"));
    QCOMPARE(TestConfigDir::saved(QStringLiteral("PortSpeed")), savedSpeed);
    QVERIFY(!w.MSComm1.PortOpen());
}

void SelectorsTest::arrowKeysStepFromTheShownChoice_data()
{
    QTest::addColumn<bool>("portBox");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("savedSpeed");
    QTest::addColumn<QString>("typed"); // empty: nothing typed
    QTest::addColumn<QString>("chosen");
    QTest::newRow("speed, Down") << false << int(Qt::Key_Down) << "9600,n,8,1"
                                 << ""
                                 << "19200bps";
    QTest::newRow("speed, Up") << false << int(Qt::Key_Up) << "9600,n,8,1"
                               << ""
                               << "4800bps";
    // The step starts from the typed entry, not from the choice. 115200bps is the last entry and
    // Down would have nowhere to go from it, while from 9600bps it reaches 19200bps.
    QTest::newRow("speed, Down after typing an entry")
        << false << int(Qt::Key_Down) << "115200,n,8,1"
        << "9600bps"
        << "19200bps";
    // With no entry shown the index is -1, so one step down lands on index 0, which is 600bps.
    QTest::newRow("speed, Down from a string not in the table")
        << false << int(Qt::Key_Down) << "250000,n,8,1"
        << ""
        << "600bps";
    QTest::newRow("port, Down") << true << int(Qt::Key_Down) << "9600,n,8,1"
                                << ""
                                << "COM5";
    QTest::newRow("port, Up") << true << int(Qt::Key_Up) << "9600,n,8,1"
                              << ""
                              << "COM1";
    // The typed COM5 is the starting point, and one step up is COM3, the port already chosen. It
    // still has to count as a choice and open the port.
    QTest::newRow("port, Up after typing an entry") << true << int(Qt::Key_Up) << "9600,n,8,1"
                                                    << "COM5"
                                                    << "COM3";
}

void SelectorsTest::arrowKeysStepFromTheShownChoice()
{
    QFETCH(bool, portBox);
    QFETCH(int, key);
    QFETCH(QString, savedSpeed);
    QFETCH(QString, typed);
    QFETCH(QString, chosen);
    AttachedDevice com1(1), com3(3), com5(5);
    QVERIFY(com1.started() && com3.started() && com5.started());
    TestConfigDir::save(QStringLiteral("Com_Port"), QStringLiteral("3"));
    TestConfigDir::save(QStringLiteral("PortSpeed"), savedSpeed);
    frmFlash w;
    showActive(w);
    QComboBox *box = portBox ? w.CmbCommSelect : w.CMBPortSpeed;
    QSignalSpy activated(box, &QComboBox::activated);
    MessageRecorder recorder;
    // typeInto() takes the focus itself; the rows without text have to set it here before the key
    // is sent.
    if (!typed.isEmpty())
        typeInto(box, typed);
    else
        box->setFocus(Qt::TabFocusReason);

    QTest::keyClick(box, Qt::Key(key));

    QCOMPARE(box->currentText(), chosen);
    // Text and index must agree. If only the text changed, the next arrow key would start from the
    // wrong entry.
    QCOMPARE(box->currentIndex(), box->findText(chosen));
    // A choice as a pick from the list is: applied, saved, port opened.
    QCOMPARE(activated.count(), 1);
    // COM3 has a device, so the speed rows open a port without any message as well.
    QVERIFY(recorder.messages.empty());
    QVERIFY(w.MSComm1.PortOpen());
    if (portBox) {
        QCOMPARE(PortText(w.MSComm1.CommPort()), chosen);
        // The port key holds the bare number, so "COM5" is compared as "5"; the speed key holds
        // the full settings string, "19200,n,8,1" for "19200bps".
        QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), chosen.mid(3));
    } else {
        QCOMPARE(w.MSComm1.Settings(), SettingsForLabel(chosen));
        QCOMPARE(TestConfigDir::saved(QStringLiteral("PortSpeed")), SettingsForLabel(chosen));
    }
}

void SelectorsTest::openListHighlightsTheCurrentEntry_data()
{
    QTest::addColumn<bool>("portBox");
    QTest::addColumn<QString>("typed"); // empty: nothing typed
    QTest::addColumn<QString>("highlighted");
    QTest::newRow("speed") << false << ""
                           << "9600bps";
    QTest::newRow("speed, an entry typed") << false << "57600bps"
                                           << "57600bps";
    // "576" is only the beginning of an entry. It selects nothing, so the highlight falls back to
    // the choice, 9600bps.
    QTest::newRow("speed, other text typed") << false << "576"
                                             << "9600bps";
    QTest::newRow("port") << true << ""
                          << "COM3";
    QTest::newRow("port, an entry typed") << true << "COM1"
                                          << "COM1";
}

void SelectorsTest::openListHighlightsTheCurrentEntry()
{
    QFETCH(bool, portBox);
    QFETCH(QString, typed);
    QFETCH(QString, highlighted);
    AttachedDevice com1(1), com3(3);
    QVERIFY(com1.started() && com3.started());
    TestConfigDir::save(QStringLiteral("Com_Port"), QStringLiteral("3"));
    TestConfigDir::save(QStringLiteral("PortSpeed"), QStringLiteral("9600,n,8,1"));
    frmFlash w;
    showActive(w);
    QComboBox *box = portBox ? w.CmbCommSelect : w.CMBPortSpeed;
    if (!typed.isEmpty())
        typeInto(box, typed);

    box->showPopup();
    QTRY_VERIFY(box->view()->isVisible());
    // Taken while the list is open, because the highlight is a property of the open list and not
    // of the edit field.
    const QModelIndex current = box->view()->currentIndex();
    box->hidePopup();
    QVERIFY(current.isValid());
    QCOMPARE(current.data().toString(), highlighted);
    QVERIFY(!w.MSComm1.PortOpen()); // looking is not choosing
}

void SelectorsTest::portsEntriesWrittenLaterAreListedWhenTheListDropsDown()
{
    // Another program (the virtual bootloader, a hand edit) writes [Ports]
    // entries after start-up, for devices the system does not list.
    AttachedDevice com1(1);
    QVERIFY(com1.started());
    frmFlash w;
    QCOMPARE(listOf(w.CmbCommSelect), QStringList{"COM1"});
    // These devices appear after start-up. COM7 is then given a path without a device, so one of
    // the two new entries can be opened and the other cannot.
    AttachedDevice com5(5), com7(7);
    QVERIFY(com5.started() && com7.started());
    setPortsEntry(7, QStringLiteral("/dev/hexvane-no-device")); // one that does not open

    // The refill happens inside showPopup() itself, so the list can be closed right away and then
    // read.
    w.CmbCommSelect->showPopup();
    w.CmbCommSelect->hidePopup();
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM5"}));
    QCOMPARE(w.CmbCommSelect->currentText(), QStringLiteral("COM8"));
}

void SelectorsTest::portsPluggedInLaterAreListedWhenTheListDropsDown()
{
    // At start: COM2 numbered and there; COM4 there but busy; COM6 numbered
    // (an adapter by a stable name) but unplugged.
    AttachedDevice com2(2), com4(4);
    QVERIFY(com2.started() && com4.started());
    QTemporaryDir links;
    const QString stable = links.filePath(QStringLiteral("usb-Board_A1-if00-port0"));
    // The entry names a link that does not exist yet. It reserves number 6, and the adapter can be
    // found under it once the link appears.
    setPortsEntry(6, stable);
    QList<SerialDevice> present = {
        {QString::fromStdString(com2->slavePath()), QString::fromStdString(com2->slavePath())},
        {QString::fromStdString(com4->slavePath()), QString::fromStdString(com4->slavePath())},
    };
    // Captured by reference, so devices appended to present further down are seen the next time
    // the window asks. The list must therefore live as long as the window uses this function.
    SetSerialDeviceLister([&present] { return present; });
    QSerialPort holder(QString::fromStdString(com4->devicePath()));
    QVERIFY(holder.open(QIODevice::ReadWrite));

    frmFlash w;
    QCOMPARE(listOf(w.CmbCommSelect), QStringList{"COM2"});
    pick(w.CmbCommSelect, QStringLiteral("COM2")); // the chosen port is held open
    QVERIFY(w.MSComm1.PortOpen());
    // COM4 could be opened from here on. It must stay off the list all the same, because it was
    // already present when the list was last filled.
    holder.close();

    // Plugged in now: a new device, the adapter of COM6 again, and one that
    // another program holds.
    vboot::VirtualBootloader fresh, adapter, taken;
    // The link path has to be set before start(), so that the adapter comes up under the name
    // recorded for COM6.
    adapter.setLinkPath(stable.toStdString());
    QVERIFY(fresh.start() && adapter.start() && taken.start());
    const QString freshPath = QString::fromStdString(fresh.slavePath());
    const QString takenPath = QString::fromStdString(taken.slavePath());
    present << SerialDevice{freshPath, freshPath}
            << SerialDevice{QString::fromStdString(adapter.slavePath()), stable}
            << SerialDevice{takenPath, takenPath};
    QSerialPort other(takenPath);
    QVERIFY(other.open(QIODevice::ReadWrite));

    w.CmbCommSelect->showPopup();
    w.CmbCommSelect->hidePopup();

    // Numbered as at start-up (lowest free numbers), tried, and listed in
    // order; COM4 was there at start, so it still is not listed.
    QCOMPARE(portsEntry(1), freshPath);
    // Number 2 is in use, so the second new device gets 3. It is held by the other port object,
    // which is why it has a number and an entry but is not in the list below.
    QCOMPARE(portsEntry(3), takenPath);
    QCOMPARE(portsEntry(6), stable);
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM2", "COM6"}));
    // The choice is untouched: still COM2, shown, open and saved.
    QCOMPARE(w.CmbCommSelect->currentText(), QStringLiteral("COM2"));
    // COM1 was inserted in front, moving COM2 from index 0 to 1. An index kept from before the
    // refill would now point at COM1.
    QCOMPARE(w.CmbCommSelect->currentIndex(), 1);
    QCOMPARE(w.MSComm1.CommPort(), qint16(2));
    QVERIFY(w.MSComm1.PortOpen());
    QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), QStringLiteral("2"));
    // Trying a port sends nothing.
    QCOMPARE(fresh.received(), std::string());

    // The one a program held is not tried again once it is let go: it was
    // there when the list was last filled.
    other.close();
    w.CmbCommSelect->showPopup();
    w.CmbCommSelect->hidePopup();
    // Releasing the port changes nothing by itself: COM3 is neither new nor listed, so dropping
    // the list down again passes it over.
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM2", "COM6"}));
}

void SelectorsTest::listedPortsAreNotOpenedAgain()
{
    AttachedDevice com1(1), com3(3);
    QVERIFY(com1.started() && com3.started());
    const QString path1 = QString::fromStdString(com1->slavePath());
    const QString path3 = QString::fromStdString(com3->slavePath());
    QList<SerialDevice> present = {{path1, path1}, {path3, path3}};
    SetSerialDeviceLister([&present] { return present; });
    frmFlash w;
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM3"}));

    vboot::VirtualBootloader fresh;
    QVERIFY(fresh.start());
    const QString freshPath = QString::fromStdString(fresh.slavePath());
    // Set up after the window's start and after the new device has started, so their own opening
    // of the nodes is not counted.
    OpenWatch watch({path1, path3, freshPath});
    present << SerialDevice{freshPath, freshPath};

    w.CmbCommSelect->showPopup();
    w.CmbCommSelect->hidePopup();
    QCOMPARE(watch.opened(), QStringList{freshPath});
    // The new device takes the lowest free number, 2, and is placed by number between the listed
    // ports rather than at the end.
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM2", "COM3"}));
    QCOMPARE(w.CmbCommSelect->currentText(), QStringLiteral("COM8"));
    QCOMPARE(w.CmbCommSelect->currentIndex(), -1);

    // Nothing new: nothing opened at all.
    w.CmbCommSelect->showPopup();
    w.CmbCommSelect->hidePopup();
    // The call above emptied the watch, so this covers the second drop-down only.
    QCOMPARE(watch.opened(), QStringList{});
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM2", "COM3"}));
}

void SelectorsTest::firstPortPluggedInLaterLeavesTheChoiceShown()
{
    QList<SerialDevice> present;
    SetSerialDeviceLister([&present] { return present; });
    frmFlash w;
    QVERIFY(listOf(w.CmbCommSelect).isEmpty());
    vboot::VirtualBootloader board;
    QVERIFY(board.start());
    const QString path = QString::fromStdString(board.slavePath());
    // The first device ever for this window: the refill goes from an empty list to one entry, the
    // case in which QComboBox selects the new entry by itself.
    present << SerialDevice{path, path};

    w.CmbCommSelect->showPopup();
    w.CmbCommSelect->hidePopup();
    QCOMPARE(listOf(w.CmbCommSelect), QStringList{"COM1"});
    // A first entry would become the shown one; the choice is still COM8.
    QCOMPARE(w.CmbCommSelect->currentText(), QStringLiteral("COM8"));
    QCOMPARE(w.CmbCommSelect->currentIndex(), -1);
    QCOMPARE(w.MSComm1.CommPort(), qint16(8));
    QVERIFY(!w.MSComm1.PortOpen());
    QCOMPARE(TestConfigDir::saved(QStringLiteral("Com_Port")), QString());
}

void SelectorsTest::portFacts_data()
{
    QTest::addColumn<QString>("entry"); // what [Ports] holds for COM4; "pty", "link" stand
                                        // for a device's node and a link to it
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("stableName");
    // The device column is the node that the entry leads to, and stableName is filled only for a
    // by-id entry. A link elsewhere is followed to its node but is not reported as a stable name.
    QTest::newRow("device node") << "pty"
                                 << "pty" << true << "";
    QTest::newRow("link to the node") << "link"
                                      << "pty" << true << "";
    // Unplugged, the by-id link cannot be followed, so the recorded name itself is reported as the
    // device as well as the stable name.
    QTest::newRow("by-id name, unplugged")
        << "/dev/serial/by-id/usb-Hexvane_Gone_0001-if00-port0"
        << "/dev/serial/by-id/usb-Hexvane_Gone_0001-if00-port0" << false
        << "/dev/serial/by-id/usb-Hexvane_Gone_0001-if00-port0";
    QTest::newRow("device path, unplugged") << "/dev/hexvane-unplugged"
                                            << "/dev/hexvane-unplugged" << false << "";
    QTest::newRow("no entry") << ""
                              << "" << false << "";
}

void SelectorsTest::portFacts()
{
    QFETCH(QString, entry);
    QFETCH(QString, device);
    QFETCH(bool, present);
    QFETCH(QString, stableName);
    QTemporaryDir links;
    vboot::VirtualBootloader board;
    const QString link = links.filePath(QStringLiteral("board"));
    board.setLinkPath(link.toStdString());
    QVERIFY(board.start());
    const QString node = QString::fromStdString(board.slavePath());
    // The data rows are built before the device exists and cannot know its paths. "pty" and "link"
    // are replaced here by the real ones, and any other text is used as it is.
    auto resolve = [&](const QString &name) {
        return name == QLatin1String("pty") ? node : name == QLatin1String("link") ? link : name;
    };
    if (!entry.isEmpty())
        setPortsEntry(4, resolve(entry));

    const PortFacts facts = DescribePort(4);
    QCOMPARE(facts.number, 4);
    QCOMPARE(facts.device, resolve(device));
    QCOMPARE(facts.present, present);
    QCOMPARE(facts.stableName, stableName);
    // A pseudo-terminal is not in the system's list of serial ports.
    QCOMPARE(facts.description, QString());
    QVERIFY(!facts.vendorId && !facts.productId);
    // The results follow the order of the numbers asked for: index 0 is COM4, and index 1 is COM5,
    // which has no entry and so no device.
    QCOMPARE(DescribePorts({4, 5}).value(0).device, facts.device);
    QCOMPARE(DescribePorts({4, 5}).value(1).device, QString());
    // The lookup goes the other way, from a device to its number. In the unplugged rows the node
    // has nothing to do with the entry, so the match has to come from the second name of the pair.
    if (!entry.isEmpty())
        QCOMPARE(PortNumberOf(SerialDevice{node, resolve(entry)}), 4);
}

void SelectorsTest::portFactsOfTheSystemsOwnPorts()
{
    // What is compared depends on the machine, so the expected values come from Qt's own port list
    // rather than from fixed texts.
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    if (ports.isEmpty())
        QSKIP("this machine lists no serial ports");
    for (const QSerialPortInfo &info : ports) {
        // COM7 is rewritten for each port in turn, so a machine with more than eight ports is
        // covered too.
        setPortsEntry(7, info.systemLocation());
        const PortFacts facts = DescribePort(7);
        QCOMPARE(facts.device, DeviceNode(info.systemLocation()));
        QVERIFY(facts.present);
        QCOMPARE(facts.description, info.description());
        QCOMPARE(facts.manufacturer, info.manufacturer());
        QCOMPARE(facts.serialNumber, info.serialNumber());
        // The optional must be set exactly when Qt reports an identifier; reading the value
        // without that check would mix up "none" and zero.
        QCOMPARE(facts.vendorId.has_value(), info.hasVendorIdentifier());
        if (facts.vendorId)
            QCOMPARE(*facts.vendorId, info.vendorIdentifier());
    }
}

void SelectorsTest::portTooltip_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("stableName");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("serialNumber");
    // A column of type int cannot be empty, and zero would be a possible identifier, so -1 marks
    // the rows without one.
    QTest::addColumn<int>("vendorId"); // -1: none
    QTest::addColumn<int>("productId");
    QTest::addColumn<QString>("tooltip");
    const QString byId =
        QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XXXXXX-if00-port0");
    // All facts are present, so every line appears. The identifiers are written as four
    // hexadecimal digits with leading zeros: 0x0403 becomes "0403".
    QTest::newRow("USB adapter")
        << 1 << "/dev/ttyUSB0" << true << byId << "FT232R USB UART"
        << "FTDI"
        << "A9XXXXXX" << 0x0403 << 0x6001
        << "COM1: /dev/ttyUSB0\nBy-id name: " + byId +
               "\nDescription: FT232R USB UART\nManufacturer: FTDI\nSerial number: A9XXXXXX\n"
               "USB ID: 0403:6001";
    // Empty facts leave out their whole line and not just the value, so only the device and the
    // by-id name remain.
    QTest::newRow("unplugged") << 3 << byId << false << byId << ""
                               << ""
                               << "" << -1 << -1
                               << "COM3: " + byId + " (not present)\nBy-id name: " + byId;
    QTest::newRow("plain device") << 2 << "/dev/pts/4" << true << ""
                                  << ""
                                  << ""
                                  << "" << -1 << -1 << "COM2: /dev/pts/4";
    // Without a device there is nothing that could be absent, so "(not present)" is not added
    // although present is false.
    QTest::newRow("no device") << 8 << "" << false << ""
                               << ""
                               << ""
                               << "" << -1 << -1 << "COM8: no device recorded";
}

void SelectorsTest::portTooltip()
{
    QFETCH(int, number);
    QFETCH(QString, device);
    QFETCH(bool, present);
    QFETCH(QString, stableName);
    QFETCH(QString, description);
    QFETCH(QString, manufacturer);
    QFETCH(QString, serialNumber);
    QFETCH(int, vendorId);
    QFETCH(int, productId);
    QFETCH(QString, tooltip);
    // Filled by hand, so the wording is tested without any device or saved entry.
    PortFacts facts;
    facts.number = number;
    facts.device = device;
    facts.present = present;
    facts.stableName = stableName;
    facts.description = description;
    facts.manufacturer = manufacturer;
    facts.serialNumber = serialNumber;
    if (vendorId >= 0)
        facts.vendorId = quint16(vendorId);
    if (productId >= 0)
        facts.productId = quint16(productId);
    QCOMPARE(PortTooltip(facts), tooltip);
}

void SelectorsTest::portToolTipsInTheWindow()
{
    AttachedDevice com1(1), com3(3);
    QVERIFY(com1.started() && com3.started());
    frmFlash w;
    showActive(w);
    // Before any choice: COM8, which has no device.
    QCOMPARE(toolTipShown(w.CmbCommSelect), QStringLiteral("COM8: no device recorded"));

    w.CmbCommSelect->showPopup();
    w.CmbCommSelect->hidePopup();
    QCOMPARE(listOf(w.CmbCommSelect), (QStringList{"COM1", "COM3"}));
    for (int i = 0; i < w.CmbCommSelect->count(); ++i) {
        const int n = i == 0 ? 1 : 3;
        // Each entry carries its own text in the item's tooltip role, apart from the tooltip of
        // the box, which describes the current choice.
        const QString tip = w.CmbCommSelect->itemData(i, Qt::ToolTipRole).toString();
        QCOMPARE(tip, PortTooltip(DescribePort(n)));
        // The comparison above would also pass if both sides lacked the device, so its name is
        // looked for separately.
        QVERIFY2(tip.contains(PortDeviceName(n)), qPrintable(tip));
    }

    // The box's own follows the choice.
    pick(w.CmbCommSelect, QStringLiteral("COM3"));
    QCOMPARE(toolTipShown(w.CmbCommSelect), PortTooltip(DescribePort(3)));
    QVERIFY(w.CmbCommSelect->toolTip().startsWith(QStringLiteral("COM3: ") +
                                                  QString::fromStdString(com3->slavePath())));
    // Over the box's text, too.
    w.CmbCommSelect->setToolTip(QString());
    QCOMPARE(toolTipShown(w.CmbCommSelect->lineEdit()), QString());
    QCOMPARE(w.CmbCommSelect->toolTip(), PortTooltip(DescribePort(3)));
}

// Creates the QApplication that the widgets need and runs the private slots. The moc output is
// included below because a class with Q_OBJECT defined in a .cpp file needs its generated code in
// the same translation unit.
QTEST_MAIN(SelectorsTest)
#include "tst_selectors.moc"
