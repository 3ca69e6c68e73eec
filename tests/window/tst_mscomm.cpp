// The serial control against a virtual bootloader on a real pseudo-terminal.

#include "serial/linux/lowlatency.h"
#include "serial/portdiagnosis.h"
#include "serial/portnames.h"
#include "settings/savedsettings.h"
#include "testsupport.h"
#include "virtualbootloader.h"
#include "window/mscomm.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSerialPort>
#include <QSignalSpy>
#include <QtTest>

#include <cerrno>
#include <unistd.h>

// Runs the serial control MSComm and the port diagnosis functions against a virtual bootloader on
// a pseudo-terminal, with helper objects that make the trouble: another process, a foreign lock
// file, a recording low-latency driver. A helper does its work when constructed and undoes it when
// destroyed, so the order of the locals in a test decides what is still in place when the control
// closes. The diagnosis is tested in two steps, facts gathered from a device and facts classified
// into a state and a text, and then through a whole probe. Expected texts carry placeholders where
// a path or process id is known only once the test runs.
Q_DECLARE_METATYPE(PortFailureFacts)
Q_DECLARE_METATYPE(PortProbe::State)

namespace {

// How the system names this process: its executable's name, cut to 15 bytes.
QString ownName()
{
    // left() counts characters while the system counts bytes, so the two agree as long as the
    // executable's name is plain ASCII.
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15);
}

// Built in the form the diagnosis uses for a holder, such as "name (pid 42)"; the tests put it in
// place of @ME@ and compare whole strings, so spacing and brackets matter.
QString ownHolder()
{
    return QStringLiteral("%1 (pid %2)").arg(ownName()).arg(QCoreApplication::applicationPid());
}

// Another program, running for as long as the test needs it; with a device,
// holding it as its standard input (opened by the child, so this process
// never has it open).
class OtherProgram
{
public:
    // In both forms the process that remains is sleep itself: with a device, the shell opens it
    // through the redirection and exec then replaces the shell under the same pid. That is why
    // holder() can name sleep without asking.
    explicit OtherProgram(const QString &device = QString())
    {
        // The device path travels as an argument of its own and is read as "$1"; the extra "sh"
        // before it fills $0. Characters in the path are thus never parsed as shell text.
        if (device.isEmpty())
            m_process.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        else
            m_process.start(QStringLiteral("sh"),
                            {QStringLiteral("-c"), QStringLiteral("exec sleep 600 < \"$1\""),
                             QStringLiteral("sh"), device});
        // After this pid() is valid, but only the start of the child is certain. With a device,
        // the shell may not yet have opened it or become sleep, so a test that looks for the
        // holder has to poll.
        m_process.waitForStarted();
    }
    ~OtherProgram()
    {
        m_process.kill();
        // Reaps the killed child before QProcess is destroyed; a QProcess destroyed while its
        // program still runs prints a warning and blocks until it ends.
        m_process.waitForFinished();
    }
    qint64 pid() const { return m_process.processId(); }
    QString holder() const { return QStringLiteral("sleep (pid %1)").arg(pid()); }

private:
    QProcess m_process;
};

// A lock file as another Qt program's QSerialPort leaves it (PID, program,
// host), in the folder and under the name QSerialPort looks for; removed
// again at the end. (Lock files without the program's name, as minicom
// writes them, QSerialPort takes for stale and removes.)
class ForeignLockFile
{
public:
    // An empty device makes no file and leaves made() false, which lets a test declare the lock
    // unconditionally and pass a path only in the row that needs it. The pid has to belong to a
    // running sleep, or QSerialPort would take the lock for stale.
    ForeignLockFile(const QString &device, qint64 pid)
    {
        if (device.isEmpty())
            return;
        // For /dev/pts/3 this gives pts/3, then pts_3, and so the file /var/lock/LCK..pts_3.
        QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        m_path = QStringLiteral("/var/lock/LCK..") + name;
        // A lock file that is already there is left untouched: the existence check comes first and
        // stops the write. m_made therefore means that this object wrote the file, not merely that
        // one exists.
        m_made =
            !QFileInfo::exists(m_path) && WriteFile(m_path, QStringLiteral("%1\nsleep\n%2\n")
                                                                .arg(pid)
                                                                .arg(QSysInfo::machineHostName())
                                                                .toLocal8Bit());
    }
    ~ForeignLockFile()
    {
        // Only a file written here is removed, so another program's real lock outlives the test.
        if (m_made)
            QFile::remove(m_path);
    }
    bool made() const { return m_made; }

private:
    QString m_path;
    bool m_made = false;
};

// Stands in for the driver's low-latency mode, which a pseudo-terminal does
// not have, and records what the serial control asks of it.
class RecordingLowLatencyDriver
{
public:
    // Installs itself for the whole process and keeps the driver it replaced. The two functions
    // capture this, so the object must stay where it is and outlive any control that may still
    // call them.
    explicit RecordingLowLatencyDriver(std::optional<int> flagsBefore = 0x1234)
    {
        LowLatencyDriver d;
        // The value handed back stands for the serial flags before the change. With std::nullopt
        // there is nothing to undo, and the control is expected not to call restore later.
        d.request = [this, flagsBefore](QSerialPort &port) {
            requests.append(port.portName());
            return flagsBefore;
        };
        d.restore = [this](QSerialPort &port, int flags) {
            restores.append(flags);
            // Notes whether the port still had an open descriptor at the moment of the call, since
            // flags can be put back only through one. A control that closed first would record
            // false here.
            restoredWhileOpen.append(port.isOpen() && port.handle() >= 0);
            return true;
        };
        m_previous = SetLowLatencyDriver(d);
    }
    ~RecordingLowLatencyDriver() { SetLowLatencyDriver(m_previous); }
    QStringList requests;
    QList<int> restores;
    QList<bool> restoredWhileOpen;

private:
    LowLatencyDriver m_previous;
};

} // namespace

// QtTest calls init and cleanup around each data row, also after a failed one, so each row works
// with a TestConfigDir of its own.
class MSCommTest : public QObject
{
    Q_OBJECT

private slots:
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
    void lowLatencyAskedForAndUndone_data();
    void lowLatencyAskedForAndUndone();
    void failureClassified_data();
    void failureClassified();
    void systemErrorReadFromTheMessage_data();
    void systemErrorReadFromTheMessage();
    void holdersWithoutALockFile();
    void probePort_data();
    void probePort();

private:
    std::unique_ptr<TestConfigDir> m_config;
};

void MSCommTest::settingsStrings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("table speed") << QStringLiteral("9600,n,8,1") << true;
    QTest::newRow("fastest in table") << QStringLiteral("115200,n,8,1") << true;
    // The speed need not be one of the standard rates; whether a driver can run it is a question
    // for the open, not for the settings string.
    QTest::newRow("any positive baud") << QStringLiteral("250000,n,8,1") << true;
    QTest::newRow("other framing") << QStringLiteral("1200,E,7,2") << true;
    QTest::newRow("one and a half stop bits") << QStringLiteral("1200,o,5,1.5") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("baud only") << QStringLiteral("9600") << false;
    QTest::newRow("three fields") << QStringLiteral("9600,n,8") << false;
    QTest::newRow("five fields") << QStringLiteral("9600,n,8,1,1") << false;
    QTest::newRow("zero baud") << QStringLiteral("0,n,8,1") << false;
    QTest::newRow("negative baud") << QStringLiteral("-9600,n,8,1") << false;
    // A plain QString::toInt would accept the plus sign, and also the leading space in the row
    // "spaces", so these two rows demand a stricter reading of the digits.
    QTest::newRow("signed baud") << QStringLiteral("+9600,n,8,1") << false;
    // 99999999999 is above 2147483647, the largest 32-bit signed value, and must be refused rather
    // than wrapped into some other speed.
    QTest::newRow("huge baud") << QStringLiteral("99999999999,n,8,1") << false;
    QTest::newRow("words") << QStringLiteral("fast,n,8,1") << false;
    QTest::newRow("spaces") << QStringLiteral(" 9600,n,8,1") << false;
    QTest::newRow("bad parity") << QStringLiteral("9600,x,8,1") << false;
    QTest::newRow("bad data bits") << QStringLiteral("9600,n,9,1") << false;
    QTest::newRow("bad stop bits") << QStringLiteral("9600,n,8,3") << false;
}

// Valid strings must read back exactly as given, so the capital E of "1200,E,7,2" stays a capital.
// Malformed ones must throw and leave the previous settings in force.
void MSCommTest::settingsStrings()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    MSComm comm;
    // A known value to fall back on: after a refused string, the last comparison can tell
    // "unchanged" from "reset" or "half applied".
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

// The expected cause starts with the port's name and, where a device is known, its path in
// brackets. A port opened by path is called by that path alone.
void MSCommTest::openFailures_data()
{
    QTest::addColumn<QString>("situation");
    // @DEV@ is the device's path, @ME@ this process, @OTHER@ the other program.
    QTest::addColumn<QString>("cause");
    QTest::newRow("no device recorded for the number")
        << QStringLiteral("unmapped")
        << QStringLiteral("COM4: not present: no device recorded for it in [Ports]");
    QTest::newRow("recorded device is gone")
        << QStringLiteral("gone")
        << QStringLiteral("COM1 (/dev/hexvane-no-device): not present: no such device");
    QTest::newRow("in use by another program")
        << QStringLiteral("busy") << QStringLiteral("COM1 (@DEV@): busy: held by @ME@");
    QTest::newRow("locked by another program")
        << QStringLiteral("locked") << QStringLiteral("COM1 (@DEV@): busy: held by @OTHER@");
    QTest::newRow("opened by path, in use")
        << QStringLiteral("busy by path") << QStringLiteral("@DEV@: busy: held by @ME@");
    // The control refuses this one by its own state without asking the system, so there is no
    // cause to report and the expected text is empty.
    QTest::newRow("already open here") << QStringLiteral("twice") << QString();
}

void MSCommTest::openFailures()
{
    QFETCH(QString, situation);
    QFETCH(QString, cause);
    AttachedDevice device(1);
    QVERIFY(device.started());
    const QString path = QString::fromStdString(device->devicePath());
    QSerialPort other(path);
    // Started without a device: it only lends the lock file a live process id and a matching
    // program name.
    OtherProgram program;
    ForeignLockFile lock(situation == QLatin1String("locked") ? path : QString(), program.pid());

    MSComm comm;
    comm.setCommPort(1);
    // Each branch brings about one failure before the open. The "gone" branch must run after the
    // device is attached, because it writes over the record for COM1; "unmapped" moves to COM4,
    // for which nothing is recorded.
    if (situation == QLatin1String("unmapped"))
        comm.setCommPort(4);
    else if (situation == QLatin1String("gone"))
        SavedSettings::Write(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                             QStringLiteral("COM1"), QStringLiteral("/dev/hexvane-no-device"));
    else if (situation.startsWith(QLatin1String("busy")))
        QVERIFY(other.open(QIODevice::ReadWrite));
    else if (situation == QLatin1String("locked") && !lock.made())
        QSKIP("cannot write a lock file in /var/lock");
    else if (situation == QLatin1String("twice"))
        comm.setPortOpen(true);
    // The prefix test above has already opened the device elsewhere for this row too; here the
    // control is only pointed at it by path instead of by number.
    if (situation == QLatin1String("busy by path"))
        comm.setDevicePath(path);

    try {
        comm.setPortOpen(true);
        QFAIL("the port opened");
    } catch (const CommError &e) {
        QVERIFY(e.Number() >= 8000);
        QVERIFY(!e.Description().isEmpty());
        // Filled in here because the pseudo-terminal's path and both process ids differ from run
        // to run.
        cause.replace(QLatin1String("@DEV@"), path)
            .replace(QLatin1String("@ME@"), ownHolder())
            .replace(QLatin1String("@OTHER@"), program.holder());
        QCOMPARE(e.Cause(), cause);
        // Asked again, the same answer, though the holder has gone meanwhile.
        other.close();
        // The cause has to be settled when the open fails. Looked up afresh at this point, it
        // would no longer find the holder that was just closed.
        QCOMPARE(e.Cause(), cause);
    }
    // A failed open leaves the port closed, except in the "twice" row: there the first open
    // succeeded, and the refused second one must not disturb it.
    QCOMPARE(comm.PortOpen(), situation == QLatin1String("twice"));
}

// With an InputLen and an RThreshold of 1, the control must raise one event and hand out one byte
// at a time, even when the three answer bytes arrive together.
void MSCommTest::oneNotificationPerCharacter()
{
    AttachedDevice device(1);
    QVERIFY(device.started());
    MSComm comm;
    comm.setCommPort(1);
    comm.setSettings(QStringLiteral("115200,n,8,1"));
    comm.setInputLen(1);
    comm.setRThreshold(1);
    QByteArray seen;
    int notifications = 0;
    connect(&comm, &MSComm::OnComm, this, [&] {
        ++notifications;
        // A failed comparison returns from the lambda only; the test goes on, and is still
        // reported as failed.
        QCOMPARE(comm.CommEvent(), qint16(MSComm::comEvReceive));
        seen += comm.Input();
    });
    comm.setPortOpen(true);
    // The end record is enough to make the device answer. Its bytes 00 00 00 01 FF add up to
    // 0x100, so the checksum holds.
    comm.Output(QByteArray(":00000001FF\r"));

    // XOFF, ACK, XON: each its own notification, each read on its own.
    QTRY_COMPARE(seen, QByteArray("\x13\x06\x11"));
    // A single event for three waiting bytes would leave two unread, and a surplus event would
    // read nothing; comparing the count catches the second case, which the bytes alone would not
    // show.
    QCOMPARE(notifications, 3);
    // On an open port with nothing waiting, Input() returns an empty array; it throws only when
    // the port is closed.
    QCOMPARE(comm.Input(), QByteArray());
    QCOMPARE(QByteArray::fromStdString(device->received()), QByteArray(":00000001FF\r"));
}

void MSCommTest::membersThatNeedTheRightState()
{
    AttachedDevice device(1);
    QVERIFY(device.started());
    MSComm comm;
    comm.setCommPort(1);
    // True only if the call throws a CommError with exactly this number. No exception, or another
    // number, gives false; an exception of another type passes through and ends the test.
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
    // The refused change must leave the number as it was, not merely throw.
    QCOMPARE(comm.CommPort(), qint16(1));
    comm.setPortOpen(false);
    comm.setPortOpen(false); // closing a closed port is no error
    QVERIFY(!comm.PortOpen());
}

// Two things are checked after a hang-up: the control closes the port on its own, and it does so
// without keeping the processor busy while it waits.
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
    // Allows half the elapsed time plus 0.05 s for start-up work. After 1000 ms the limit is 0.55
    // s, while a loop at full speed would have used about 1 s; such a loop crosses the limit once
    // more than 100 ms have passed.
    QVERIFY2(cpu <= 0.5 * wall.elapsed() / 1000.0 + 0.05, qPrintable(QString::number(cpu)));
    // Confirms that the port closed after a real hang-up and not for some other reason.
    QVERIFY(device->hungUp());
}

// Uses the real driver functions, with no recorder installed: both must report refusal through
// their return values, and the port must still carry data afterwards.
void MSCommTest::lowLatencyRefusedByPseudoTerminal()
{
    AttachedDevice device(1);
    QVERIFY(device.started());
    QSerialPort port(QString::fromStdString(device->devicePath()));
    QVERIFY(port.open(QIODevice::ReadWrite));
    QVERIFY(!RequestLowLatency(port).has_value());
    QVERIFY(!RestoreSerialFlags(port, 0));
    // The refusal leaves the port as it was.
    port.write(":00000001FF\r");
    QVERIFY(port.waitForBytesWritten(1000));
    // Data may already be in the buffer, in which case waiting for more would fail; hence the
    // first half of the condition. The short wait lets the port read between attempts.
    QTRY_VERIFY(port.bytesAvailable() > 0 || port.waitForReadyRead(10));
}

void MSCommTest::lowLatencyAskedForAndUndone_data()
{
    QTest::addColumn<bool>("wanted");
    QTest::addColumn<bool>("alreadyOn"); // the driver had it on before: nothing to undo
    QTest::addColumn<QString>("ending");
    QTest::newRow("closed") << true << false << QStringLiteral("close");
    QTest::newRow("control destroyed while open") << true << false << QStringLiteral("destroy");
    QTest::newRow("device lost") << true << false << QStringLiteral("lost");
    QTest::newRow("already on") << true << true << QStringLiteral("close");
    QTest::newRow("not wanted") << false << false << QStringLiteral("close");
}

// The driver is declared before the control and so destroyed after it: whatever the control puts
// back on its way out still reaches a live recorder.
void MSCommTest::lowLatencyAskedForAndUndone()
{
    QFETCH(bool, wanted);
    QFETCH(bool, alreadyOn);
    QFETCH(QString, ending);
    vboot::Options options;
    if (ending == QLatin1String("lost"))
        options.hangUpAfterLine = 1;
    AttachedDevice device(options, 1);
    QVERIFY(device.started());
    RecordingLowLatencyDriver driver(alreadyOn ? std::nullopt : std::optional<int>(0x1234));

    auto comm = std::make_unique<MSComm>();
    QVERIFY(comm->LowLatency()); // asked for unless turned off
    comm->setCommPort(1);
    comm->setLowLatency(wanted);
    comm->setPortOpen(true);
    QCOMPARE(driver.requests.size(), wanted ? 1 : 0);
    // The flags must stay changed for as long as the port is open; a restore recorded at this
    // point would have ended low latency before any data was sent.
    QVERIFY(driver.restores.isEmpty());

    if (ending == QLatin1String("close")) {
        comm->setPortOpen(false);
    } else if (ending == QLatin1String("destroy")) {
        // Leaves comm null, so the checks on closing again and reopening are skipped for this
        // ending.
        comm.reset();
    } else {
        comm->setRThreshold(1);
        comm->Output(QByteArray(":00000001FF\r"));
        QTRY_VERIFY(!comm->PortOpen());
    }
    // Undoing needs both that the mode was asked for and that it was off before. The "already on"
    // row gives true and not true, so false: a mode set by someone else is left on.
    const bool undone = wanted && !alreadyOn;
    QCOMPARE(driver.restores, undone ? QList<int>{0x1234} : QList<int>{});
    // On the descriptor, before it is closed (after a loss the driver refuses).
    QCOMPARE(driver.restoredWhileOpen, undone ? QList<bool>{true} : QList<bool>{});

    // Put back once only, and asked for again at the next open.
    if (comm) {
        // For "close" and "lost" the port is closed already. A second close must not restore
        // again, since the flags may by then belong to another user of the device.
        comm->setPortOpen(false);
        QCOMPARE(driver.restores.size(), undone ? 1 : 0);
        // A lost device cannot be opened again, so only the other endings go on to show that each
        // open makes a request of its own.
        if (ending != QLatin1String("lost")) {
            comm->setPortOpen(true);
            QCOMPARE(driver.requests.size(), wanted ? 2 : 0);
        }
    }
}

// The rows are built from plain values, so failures can be covered that a pseudo-terminal cannot
// produce. Each row stores its own copy of f, which is why f can be altered step by step between
// rows; fields set for one row stay set until f is assigned anew.
void MSCommTest::failureClassified_data()
{
    QTest::addColumn<PortFailureFacts>("facts");
    QTest::addColumn<PortProbe::State>("state");
    QTest::addColumn<QString>("text");

    auto facts = [](QSerialPort::SerialPortError error, int systemError) {
        PortFailureFacts f;
        f.device = QStringLiteral("/dev/ttyUSB0");
        f.failure.error = error;
        // The text and the number agree by default. With a system error of 0 the text is empty,
        // and rows about unknown wording put in their own.
        f.failure.errorText = systemError ? qt_error_string(systemError) : QString();
        f.failure.baud = 9600;
        f.systemError = systemError;
        f.userName = QStringLiteral("alice");
        f.ownerName = QStringLiteral("root");
        f.groupName = QStringLiteral("dialout");
        // In octal, 0020000 marks a character device and 0660 gives owner and group read and write
        // access, which makes joining the group the right advice.
        f.mode = 0020660; // crw-rw----, as udev makes serial ports
        return f;
    };
    const QString noPermission = QStringLiteral(
        "no permission: add alice to group dialout (on Debian: sudo adduser alice dialout), "
        "then log in again");

    PortFailureFacts f = facts(QSerialPort::DeviceNotFoundError, 0);
    f.device.clear();
    QTest::newRow("no device recorded")
        << f << PortProbe::Missing
        << QStringLiteral("not present: no device recorded for it in [Ports]");
    f = facts(QSerialPort::DeviceNotFoundError, ENOENT);
    f.nodeExists = false;
    QTest::newRow("node missing") << f << PortProbe::Missing
                                  << QStringLiteral("not present: no such device");
    QTest::newRow("ENODEV") << facts(QSerialPort::DeviceNotFoundError, ENODEV) << PortProbe::Missing
                            << QStringLiteral("not present: no such device");
    // The Qt error says nothing here; the state has to come from the system's number.
    QTest::newRow("ENXIO, the device behind the node gone")
        << facts(QSerialPort::UnknownError, ENXIO) << PortProbe::Missing
        << QStringLiteral("not present: no such device");

    QTest::newRow("EACCES") << facts(QSerialPort::PermissionError, EACCES)
                            << PortProbe::NoPermission << noPermission;
    QTest::newRow("EPERM") << facts(QSerialPort::PermissionError, EPERM) << PortProbe::NoPermission
                           << noPermission;
    // Being refused access outranks a visible holder: with the other program gone, the open would
    // still fail.
    f = facts(QSerialPort::PermissionError, EACCES);
    f.openers = QStringLiteral("minicom (pid 1234)");
    QTest::newRow("EACCES, though a holder is seen: what the system said")
        << f << PortProbe::NoPermission << noPermission;
    // Neither the number nor the wording helps, so the node's accessibility decides. With no user
    // name known, the advice falls back to $USER, which the shell fills in.
    f = facts(QSerialPort::PermissionError, 0);
    f.failure.errorText = QStringLiteral("Zugriff verweigert");
    f.accessible = false;
    f.userName.clear();
    f.groupName = QStringLiteral("uucp");
    QTest::newRow("words not known, node not accessible, user not known")
        << f << PortProbe::NoPermission
        << QStringLiteral("no permission: add $USER to group uucp (on Debian: sudo adduser $USER "
                          "uucp), then log in again");

    f = facts(QSerialPort::PermissionError, EBUSY);
    f.openers = QStringLiteral("minicom (pid 1234), hexvane-vboot (pid 7)");
    QTest::newRow("EBUSY, programs with it open")
        << f << PortProbe::Busy
        << QStringLiteral("busy: held by minicom (pid 1234), hexvane-vboot (pid 7)");
    // The openers from the row before are still set, yet the expected text drops hexvane-vboot: a
    // holder named by the lock file replaces the list.
    f.lockHolder = QStringLiteral("minicom (pid 1234)");
    QTest::newRow("EBUSY, the lock file's holder first")
        << f << PortProbe::Busy << QStringLiteral("busy: held by minicom (pid 1234)");
    QTest::newRow("EBUSY, holder not visible")
        << facts(QSerialPort::PermissionError, EBUSY) << PortProbe::Busy
        << QStringLiteral("busy: held by another program");
    f = facts(QSerialPort::PermissionError, 0);
    f.failure.errorText = QStringLiteral("Permission error while locking the device");
    f.lockRefused = true;
    f.lockFile = QStringLiteral("/run/lock/LCK..ttyUSB0");
    f.lockHolder = QStringLiteral("minicom (pid 1234), picocom (pid 99)");
    QTest::newRow("lock file held")
        << f << PortProbe::Busy
        << QStringLiteral("busy: held by minicom (pid 1234), picocom (pid 99)");
    f.lockHolder.clear();
    QTest::newRow("lock file held by a process not visible")
        << f << PortProbe::Busy << QStringLiteral("busy: held by another program");
    // Without the path of an existing lock file, a refused lock means that none could be created,
    // so the state changes from Busy to Other.
    f.lockFile.clear();
    QTest::newRow("lock file cannot be made")
        << f << PortProbe::Other
        << QStringLiteral("cannot be opened: its lock file cannot be written");
    f.openers = QStringLiteral("hexvane-vboot (pid 7)");
    QTest::newRow("lock file cannot be made, the device open elsewhere without one")
        << f << PortProbe::Other
        << QStringLiteral("cannot be opened: its lock file cannot be written");
    // The counterpart of the unknown wording above: with the node accessible, a permission error
    // is taken to mean that the device is in use.
    f = facts(QSerialPort::PermissionError, 0);
    f.failure.errorText = QStringLiteral("Ressource belegt");
    QTest::newRow("words not known, node accessible")
        << f << PortProbe::Busy << QStringLiteral("busy: held by another program");

    // The flag alone decides here, with no system error given, and the text must name the rate
    // asked for, 250000, not the 9600 set by default.
    f = facts(QSerialPort::UnsupportedOperationError, 0);
    f.failure.speedRefused = true;
    f.failure.baud = 250000;
    QTest::newRow("opened at another rate")
        << f << PortProbe::SpeedRefused
        << QStringLiteral("speed refused: the driver does not run 250000 bps");
    QTest::newRow("EINVAL setting the line")
        << facts(QSerialPort::UnsupportedOperationError, EINVAL) << PortProbe::SpeedRefused
        << QStringLiteral("speed refused: the driver does not run 9600 bps");
    // Shares its Qt error with the EINVAL row; only the system's number separates "not a serial
    // port" from a refused speed.
    QTest::newRow("ENOTTY") << facts(QSerialPort::UnsupportedOperationError, ENOTTY)
                            << PortProbe::Other
                            << QStringLiteral("cannot be opened: not a serial port");
    QTest::newRow("EIO") << facts(QSerialPort::ResourceError, EIO) << PortProbe::Other
                         << QStringLiteral("cannot be opened: ") + qt_error_string(EIO);
    // With neither words nor a number from the system, the text falls back to the numeric Qt error
    // so that it is not left blank.
    QTest::newRow("nothing said")
        << facts(QSerialPort::UnknownError, 0) << PortProbe::Other
        << QStringLiteral("cannot be opened: error %1").arg(int(QSerialPort::UnknownError));
}

// Checks the state and the text separately, then the full line, where the bracketed device is left
// out if none is recorded: "COM3: ..." against "COM3 (/dev/ttyUSB0): ...".
void MSCommTest::failureClassified()
{
    QFETCH(PortFailureFacts, facts);
    QFETCH(PortProbe::State, state);
    QFETCH(QString, text);
    const PortProbe probe = ClassifyPortFailure(facts);
    QCOMPARE(probe.state, state);
    QCOMPARE(probe.Text(), text);
    QCOMPARE(PortProbeLine(QStringLiteral("COM3"), facts.device, probe),
             facts.device.isEmpty() ? QStringLiteral("COM3: ") + text
                                    : QStringLiteral("COM3 (%1): %2").arg(facts.device, text));
}

void MSCommTest::systemErrorReadFromTheMessage_data()
{
    QTest::addColumn<int>("error"); // QSerialPort::SerialPortError
    QTest::addColumn<int>("systemError");
    QTest::addColumn<PortProbe::State>("state");
    QTest::newRow("EACCES") << int(QSerialPort::PermissionError) << EACCES
                            << PortProbe::NoPermission;
    // EACCES and EBUSY both arrive as PermissionError, so confusing their wording would send the
    // user after the wrong remedy.
    QTest::newRow("EBUSY") << int(QSerialPort::PermissionError) << EBUSY << PortProbe::Busy;
    QTest::newRow("EINVAL") << int(QSerialPort::UnsupportedOperationError) << EINVAL
                            << PortProbe::SpeedRefused;
    QTest::newRow("ENOTTY") << int(QSerialPort::UnsupportedOperationError) << ENOTTY
                            << PortProbe::Other;
    QTest::newRow("ENXIO") << int(QSerialPort::UnknownError) << ENXIO << PortProbe::Missing;
}

// QSerialPort gives the system's words and no number; the number is found
// again from the words, and the rest of the facts from the device itself.
void MSCommTest::systemErrorReadFromTheMessage()
{
    QFETCH(int, error);
    QFETCH(int, systemError);
    QFETCH(PortProbe::State, state);
    AttachedDevice device(1);
    QVERIFY(device.started());
    const QString path = QString::fromStdString(device->devicePath());
    OpenFailure failure;
    failure.error = QSerialPort::SerialPortError(error);
    // Produced by the same Qt function in the same locale as a real failure's text, so the lookup
    // is tested in whatever language the system speaks.
    failure.errorText = qt_error_string(systemError);
    failure.baud = 19200;
    const PortFailureFacts facts = GatherPortFailureFacts(path, failure);
    QCOMPARE(facts.systemError, systemError);
    QVERIFY(facts.nodeExists);
    QVERIFY(!facts.userName.isEmpty());
    QCOMPARE(ClassifyPortFailure(facts).state, state);
    if (state == PortProbe::NoPermission) {
        // A pty's group may not read and write it (crw--w---- or crw-------):
        // no group to join, so the message says who owns it; the facts are
        // the node's own (tst_portdiagnosis has the other cases).
        QVERIFY2((facts.mode & 060) != 060, qPrintable(QString::number(facts.mode, 8)));
        // Mode 0620 has the group's write bit, 0620 & 020 being 020, and is shown as crw--w----;
        // 0600 gives 0 and crw-------.
        QCOMPARE(DiagnosePortFailure(QStringLiteral("COM1"), path, failure),
                 QStringLiteral("COM1 (%1): no permission: owner %2, group %3, mode %4: only %2 "
                                "may read and write it")
                     .arg(path, facts.ownerName, facts.groupName,
                          (facts.mode & 020) ? QStringLiteral("crw--w----")
                                             : QStringLiteral("crw-------")));
    }
}

void MSCommTest::holdersWithoutALockFile()
{
    AttachedDevice device(1);
    QVERIFY(device.started());
    const QString path = QString::fromStdString(device->devicePath());
    OtherProgram program(path);
    // An open refused with no lock file to blame: every process with the
    // device open is named; the device's own end is in this one.
    OpenFailure refused;
    refused.error = QSerialPort::PermissionError;
    // Gathers afresh on each call, which lets the polling below see the child once it has opened
    // the device and turned from sh into sleep.
    const auto openers = [&](const QString &device) {
        return GatherPortFailureFacts(device, refused).openers;
    };
    QTRY_VERIFY2(openers(path).split(QStringLiteral(", ")).contains(program.holder()),
                 qPrintable(openers(path)));
    // Whole entries are compared after splitting, so neither the order of the holders nor further
    // processes on the device affect the result.
    QVERIFY(openers(path).split(QStringLiteral(", ")).contains(ownHolder()));
    QCOMPARE(openers(QStringLiteral("/dev/hexvane-no-device")), QString());
}

void MSCommTest::probePort_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<PortProbe::State>("state");
    QTest::addColumn<QString>("text"); // @ME@ is this process, @OTHER@ the other program
    QTest::newRow("free") << QStringLiteral("free") << PortProbe::Openable
                          << QStringLiteral("can be opened");
    QTest::newRow("free, at a rate outside the table")
        << QStringLiteral("free 250000") << PortProbe::Openable << QStringLiteral("can be opened");
    QTest::newRow("in use here") << QStringLiteral("busy") << PortProbe::Busy
                                 << QStringLiteral("busy: held by @ME@");
    QTest::newRow("locked by another program")
        << QStringLiteral("locked") << PortProbe::Busy << QStringLiteral("busy: held by @OTHER@");
    QTest::newRow("gone") << QStringLiteral("gone") << PortProbe::Missing
                          << QStringLiteral("not present: no such device");
    QTest::newRow("no device") << QStringLiteral("none") << PortProbe::Missing
                               << QStringLiteral(
                                      "not present: no device recorded for it in [Ports]");
    // /dev/null can be opened by anyone but is no terminal. The leading slash makes the test use
    // the situation itself as the device path.
    QTest::newRow("not a serial port") << QStringLiteral("/dev/null") << PortProbe::Other
                                       << QStringLiteral("cannot be opened: not a serial port");
}

void MSCommTest::probePort()
{
    QFETCH(QString, situation);
    QFETCH(PortProbe::State, state);
    QFETCH(QString, text);
    AttachedDevice attached(1);
    QVERIFY(attached.started());
    QString device = QString::fromStdString(attached->devicePath());
    // Constructed for each row but opened only in "busy"; an unopened QSerialPort holds neither
    // the device nor a lock.
    QSerialPort other(device);
    OtherProgram program;
    ForeignLockFile lock(situation == QLatin1String("locked") ? device : QString(), program.pid());
    qint32 baud = 9600;
    if (situation == QLatin1String("busy"))
        QVERIFY(other.open(QIODevice::ReadWrite));
    else if (situation == QLatin1String("locked") && !lock.made())
        QSKIP("cannot write a lock file in /var/lock");
    else if (situation == QLatin1String("gone"))
        device = QStringLiteral("/dev/hexvane-no-device");
    else if (situation == QLatin1String("none"))
        device.clear();
    else if (situation.startsWith(QLatin1Char('/')))
        device = situation;
    else if (situation == QLatin1String("free 250000"))
        baud = 250000;

    const PortProbe probe = ProbePort(device, baud);
    QCOMPARE(probe.state, state);
    text.replace(QLatin1String("@ME@"), ownHolder())
        .replace(QLatin1String("@OTHER@"), program.holder());
    QCOMPARE(probe.Text(), text);
    // The state's numeric value is the index into this list, so adding or reordering states means
    // changing the list in step: Openable is 0 and Other is 5.
    QCOMPARE(PortStateName(probe.state),
             QStringList({"openable", "missing", "no permission", "busy", "speed refused", "error"})
                 .at(int(state)));
    // Looking leaves it as it was: closed, and free for the next.
    if (state == PortProbe::Openable) {
        // This open would fail if the probe had left its descriptor or its lock file behind.
        QSerialPort again(device);
        QVERIFY(again.open(QIODevice::ReadWrite));
    }
}

// Runs with a QCoreApplication, so no display is needed; the event loop it provides is what
// delivers the serial port's notifications during the waits.
QTEST_GUILESS_MAIN(MSCommTest)
#include "tst_mscomm.moc"
