/*
 * Works out why a serial device could not be opened and says so as a PortProbe.
 * GatherPortFailureFacts does the look-ups in the system (node, lock files, /proc, user and group
 * databases) and fills a PortFailureFacts; ClassifyPortFailure then decides from those facts
 * alone, without touching the system. DiagnosePortFailure runs the two for a failure already met,
 * while ProbePort first tries an open of its own. Much rests on the wording of QSerialPort's
 * messages, so the failure must be recorded before the port's error is cleared.
 */
#include "serial/portdiagnosis.h"

#include "serial/linux/qtseriallink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

PortProbe make(PortProbe::State state, const QString &detail = {})
{
    PortProbe p;
    p.state = state;
    p.detail = detail;
    return p;
}

// The mode as ls shows it: "crw-rw----".
QString modeText(uint mode)
{
    QString text;
    // The high bits hold the file type, the low nine the permissions.
    switch (mode & 0170000) {
    case 0020000:
        text = QStringLiteral("c");
        break;
    case 0060000:
        text = QStringLiteral("b");
        break;
    case 0040000:
        text = QStringLiteral("d");
        break;
    case 0120000:
        text = QStringLiteral("l");
        break;
    case 0010000:
        text = QStringLiteral("p");
        break;
    case 0140000:
        text = QStringLiteral("s");
        break;
    default:
        text = QStringLiteral("-");
    }
    const char letters[] = "rwxrwxrwx";
    // 0400 is the owner's read bit and moves right one place per letter: 0660 sets the first,
    // second, fourth and fifth, giving "rw-rw----".
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400u >> bit)) ? QLatin1Char(letters[bit]) : QLatin1Char('-');
    return text;
}

// Goes from the most useful advice to the least: log in again, join the group, or else the plain
// owner, group and mode.
PortProbe noPermission(const PortFailureFacts &f)
{
    // An unknown name becomes $USER, which a shell fills in when the suggested command is pasted.
    const QString user = f.userName.isEmpty() ? QStringLiteral("$USER") : f.userName;
    // A mode of 0 means stat() gave nothing, since a real node has at least its type bits set.
    if (f.mode == 0 || f.groupName.isEmpty())
        return make(PortProbe::NoPermission,
                    QStringLiteral("%1 may not read and write it").arg(user));
    const QString &group = f.groupName;
    // Both bits are needed: 0640 leaves 040 here, so a group that may only read does not count.
    const bool groupMay = (f.mode & 060) == 060;
    const bool everyoneMay = (f.mode & 06) == 06;
    // Joining the group is the fix only where the group may read and write
    // it and others may not, and there is no sense in joining the
    // superuser's group.
    if (groupMay && !everyoneMay && !f.systemGroup && !f.sessionInGroup) {
        // The group database already lists the user, but the running process got its groups at
        // log-in, before that.
        if (f.userInGroup)
            return make(PortProbe::NoPermission,
                        QStringLiteral("%1 is in group %2, which may read and write it, but "
                                       "this session is not yet: log in again")
                            .arg(user, group));
        return make(PortProbe::NoPermission,
                    QStringLiteral("add %1 to group %2 (on Debian: sudo adduser %1 %2), "
                                   "then log in again")
                        .arg(user, group));
    }
    QStringList may;
    if ((f.mode & 0600) == 0600 && !f.ownerName.isEmpty())
        may << f.ownerName;
    if (groupMay)
        may << QStringLiteral("group ") + group;
    QString who;
    if (everyoneMay)
        who = QStringLiteral("everyone may read and write it, yet the system refused");
    else if (may.isEmpty())
        who = QStringLiteral("no one but the superuser may read and write it");
    else
        who = QStringLiteral("only %1 may read and write it").arg(may.join(QLatin1String(" and ")));
    // For a node of root and group root with mode 0660 this ends in "crw-rw----: only root and
    // group root may read and write it".
    return make(PortProbe::NoPermission,
                QStringLiteral("owner %1, group %2, mode %3: %4")
                    .arg(f.ownerName.isEmpty() ? QStringLiteral("unknown") : f.ownerName, group,
                         modeText(f.mode), who));
}

QString rateText(qint32 baud)
{
    return baud > 0 ? QString::number(baud) : QString();
}

#ifdef Q_OS_UNIX

// The errno behind one of QSerialPort's messages: it words them as the
// system does and keeps no number.
int systemErrorOf(const QString &errorText)
{
    if (errorText.isEmpty())
        return 0;
    // Compares texts made by the same function in the same process, so the language does not
    // matter. A message that matches none, such as those about lock files, gives 0, which no test
    // in ClassifyPortFailure takes for an error.
    for (const int e : {EACCES, EPERM, EBUSY, ENOENT, ENODEV, ENXIO, EINVAL, ENOTTY, EIO, EAGAIN,
                        EBADF, ENOSPC, EROFS, EDQUOT}) {
        if (errorText == qt_error_string(e))
            return e;
    }
    return 0;
}

QByteArray readSmallFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(4096);
}

bool processAlive(qint64 pid)
{
    // Signal 0 is not delivered, it only checks that the process exists; EPERM means it does but
    // belongs to another user. Zero and negative numbers would address process groups, hence the
    // first test.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

QString processName(qint64 pid)
{
    return QString::fromLocal8Bit(readSmallFile(QStringLiteral("/proc/%1/comm").arg(pid)))
        .trimmed();
}

// The name the system gives now comes first; the fallback serves when /proc has none.
QString holderText(qint64 pid, const QString &fallbackName)
{
    QString name = processName(pid);
    if (name.isEmpty())
        name = fallbackName.isEmpty() ? QStringLiteral("a program") : fallbackName;
    return QStringLiteral("%1 (pid %2)").arg(name).arg(pid);
}

// Where QSerialPort and the older programs put their lock files, and the
// names they give them: the device without /dev/, '/' made '_'.
QStringList lockFileCandidates(const QString &device)
{
    QStringList names;
    // A lock may go by the link's name or by the node's: /dev/serial/by-id/x leading to
    // /dev/ttyUSB0 gives LCK..serial_by-id_x and LCK..ttyUSB0.
    for (const QString &path : {device, QFileInfo(device).canonicalFilePath()}) {
        if (path.isEmpty())
            continue;
        QString name = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        name.prepend(QLatin1String("LCK.."));
        if (!names.contains(name))
            names << name;
    }
    QStringList dirs;
    for (const QString &dir :
         {QStringLiteral("/var/lock"), QStringLiteral("/run/lock"), QStringLiteral("/etc/locks"),
          QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
          QStringLiteral("/tmp"), QStringLiteral("/var/tmp"), QStringLiteral("/var/lock/lockdev"),
          QDir::tempPath()}) {
        // Resolving the folders drops missing ones and keeps one that is a link to another
        // (/var/lock is often /run/lock) from being searched twice.
        const QString real = QFileInfo(dir).canonicalFilePath();
        if (!real.isEmpty() && !dirs.contains(real))
            dirs << real;
    }
    QStringList files;
    for (const QString &dir : std::as_const(dirs))
        for (const QString &name : std::as_const(names))
            files << dir + QLatin1Char('/') + name;
    return files;
}

// Asks only whether a file is there, not whether its holder lives. ClassifyPortFailure uses this
// to tell a lock held by someone unknown from one that could not be made.
QString existingLockFile(const QString &device)
{
    for (const QString &file : lockFileCandidates(device))
        if (QFileInfo::exists(file))
            return file;
    return {};
}

// A lock file holds the PID as text on its first line (QLockFile adds the
// program's name on the second). A PID no longer running, or now running
// another program, is a stale lock, which QSerialPort clears itself.
QStringList lockHolders(const QString &device)
{
    QStringList holders;
    QSet<qint64> seen;
    for (const QString &file : lockFileCandidates(device)) {
        const QList<QByteArray> lines = readSmallFile(file).split('\n');
        bool ok = false;
        const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
        // An empty, missing or non-numeric file fails the conversion; one PID found in several
        // lock files is listed once.
        if (!ok || seen.contains(pid) || !processAlive(pid))
            continue;
        // Without a second line the name stays empty, and the living PID alone makes it a holder.
        const QString program = QString::fromLocal8Bit(lines.value(1).trimmed());
        const QString running = processName(pid);
        // The system keeps 15 bytes of a program's name.
        if (!program.isEmpty() && !running.isEmpty() && running != program.left(15))
            continue;
        seen.insert(pid);
        holders << holderText(pid, program);
    }
    return holders;
}

// Looks through the open descriptors of the processes in /proc for one that leads to the device.
// Those whose fd folder cannot be read are passed over, so an empty list does not prove that
// nobody has it open.
QStringList openedBy(const QString &device)
{
    QStringList holders;
#ifdef Q_OS_LINUX
    // The links in /proc show the resolved path, so a by-id name would never match.
    const QByteArray target = QFile::encodeName(QFileInfo(device).canonicalFilePath());
    if (target.isEmpty())
        return holders;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return holders;
    while (const dirent *p = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(p->d_name, &end, 10);
        // Keeps only entries that are a number to the last character; "self" gives 0 and is
        // skipped.
        if (pid <= 0 || *end != '\0')
            continue;
        const QByteArray fdDir = QByteArray("/proc/") + p->d_name + "/fd";
        DIR *fds = ::opendir(fdDir.constData()); // another user's: not readable
        if (!fds)
            continue;
        bool holds = false;
        while (const dirent *f = ::readdir(fds)) {
            if (f->d_name[0] == '.')
                continue;
            char link[4096];
            const QByteArray path = fdDir + '/' + f->d_name;
            const ssize_t n = ::readlink(path.constData(), link, sizeof link);
            // readlink() adds no terminating zero, so length and bytes are compared. Its -1 on
            // failure never equals the size of a non-empty target.
            if (n == target.size() && std::memcmp(link, target.constData(), size_t(n)) == 0) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (holds)
            holders << holderText(pid, QString());
    }
    ::closedir(proc);
#else
    Q_UNUSED(device);
#endif
    return holders;
}

QString currentUserName()
{
    // The entry lies in storage that the next look-up may overwrite, so the name is copied out at
    // once.
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

QString userNameOf(uid_t uid)
{
    if (const passwd *pw = ::getpwuid(uid); pw && pw->pw_name && *pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    // An ID without a name is shown as its number.
    return QString::number(uid);
}

QString groupNameOf(gid_t gid)
{
    if (const group *g = ::getgrgid(gid); g && g->gr_name && *g->gr_name)
        return QString::fromLocal8Bit(g->gr_name);
    return QString::number(gid);
}

// Whether this process already has the group; a group joined since the
// session started is not among them.
bool sessionHasGroup(gid_t gid)
{
    // The effective group need not be in what getgroups() returns, so it is checked by itself.
    if (::getegid() == gid)
        return true;
    // A size of 0 only asks how many groups there are.
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the group database puts the user in the group, as the next log-in
// will.
bool userListedInGroup(const QString &user, gid_t gid)
{
    const QByteArray name = user.toLocal8Bit();
    // The user's primary group stands in the passwd entry and is usually not repeated in the
    // group's member list.
    if (const passwd *pw = ::getpwnam(name.constData()); pw && pw->pw_gid == gid)
        return true;
    const group *g = ::getgrgid(gid);
    if (!g || !g->gr_mem)
        return false;
    for (char **member = g->gr_mem; *member; ++member) {
        if (name == *member)
            return true;
    }
    return false;
}

#endif // Q_OS_UNIX

} // namespace

// Call it while the port still holds its error: QtSerialLink::open() clears that right afterwards.
OpenFailure OpenFailureOf(const QSerialPort &port, qint32 baud)
{
    OpenFailure f;
    f.error = port.error();
    f.errorText = port.errorString();
    f.baud = baud;
    return f;
}

// The first test that fits decides, so the order matters: a missing device comes before anything
// else, and a known system error before QSerialPort's PermissionError, which covers both a denied
// and a busy device.
PortProbe ClassifyPortFailure(const PortFailureFacts &f)
{
    const QSerialPort::SerialPortError error = f.failure.error;
    const int e = f.systemError;
    if (f.device.isEmpty())
        return make(PortProbe::Missing, QStringLiteral("no device recorded for it in [Ports]"));
    // The error codes catch a node that is still in /dev with no device behind it.
    if (!f.nodeExists || error == QSerialPort::DeviceNotFoundError || e == ENOENT || e == ENODEV ||
        e == ENXIO)
        return make(PortProbe::Missing, QStringLiteral("no such device"));
    if (f.failure.speedRefused)
        return make(PortProbe::SpeedRefused, rateText(f.failure.baud));
    if (e == EACCES || e == EPERM)
        return noPermission(f);
    const QString holder = f.lockHolder.isEmpty() ? f.openers : f.lockHolder;
    // A refused flock() in QtSerialLink::open() arrives here too, as it is reported with the text
    // of EBUSY. The holder may be empty when none was found.
    if (e == EBUSY)
        return make(PortProbe::Busy, holder);
    if (f.lockRefused) {
        // Only the lock file counts here: whoever has the device open
        // without one did not stop QSerialPort. With no lock file at all,
        // it could not be made.
        if (f.lockHolder.isEmpty() && f.lockFile.isEmpty())
            return make(PortProbe::Other, QStringLiteral("its lock file cannot be written"));
        return make(PortProbe::Busy, f.lockHolder);
    }
    // No system error is known here. If this user may read and write the node, something else must
    // be holding it.
    if (error == QSerialPort::PermissionError)
        return f.accessible ? make(PortProbe::Busy, holder) : noPermission(f);
    if (error == QSerialPort::UnsupportedOperationError && e == EINVAL)
        return make(PortProbe::SpeedRefused, rateText(f.failure.baud));
    if (e == ENOTTY)
        return make(PortProbe::Other, QStringLiteral("not a serial port"));
    if (!f.failure.errorText.isEmpty())
        return make(PortProbe::Other, f.failure.errorText);
    return make(PortProbe::Other, QStringLiteral("error %1").arg(int(error)));
}

PortFailureFacts GatherPortFailureFacts(const QString &device, const OpenFailure &failure)
{
    PortFailureFacts f;
    f.device = device;
    f.failure = failure;
    if (device.isEmpty())
        return f;
    // Compared through QSerialPort's own translations, so it also holds in a translated program.
    // The strings must stay letter for letter those of Qt.
    f.lockRefused =
        failure.error == QSerialPort::PermissionError &&
        (failure.errorText == QSerialPort::tr("Permission error while locking the device") ||
         failure.errorText == QSerialPort::tr("Permission error while creating lock file"));
#ifdef Q_OS_UNIX
    f.systemError = systemErrorOf(failure.errorText);
    f.nodeExists = QFileInfo::exists(device);
    // What follows needs the node, and the answer is already Missing.
    if (!f.nodeExists)
        return f;
    f.accessible = ::access(QFile::encodeName(device).constData(), R_OK | W_OK) == 0;
    if (failure.error == QSerialPort::PermissionError) {
        f.lockHolder = lockHolders(device).join(QLatin1String(", "));
        f.lockFile = existingLockFile(device);
        // The walk through /proc is spared when a lock file explains the failure, as
        // ClassifyPortFailure would not use its result then.
        if (f.lockHolder.isEmpty() && !f.lockRefused)
            f.openers = openedBy(device).join(QLatin1String(", "));
    }
    f.userName = currentUserName();
    struct stat st
    {
    };
    // stat() follows links, so mode and owner are those of the node and not of a by-id link. If it
    // fails, mode stays 0 and noPermission() gives its short answer.
    if (::stat(QFile::encodeName(device).constData(), &st) == 0) {
        f.mode = st.st_mode;
        f.ownerName = userNameOf(st.st_uid);
        f.groupName = groupNameOf(st.st_gid);
        f.systemGroup = st.st_gid == 0;
        f.sessionInGroup = sessionHasGroup(st.st_gid);
        f.userInGroup = userListedInGroup(f.userName, st.st_gid);
    }
#endif
    return f;
}

QString DiagnosePortFailure(const QString &portText, const QString &device,
                            const OpenFailure &failure)
{
    return PortProbeLine(portText, device,
                         ClassifyPortFailure(GatherPortFailureFacts(device, failure)));
}

// Opens the device for real and lets go of it on return. modemLines is written only after a
// successful open; on a failure the caller's value stays as it was.
PortProbe ProbePort(const QString &device, qint32 baud, std::optional<bool> *modemLines)
{
    // The same open as a run's, rate confirmed, with no driver setting touched.
    QtSerialLink link;
    const std::optional<OpenFailure> failure = link.open(device, EightNOne(baud), false);
    if (!failure) {
        if (modemLines)
            *modemLines = link.canSetModemLines();
        return {};
    }
    link.close();
    return ClassifyPortFailure(GatherPortFailureFacts(device, *failure));
}
