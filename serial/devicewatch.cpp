/*
 * Emits changed() when something may have appeared in or vanished from the wanted folders, leaving
 * receivers to look for themselves. On Linux, arm() matches the inotify watches to the wanted
 * folders and onEvents() drains what they report, arming again when a folder came or went. If
 * inotify cannot be set up or no folder can be watched, a timer emits the same signal instead.
 */
#include "serial/devicewatch.h"

#include "serial/portselector.h"

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <sys/inotify.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include "serial/win/win32devicenotify.h"
#endif

namespace {

#ifdef Q_OS_LINUX
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The folder itself when it exists, else its nearest existing parent, whose
// events tell when it comes.
QString nearestExisting(QString folder)
{
    // With /a/b/c wanted and only /a present, this climbs through /a/b to /a. A root is its own
    // parent, which ends the climb.
    while (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            break;
        folder = parent;
    }
    return folder;
}
#endif

} // namespace

DeviceWatch::DeviceWatch(QObject *parent) : QObject(parent)
{
    m_wanted = {QStringLiteral("/dev"), SerialByIdFolder(), SerialByPathFolder()};
    m_poll.setInterval(kFallbackPoll);
    connect(&m_poll, &QTimer::timeout, this, &DeviceWatch::changed);
#ifdef Q_OS_LINUX
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#elif defined(Q_OS_WIN)
    // Queued: the message arrives inside the system's dispatch, and the
    // receivers look at the system again.
    m_system = std::make_unique<Win32DeviceNotify>(
        [this] { QMetaObject::invokeMethod(this, &DeviceWatch::changed, Qt::QueuedConnection); });
    if (m_system->active())
        return;
#endif
    if (m_fd < 0) {
        m_polling = true;
        m_poll.start();
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &DeviceWatch::onEvents);
    arm();
}

DeviceWatch::~DeviceWatch()
{
    // The notifier goes first, as it must not outlive the descriptor it listens on.
    m_notifier.reset();
#ifdef Q_OS_LINUX
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

void DeviceWatch::watchFolderOf(const QString &path)
{
    const QFileInfo info(path);
    m_wanted.insert(QDir::cleanPath(info.absolutePath()));
    // For a link, the folder of its target is watched too, since the device can vanish there while
    // the link stays. The path is empty when nothing exists under it yet.
    const QString target = info.canonicalFilePath();
    if (!target.isEmpty())
        m_wanted.insert(QFileInfo(target).absolutePath());
    if (!m_polling)
        arm();
}

void DeviceWatch::arm()
{
#ifdef Q_OS_LINUX
    QSet<QString> folders;
    for (const QString &folder : std::as_const(m_wanted))
        folders.insert(nearestExisting(folder));
    // Watches whose folder went or is no longer the nearest one.
    for (auto it = m_watched.begin(); it != m_watched.end();) {
        // Removing a watch raises IN_IGNORED later; by then the entry is gone, and the extra arm()
        // it causes finds nothing to change.
        if (!folders.contains(it.value())) {
            ::inotify_rm_watch(m_fd, it.key());
            it = m_watched.erase(it);
        } else {
            ++it;
        }
    }
    const QList<QString> watching = m_watched.values();
    for (const QString &folder : std::as_const(folders)) {
        if (folder.isEmpty() || watching.contains(folder))
            continue;
        const int wd = ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), kEvents);
        if (wd >= 0)
            m_watched.insert(wd, folder);
    }
    // Where nothing could be watched, looking is all there is.
    if (m_watched.isEmpty() && !m_poll.isActive()) {
        m_polling = true;
        m_poll.start();
    }
#endif
}

void DeviceWatch::onEvents()
{
#ifdef Q_OS_LINUX
    alignas(inotify_event) char buffer[8192];
    bool rearm = false;
    for (;;) {
        // The descriptor does not block, so reading on until nothing is left ends the loop instead
        // of hanging.
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // A folder came or went: the nearest existing one may be another now.
            if (event->mask & (IN_ISDIR | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                rearm = true;
            // The event carries only a name, so its folder is looked up by watch, before
            // IN_IGNORED below can drop that entry.
            if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) && event->len > 0)
                m_gone.insert(m_watched.value(event->wd) + QLatin1Char('/') +
                              QFile::decodeName(event->name));
            // The kernel has ended this watch; forgetting it lets arm() watch the folder afresh if
            // it returns.
            if (event->mask & IN_IGNORED)
                m_watched.remove(event->wd);
            // Events vary in length: a 16-byte header with a 32-byte padded name puts the next one
            // 48 bytes on.
            at += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
        }
    }
    if (rearm)
        arm();
#endif
    // One signal covers the whole burst, sent once the watches are up to date.
    emit changed();
}
