// What the port's message says when the user may not open the device: the
// group to join only when that group may read and write it, else who owns it.
// And whether the driver behind a node paces the line, and how a drain waits for it.

#include "serial/linux/qtseriallink.h"
#include "serial/pacing.h"
#include "serial/portdiagnosis.h"
#include "serial/portfacts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Checks the port-diagnosis and pacing code at two levels: on values written out by hand, where
// each expected answer is spelled in a table, and on things the system really has, such as
// temporary files, pseudo-terminals, a small sysfs tree built on disk and this machine's own
// UARTs. The two permission tests share refused() as their failure, and the one with real files
// takes a group from foreignGroup(). Tests that need root or particular hardware skip themselves
// when it is missing. The metatype declarations let the facts and the pacing values travel through
// Qt Test's data columns.
Q_DECLARE_METATYPE(PortFailureFacts)
Q_DECLARE_METATYPE(SerialLink::Pacing)

namespace {

// An open refused with EACCES, as QSerialPort reports it.
OpenFailure refused()
{
    OpenFailure failure;
    failure.error = QSerialPort::PermissionError;
    // Qt makes the text from the error number, so it agrees with Qt's own wording for EACCES
    // wherever the test runs.
    failure.errorText = qt_error_string(EACCES);
    failure.baud = 9600;
    return failure;
}

// A group this process is not in and whose members do not include its user,
// other than the superuser's: one the test may give a file to, as root.
std::optional<gid_t> foreignGroup()
{
    // A user id without a passwd entry gives null here. The name then stays empty and matches no
    // group member, and the primary-group comparison below is left out.
    const passwd *pw = ::getpwuid(::getuid());
    const QByteArray user = pw ? QByteArray(pw->pw_name) : QByteArray();
    for (const char *name : {"dialout", "uucp", "lp", "games", "nogroup"}) {
        const group *g = ::getgrnam(name);
        // The primary group is compared separately because a group's member list usually does not
        // name users who have it as their primary group. Group 0 is passed over because the
        // diagnosis words the superuser's group differently.
        if (!g || g->gr_gid == 0 || g->gr_gid == ::getegid() || (pw && pw->pw_gid == g->gr_gid))
            continue;
        bool member = false;
        for (char **m = g->gr_mem; m && *m; ++m)
            member = member || user == *m;
        // The process's supplementary groups can differ from the group database, for instance
        // after an adduser without a new login, so both are looked at. The first call only asks
        // for the number; a failure of -1 becomes an empty vector.
        const int count = ::getgroups(0, nullptr);
        std::vector<gid_t> groups(size_t(std::max(count, 0)));
        if (count > 0 && ::getgroups(count, groups.data()) == count)
            member = member || std::find(groups.begin(), groups.end(), g->gr_gid) != groups.end();
        if (!member)
            return g->gr_gid;
    }
    // With no suitable group on the machine the caller skips its row instead of failing.
    return std::nullopt;
}

} // namespace

// Qt Test runs each slot ending in _data before the slot of the same name, then runs that slot
// once for every row. The slots without such a partner run once.
class PortDiagnosisTest : public QObject
{
    Q_OBJECT

private slots:
    void noPermission_data();
    void noPermission();
    void factsOfTheNode_data();
    void factsOfTheNode();
    void pacingOfDriver_data();
    void pacingOfDriver();
    void pacingOfDevice();
    void pacingThroughSysfs_data();
    void pacingThroughSysfs();
    void pacingOfThisMachinesUarts();
    void drainAllowsTheWireTime();
    void factsOfADeviceByAnyName();
};

void PortDiagnosisTest::noPermission_data()
{
    QTest::addColumn<PortFailureFacts>("facts");
    QTest::addColumn<QString>("text");

    // As udev makes a USB adapter: root's, group dialout, crw-rw----.
    PortFailureFacts base;
    base.device = QStringLiteral("/dev/ttyUSB0");
    base.failure = refused();
    base.systemError = EACCES;
    base.accessible = false;
    base.userName = QStringLiteral("alice");
    base.ownerName = QStringLiteral("root");
    base.groupName = QStringLiteral("dialout");
    // The leading 0020000 is the file type, a character device, and shows as the "c" in the
    // expected mode strings; 0660 gives owner and group read and write.
    base.mode = 0020660;

    QTest::newRow("group dialout may, alice not in it")
        << base
        << "no permission: add alice to group dialout (on Debian: sudo adduser alice dialout), "
           "then log in again";
    // Every variant starts again from a fresh copy of base, so a change made for one row cannot
    // leak into the next.
    PortFailureFacts f = base;
    f.groupName = QStringLiteral("uucp");
    QTest::newRow("the device's own group, not dialout")
        << f
        << "no permission: add alice to group uucp (on Debian: sudo adduser alice uucp), then "
           "log in again";
    f = base;
    f.failure.error = QSerialPort::PermissionError;
    // Neither the words nor the system error number, 0 here, can identify the refusal. Only Qt's
    // error code and the node being inaccessible are left to go by.
    f.failure.errorText = QStringLiteral("Zugriff verweigert");
    f.systemError = 0;
    QTest::newRow("words not known, node not accessible")
        << f
        << "no permission: add alice to group dialout (on Debian: sudo adduser alice dialout), "
           "then log in again";
    f = base;
    // Only the database membership changes; sessionInGroup stays as in base. The advice therefore
    // drops adduser and asks only for a new login.
    f.userInGroup = true;
    QTest::newRow("added to the group, not logged in again since")
        << f
        << "no permission: alice is in group dialout, which may read and write it, but this "
           "session is not yet: log in again";
    f = base;
    // The group digit 4 is read without write. Joining the group would not be enough, so the text
    // describes the node instead of advising it.
    f.mode = 0020640;
    QTest::newRow("the group may only read")
        << f
        << "no permission: owner root, group dialout, mode crw-r-----: only root may read "
           "and write it";
    f = base;
    // The group digit 2 is write without read, the other half of the same rule: both bits are
    // needed before joining is suggested.
    f.mode = 0020620;
    f.groupName = QStringLiteral("tty");
    f.ownerName = QStringLiteral("bob");
    QTest::newRow("another user's terminal")
        << f
        << "no permission: owner bob, group tty, mode crw--w----: only bob may read and write it";
    f = base;
    f.groupName = QStringLiteral("root");
    // The mode alone would allow the advice to join, since 0660 lets the group read and write. The
    // flag holds it back, so nobody is told to add a user to group root.
    f.systemGroup = true;
    QTest::newRow("the superuser's group")
        << f
        << "no permission: owner root, group root, mode crw-rw----: only root and group root "
           "may read and write it";
    f = base;
    f.mode = 0020600;
    QTest::newRow("only the owner")
        << f
        << "no permission: owner root, group dialout, mode crw-------: only root may read "
           "and write it";
    f = base;
    // Only the file type is left. The superuser is still named because permission bits do not bind
    // it.
    f.mode = 0020000;
    QTest::newRow("no one") << f
                            << "no permission: owner root, group dialout, mode c---------: no one "
                               "but the superuser may read and write it";
    f = base;
    f.mode = 0020666;
    QTest::newRow("everyone, yet refused (an ACL, a security module)")
        << f
        << "no permission: owner root, group dialout, mode crw-rw-rw-: everyone may read and "
           "write it, yet the system refused";
    f = base;
    // The session already has the group's rights, so neither joining nor logging in again could
    // help, and the text falls back to describing the node.
    f.sessionInGroup = true;
    f.userInGroup = true;
    QTest::newRow("in the group already, yet refused")
        << f
        << "no permission: owner root, group dialout, mode crw-rw----: only root and group "
           "dialout may read and write it";
    f = base;
    f.ownerName = QStringLiteral("1234");
    f.groupName = QStringLiteral("5678");
    // 0100000 is the type of a regular file, hence the leading "-" instead of "c".
    f.mode = 0100600;
    QTest::newRow("ids without names, a plain file")
        << f
        << "no permission: owner 1234, group 5678, mode -rw-------: only 1234 may read and write "
           "it";
    f = base;
    // Without a name the shell's own variable takes its place, so the command can still be pasted
    // as it stands.
    f.userName.clear();
    QTest::newRow("user not known")
        << f
        << "no permission: add $USER to group dialout (on Debian: sudo adduser $USER dialout), "
           "then log in again";
    f = base;
    // A mode of 0 lacks even the file type, unlike 0020000 in the "no one" row, and here it comes
    // with empty names. The text then leaves out owner, group and mode altogether.
    f.mode = 0;
    f.ownerName.clear();
    f.groupName.clear();
    QTest::newRow("node's owner not known")
        << f << "no permission: alice may not read and write it";
}

void PortDiagnosisTest::noPermission()
{
    QFETCH(PortFailureFacts, facts);
    QFETCH(QString, text);
    const PortProbe probe = ClassifyPortFailure(facts);
    QCOMPARE(probe.state, PortProbe::NoPermission);
    QCOMPARE(probe.Text(), text);
    // The expected prefix is a fixed literal, so every row has to keep the device path set in
    // base.
    QCOMPARE(PortProbeLine(QStringLiteral("COM3"), facts.device, probe),
             QStringLiteral("COM3 (/dev/ttyUSB0): ") + text);
}

void PortDiagnosisTest::factsOfTheNode_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("foreign"); // given to a group the user is not in (root only)
    QTest::addColumn<QString>("text"); // @USER@, @OWNER@, @GROUP@
    QTest::newRow("only the owner")
        << 0600 << false
        << "no permission: owner @OWNER@, group @GROUP@, mode -rw-------: only @OWNER@ may read "
           "and write it";
    QTest::newRow("a group the user is not in, which may")
        << 0660 << true
        << "no permission: add @USER@ to group @GROUP@ (on Debian: sudo adduser @USER@ @GROUP@), "
           "then log in again";
    QTest::newRow("a group the user is not in, which may only read")
        << 0640 << true
        << "no permission: owner @OWNER@, group @GROUP@, mode -rw-r-----: only @OWNER@ may read "
           "and write it";
}

// The facts come from the node itself: its owner, group and mode, and the
// user's groups.
void PortDiagnosisTest::factsOfTheNode()
{
    QFETCH(int, mode);
    QFETCH(bool, foreign);
    QFETCH(QString, text);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("node"));
    QFile node(path);
    QVERIFY(node.open(QIODevice::WriteOnly));
    node.close();
    const QByteArray name = QFile::encodeName(path);
    // The order of the condition matters: *gid is read only once a group was found. An owner of -1
    // tells chown to leave the owner alone and change just the group.
    if (foreign) {
        const std::optional<gid_t> gid = foreignGroup();
        if (!gid || ::chown(name.constData(), uid_t(-1), *gid) != 0)
            QSKIP("giving a file to another group needs root");
    }
    // The mode is set explicitly because the one a new file gets depends on the umask.
    QCOMPARE(::chmod(name.constData(), mode_t(mode)), 0);
    struct stat st
    {
    };
    // Read after chown and chmod, so st holds the final state that the gathered facts are compared
    // with.
    QCOMPARE(::stat(name.constData(), &st), 0);

    // The process may well be able to open its own file; the refusal is handed in, and only the
    // facts about the node and the user are gathered.
    const PortFailureFacts facts = GatherPortFailureFacts(path, refused());
    QCOMPARE(facts.mode, uint(st.st_mode));
    QCOMPARE(facts.ownerName, QString::fromLocal8Bit(::getpwuid(st.st_uid)->pw_name));
    QCOMPARE(facts.groupName, QString::fromLocal8Bit(::getgrgid(st.st_gid)->gr_name));
    QCOMPARE(facts.userName, QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name));
    QCOMPARE(facts.systemGroup, st.st_gid == 0);
    if (foreign) {
        QVERIFY(!facts.sessionInGroup);
        QVERIFY(!facts.userInGroup);
    } else {
        QVERIFY(facts.sessionInGroup); // a new file gets the process's group
    }
    // The placeholders are filled from facts already compared with the system's own answers above,
    // so the wording is checked for whichever user runs the test.
    text.replace(QLatin1String("@USER@"), facts.userName)
        .replace(QLatin1String("@OWNER@"), facts.ownerName)
        .replace(QLatin1String("@GROUP@"), facts.groupName);
    const PortProbe probe = ClassifyPortFailure(facts);
    QCOMPARE(probe.state, PortProbe::NoPermission);
    QCOMPARE(probe.Text(), text);
}

void PortDiagnosisTest::pacingOfDriver_data()
{
    using P = SerialLink::Pacing;
    QTest::addColumn<bool>("windows"); // a Windows driver service, else a Linux tty driver
    QTest::addColumn<QString>("driver");
    QTest::addColumn<P>("pacing");
    QTest::newRow("FTDI") << false << "ftdi_sio" << P::Paced;
    QTest::newRow("CP210x") << false << "cp210x" << P::Paced;
    QTest::newRow("CH340") << false << "ch341-uart" << P::Paced;
    QTest::newRow("on-board UART") << false << "serial8250" << P::Paced;
    QTest::newRow("CDC-ACM") << false << "cdc_acm" << P::Unpaced;
    // The kernel's names are exact; Windows does not mind the case.
    QTest::newRow("not the kernel's spelling") << false << "FTDI_SIO" << P::Unknown;
    QTest::newRow("a driver not known") << false << "gs_usb" << P::Unknown;
    // An empty name gives the same answer as an unlisted one: Unknown, not Unpaced.
    QTest::newRow("none") << false << "" << P::Unknown;
    QTest::newRow("Windows: FTDI's port driver") << true << "FTSER2K" << P::Paced;
    QTest::newRow("Windows: as the registry may spell it") << true << "ftser2k" << P::Paced;
    QTest::newRow("Windows: CP210x") << true << "silabser" << P::Paced;
    QTest::newRow("Windows: CH340, 64-bit") << true << "CH341SER_A64" << P::Paced;
    QTest::newRow("Windows: PL2303, 64-bit") << true << "Ser2pl64" << P::Paced;
    QTest::newRow("Windows: on-board UART") << true << "Serial" << P::Paced;
    QTest::newRow("Windows: CDC-ACM") << true << "USBSER" << P::Unpaced;
    // The bus device above FTDI's ports is not a port's driver.
    QTest::newRow("Windows: FTDI's bus driver") << true << "FTDIBUS" << P::Unknown;
    QTest::newRow("Windows: a virtual port pair") << true << "com0com" << P::Unknown;
    QTest::newRow("Windows: a prefix is not the name") << true << "Serial2" << P::Unknown;
    QTest::newRow("Windows: not told") << true << "" << P::Unknown;
}

void PortDiagnosisTest::pacingOfDriver()
{
    QFETCH(bool, windows);
    QFETCH(QString, driver);
    QFETCH(SerialLink::Pacing, pacing);
    QCOMPARE(windows ? PacingOfWindowsService(driver) : PacingOfDriver(driver), pacing);
}

// The master stays open until both names have been checked, because the slave's node goes away
// with it.
void PortDiagnosisTest::pacingOfDevice()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const QString slave = QString::fromLocal8Bit(::ptsname(master));
    QTemporaryDir dir;
    // The name looks like a USB adapter's, yet the target is a pty. Unpaced can therefore come
    // only from following the link.
    const QString link = dir.filePath("usb-Board_1-if00-port0");
    QVERIFY(QFile::link(slave, link));
    QCOMPARE(PacingOfDevice(slave), SerialLink::Pacing::Unpaced);
    QCOMPARE(PacingOfDevice(link), SerialLink::Pacing::Unpaced); // named by a by-id link
    ::close(master);
    QCOMPARE(PacingOfDevice(dir.filePath("ttyUSB99")), SerialLink::Pacing::Unknown);
}

// The expected driver is the first one above the serial core's own port and ctrl levels. With
// "serial-base:port", "serial-base:ctrl", "pnp:serial" that is "serial"; for the USB adapter,
// which has no such levels, it is the nearest entry.
void PortDiagnosisTest::pacingThroughSysfs_data()
{
    using P = SerialLink::Pacing;
    // The devices from the tty's own upwards, each "bus:driver" (no driver:
    // "bus:").
    QTest::addColumn<QStringList>("chain");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<P>("pacing");
    QTest::newRow("on-board UART, serial core between (pnp)")
        << QStringList{"serial-base:port", "serial-base:ctrl", "pnp:serial"} << "serial"
        << P::Paced;
    QTest::newRow("on-board UART, serial core between (platform)")
        << QStringList{"serial-base:port", "serial-base:ctrl", "platform:serial8250"}
        << "serial8250" << P::Paced;
    QTest::newRow("on-board UART, older kernel")
        << QStringList{"platform:serial8250"} << "serial8250" << P::Paced;
    QTest::newRow("USB adapter") << QStringList{"usb-serial:ftdi_sio", "usb:ftdi_sio", "usb:usb"}
                                 << "ftdi_sio" << P::Paced;
    QTest::newRow("CDC-ACM") << QStringList{"usb:cdc_acm", "usb:usb"} << "cdc_acm" << P::Unpaced;
    // "platform:" stands for a device with no driver link, so the search finds nothing and must
    // not fall back to "port" or "ctrl".
    QTest::newRow("serial core with nothing bound above")
        << QStringList{"serial-base:port", "serial-base:ctrl", "platform:"} << "" << P::Unknown;
    QTest::newRow("serial core alone")
        << QStringList{"serial-base:port", "serial-base:ctrl"} << "" << P::Unknown;
}

void PortDiagnosisTest::pacingThroughSysfs()
{
    QFETCH(QStringList, chain);
    QFETCH(QString, driver);
    QFETCH(SerialLink::Pacing, pacing);
    // A sysfs as the kernel lays it out: class/tty/ttyX links to the tty in
    // the device tree, whose "device" is its parent; buses hold the drivers.
    QTemporaryDir sysfs;
    QVERIFY(sysfs.isValid());
    QDir root(sysfs.path());
    QString dir = root.filePath("devices");
    QStringList levels;
    // The chain lists the tty's parent first, but directories nest from the outermost device
    // inwards, so it is walked backwards. Three entries give devices/dev2/dev1/dev0, and
    // prepending keeps levels[i] in step with chain[i].
    for (int i = int(chain.size()) - 1; i >= 0; --i) {
        dir += QStringLiteral("/dev%1").arg(i);
        levels.prepend(dir);
    }
    const QString tty = dir + "/tty/ttyX";
    QVERIFY(root.mkpath(tty));
    for (int i = 0; i < chain.size(); ++i) {
        const QString bus = chain[i].section(':', 0, 0);
        const QString name = chain[i].section(':', 1);
        const QString busDir = root.filePath("bus/" + bus);
        // mkpath also succeeds on a directory that exists, which matters when two levels share a
        // bus, as the serial-base ones do.
        QVERIFY(root.mkpath(busDir + "/drivers"));
        QVERIFY(QFile::link(busDir, levels[i] + "/subsystem"));
        if (!name.isEmpty()) {
            QVERIFY(root.mkpath(busDir + "/drivers/" + name));
            QVERIFY(QFile::link(busDir + "/drivers/" + name, levels[i] + "/driver"));
        }
    }
    // A relative target is resolved from the directory holding the link: from dev0/tty/ttyX, two
    // steps up lead to dev0, the first device of the chain.
    QVERIFY(QFile::link("../..", tty + "/device"));
    QVERIFY(root.mkpath("class/tty"));
    QVERIFY(QFile::link(tty, root.filePath("class/tty/ttyX")));

    QCOMPARE(TtyDriverOf("ttyX", sysfs.path()), driver);
    // No file ttyX exists directly in the temporary directory, so the answer has to come from
    // looking up the last part of the path under class/tty of the given root.
    QCOMPARE(PacingOfDevice(sysfs.filePath("ttyX"), sysfs.path()), pacing);
    QCOMPARE(PacingOfDevice(sysfs.filePath("ttyY"), sysfs.path()), SerialLink::Pacing::Unknown);
}

void PortDiagnosisTest::pacingOfThisMachinesUarts()
{
    // Where this kernel puts the serial core between a UART and its driver,
    // the driver found is the one above it.
    int seen = 0;
    const QStringList ttys = QDir("/sys/class/tty").entryList({"ttyS*"}, QDir::AllEntries);
    for (const QString &name : ttys) {
        const QString driverLink = "/sys/class/tty/" + name + "/device/driver";
        // The driver link of such a UART leads to a place like /sys/bus/serial-base/drivers/port.
        // Entries without a driver link, or bound straight to a hardware driver, are passed over.
        if (!QFileInfo(QFileInfo(driverLink).symLinkTarget()).path().contains("/serial-base/"))
            continue;
        ++seen;
        const QString driver = TtyDriverOf(name, "/sys");
        // "port" and "ctrl" are the serial core's own drivers; getting either back would mean the
        // search stopped too low.
        QVERIFY2(!driver.isEmpty() && driver != "port" && driver != "ctrl", qPrintable(name));
    }
    // Without a single UART examined the loop has proved nothing, so the test reports a skip and
    // not a pass.
    if (seen == 0)
        QSKIP("no UART behind the serial core on this machine");
}

void PortDiagnosisTest::drainAllowsTheWireTime()
{
    // A pty counts nothing as queued, as a USB adapter does not count its
    // own buffer: the drain still allows the bytes their time at the line's
    // speed before it reports them out.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const QString slave = QString::fromLocal8Bit(::ptsname(master));
    QtSerialLink link;
    // open() hands back the failure, if there was one, so the negation means the port is open. The
    // low speed makes the wire time long enough to measure.
    QVERIFY(!link.open(slave, EightNOne(2400), false));
    // Both spies are set up before anything is written, so no signal can come too early to be
    // counted.
    QSignalSpy drained(&link, &SerialLink::drained);
    QSignalSpy received(&link, &SerialLink::received);
    // A line the device answers at once, as a pty or CDC-ACM device can:
    // it has had that line, whatever its wire time.
    const QByteArray line(":10000000000102030405060708090A0B0C0D0E0F78\r");
    QVERIFY(link.write(line));
    QVERIFY(link.wireTimeLeft().count() > 0); // 190 ms on the wire
    char got[64] = {};
    QCOMPARE(::read(master, got, sizeof got), ssize_t(line.size()));
    QCOMPARE(::write(master, "\x06", 1), ssize_t(1));
    // The wait runs the event loop, which the link needs to notice the reply.
    QVERIFY(received.wait(5000));
    QCOMPARE(link.wireTimeLeft().count(), 0);
    const QByteArray endRecord(":00000001FF\r");
    // The record has 12 characters, each 10 bits with its start and stop bit: 120 bits at 2400
    // baud take 50 ms.
    const auto wire = link.characterTime() * endRecord.size(); // 50 ms
    QElapsedTimer clock;
    // Started before the write, so the measured time cannot come out shorter than the wait being
    // checked.
    clock.start();
    QVERIFY(link.write(endRecord));
    // An upper bound, since time already runs; it would also be exceeded if the answered line's
    // much longer wire time were still counted.
    QVERIFY(link.wireTimeLeft() <= wire);
    QCOMPARE(link.pendingOutput(), 0);
    link.drain(std::chrono::milliseconds(5000));
    // drained may be emitted from within drain() itself, and wait() sees only signals that come
    // after it is called, so the count is looked at first.
    QVERIFY(drained.count() == 1 || drained.wait(5000));
    QCOMPARE(drained.first().first().toBool(), true);
    // Two bare numbers are compared, so the check keeps its meaning only while characterTime()
    // counts in nanoseconds.
    QVERIFY2(clock.nsecsElapsed() >= wire.count(), qPrintable(QString::number(clock.elapsed())));
    link.close();
    QCOMPARE(::read(master, got, sizeof got), ssize_t(endRecord.size()));
    ::close(master);
}

void PortDiagnosisTest::factsOfADeviceByAnyName()
{
    // What the system lists of a device, found by its node or by a link to
    // it: a receipt names the board however its port was named.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const QString node = QString::fromLocal8Bit(::ptsname(master));
    QTemporaryDir dir;
    const QString link = dir.filePath("usb-FTDI_FT232R_A9XXXXXX-if00-port0");
    QVERIFY(QFile::link(node, link));
    // A pty has no manufacturer or USB ids of its own, so the values checked below can only come
    // from this hand-made list.
    SerialSnapshot snapshot;
    // An unrelated port comes first, so a lookup that merely took the first entry would fail.
    snapshot.ports.append({"other", dir.filePath("ttyUSB9"), "Other", "", "B7", 0x10c4, 0xea60});
    snapshot.ports.append(
        {QFileInfo(node).fileName(), node, "FT232R USB UART", "FTDI", "A9XXXXXX", 0x0403, 0x6001});
    snapshot.byIdOfNode.insert(node, link);
    for (const QString &name : {node, link}) {
        const PortFacts facts = DescribeDevice(name, &snapshot);
        QVERIFY2(facts.present, qPrintable(name));
        QCOMPARE(facts.number, 0);
        QCOMPARE(facts.device, node);
        QCOMPARE(facts.stableName, link);
        QCOMPARE(facts.serialNumber, QStringLiteral("A9XXXXXX"));
        QCOMPARE(facts.manufacturer, QStringLiteral("FTDI"));
        QCOMPARE(facts.vendorId, std::optional<quint16>(0x0403));
        QCOMPARE(facts.productId, std::optional<quint16>(0x6001));
    }
    // This path is neither in the list nor on disk. The result is marked absent and its fields
    // stay empty, with nothing borrowed from the similar ttyUSB9.
    const PortFacts none = DescribeDevice(dir.filePath("ttyUSB7"), &snapshot);
    QVERIFY(!none.present);
    QVERIFY(none.serialNumber.isEmpty() && !none.vendorId);
    ::close(master);
}

// The guiless main creates a QCoreApplication, which provides the event loop the signal spies wait
// on without needing a display.
QTEST_GUILESS_MAIN(PortDiagnosisTest)
#include "tst_portdiagnosis.moc"
