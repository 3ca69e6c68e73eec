#include "cli/porttargets.h"

#include "cli/interrupt.h"
#include "cli/output.h"

#include "serial/devicewatch.h"
#include "serial/portfacts.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"
#include "serial/ports.h"
#include "serial/portselector.h"
#include "settings/appsettings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QJsonObject>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include "serial/win/win32devicenotify.h"
#endif

namespace {

// Whether the device is there and this user may read and write it: a node
// that udev has made but not yet given its group is not, and a change of
// its mode is an event of its own.
bool usable(const QString &device)
{
    if (device.isEmpty())
        return false;
#ifdef Q_OS_UNIX
    return ::access(QFile::encodeName(device).constData(), R_OK | W_OK) == 0;
#else
    // A COM name is no file: the system's DOS device names tell.
    return Win32PortPresent(device);
#endif
}

bool there(const QString &device)
{
#ifdef Q_OS_WIN
    return Win32PortPresent(device);
#else
    return QFileInfo::exists(device);
#endif
}

// As lookAt() returns it, device is filled only when why is empty. allThere() relies on this and
// tests device alone.
struct Look
{
    QString device;
    QString why;          // while not usable
    bool present = false; // there, but not to be read and written yet
};

// One port as the system has it now, numbered as the window's start-up
// would number what has appeared meanwhile.
Look lookAt(const QString &port, const PortTable &table)
{
    QString usage;
    const PortTarget target =
        ResolvePortTarget(port, table, &usage).value_or(PortTarget{port, 0, port, {}});
    Look look{target.device, target.unmatched};
    look.present = look.why.isEmpty() && !look.device.isEmpty() && there(look.device);
    if (look.why.isEmpty() && !usable(look.device))
        look.why = look.device.isEmpty()
                       ? QStringLiteral("no device is recorded for it")
                       : (there(look.device)
                              ? QStringLiteral("%1 cannot be read and written yet").arg(look.device)
                              : QStringLiteral("%1 is not there").arg(look.device));
    if (!look.why.isEmpty())
        look.device.clear();
    return look;
}

// Four significant digits without trailing zeros: 30000 ms gives "30 s" and 2500 ms gives "2.5 s".
QString secondsText(std::chrono::milliseconds ms)
{
    return QString::number(double(ms.count()) / 1000.0, 'g', 4) + QStringLiteral(" s");
}

} // namespace

namespace cli {

int WaitForPorts(const QStringList &ports, std::optional<std::chrono::milliseconds> limit,
                 bool json, bool quiet, Interrupt *shared)
{
    DeviceWatch watch;
    for (const QString &port : ports) {
        if (!IsPortSelector(port) && !port.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
            watch.watchFolderOf(port);
    }
    QList<Look> looks;
    // A device that is there but cannot be read and written yet may become
    // usable with no event of its own (a holder lets go): only then is it
    // looked at again now and then.
    QTimer settle;
    settle.setInterval(std::chrono::milliseconds(200));
    // [Ports] may change during the wait (hexvane-vboot --com N, the window
    // numbering a device, a hand edit), and an entry may lead outside /dev:
    // the settings file is watched, and the folder of each entry's target.
    QFileSystemWatcher settingsWatch;
#ifndef Q_OS_WIN
    const QString settingsFile = AppSettings::Location();
    const auto watchSettings = [&] {
        // A file replaced by another (saved through a temporary) is watched
        // again under its name; its folder tells when it comes.
        const QString folder = QFileInfo(settingsFile).absolutePath();
        if (QFileInfo(folder).isDir() && !settingsWatch.directories().contains(folder))
            settingsWatch.addPath(folder);
        if (QFileInfo::exists(settingsFile) && !settingsWatch.files().contains(settingsFile))
            settingsWatch.addPath(settingsFile);
    };
    watchSettings();
#endif
    const auto allThere = [&] {
        const PortTable table = CurrentPortTable();
#ifndef Q_OS_WIN
        for (const QString &port : ports) {
            const QString entry = table.device(ComNumberOf(port));
            if (!entry.isEmpty() && !IsPortSelector(entry))
                watch.watchFolderOf(entry);
        }
#endif
        looks.clear();
        bool all = true;
        bool waitingOnAccess = false;
        for (const QString &port : ports) {
            looks << lookAt(port, table);
            all = all && !looks.last().device.isEmpty();
            waitingOnAccess = waitingOnAccess || looks.last().present;
        }
        if (waitingOnAccess && !all)
            settle.start();
        else
            settle.stop();
        return all;
    };
    if (allThere())
        return -1;

    if (json) {
        for (const QString &port : ports)
            out::Event({{QStringLiteral("event"), QStringLiteral("waiting")},
                        {QStringLiteral("port"), port},
                        {QStringLiteral("seconds"),
                         limit ? QJsonValue(double(limit->count()) / 1000.0) : QJsonValue()}});
    } else if (!quiet && out::StderrIsTerminal()) {
        out::Stderr(
            QStringLiteral("hexvane: waiting for %1%2 (Ctrl+C stops)")
                .arg(ports.join(QStringLiteral(", ")),
                     limit ? QStringLiteral(", at most ") + secondsText(*limit) : QString()));
    }

    enum class Ending { None, Appeared, TimedOut, Interrupted } ending = Ending::None;
    QEventLoop loop;
    const auto finish = [&](Ending e) {
        if (ending == Ending::None) {
            ending = e;
            loop.quit();
        }
    };
    QObject::connect(&watch, &DeviceWatch::changed, &loop, [&] {
        if (allThere())
            finish(Ending::Appeared);
    });
    QObject::connect(&settle, &QTimer::timeout, &loop, [&] {
        if (allThere())
            finish(Ending::Appeared);
    });
#ifndef Q_OS_WIN
    const auto settingsChanged = [&] {
        watchSettings();
        if (allThere())
            finish(Ending::Appeared);
    };
    QObject::connect(&settingsWatch, &QFileSystemWatcher::fileChanged, &loop, settingsChanged);
    QObject::connect(&settingsWatch, &QFileSystemWatcher::directoryChanged, &loop, settingsChanged);
#endif
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { finish(Ending::TimedOut); });
    if (limit)
        deadline.start(*limit);
    std::optional<Interrupt> own;
    if (shared)
        shared->setHandler([&] { finish(Ending::Interrupted); });
    else
        own.emplace([&] { finish(Ending::Interrupted); });
    if (!Interrupt::Requested())
        loop.exec();
    else
        ending = Ending::Interrupted;
    if (shared)
        shared->setHandler({});
    if (ending == Ending::Appeared)
        return -1;

    const bool timedOut = ending == Ending::TimedOut;
    const int code = timedOut ? int(out::kNoDevice) : int(out::kInterrupted);
    for (qsizetype i = 0; i < ports.size(); ++i) {
        const bool missing = !looks.value(i).why.isEmpty();
        QString why;
        QString outcome;
        if (!timedOut) {
            outcome = QStringLiteral("interrupted");
            why = QStringLiteral("interrupted while waiting for the device; nothing was sent");
        } else if (missing) {
            outcome = QStringLiteral("no-device");
            why = QStringLiteral("no device appeared in %1 (%2)")
                      .arg(secondsText(*limit), looks.value(i).why);
        } else {
            outcome = QStringLiteral("not-started");
            why = QStringLiteral("not flashed: another port of the run had no device");
        }
        if (missing || !timedOut)
            out::Error(ports[i], why);
        if (json)
            out::Event({{QStringLiteral("event"), QStringLiteral("end")},
                        {QStringLiteral("port"), ports[i]},
                        {QStringLiteral("outcome"), outcome},
                        {QStringLiteral("line"), 0},
                        {QStringLiteral("bytes_sent"), 0},
                        {QStringLiteral("duplicate_acks"), 0},
                        {QStringLiteral("seconds"), 0.0},
                        {QStringLiteral("exit_code"), code},
                        {QStringLiteral("error"), why}});
    }
    return code;
}

} // namespace cli
