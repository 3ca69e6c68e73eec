#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <utility>

class QSocketNotifier;
class Win32DeviceNotify;

// Tells when serial devices may have come, gone or changed their access: the
// moment a node or a link appears in /dev, in the by-id and by-path folders
// (see SerialByIdFolder()) or in the folder of a device named by its path.
// On Linux through inotify, so nothing runs between events; a folder that does
// not exist yet (/dev/serial before the first adapter) is waited for through
// its nearest existing parent. On Windows through the system's device
// notifications (WM_DEVICECHANGE). Where neither can be had, a timer looks
// every kFallbackPoll instead. changed() says only "look again": what changed is
// for the receiver's own look at the system.
class DeviceWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kFallbackPoll{100};

    explicit DeviceWatch(QObject *parent = nullptr);
    ~DeviceWatch() override;

    // Also watches the folder that path is in (a device or a link named by
    // its path), and the folder its link leads to.
    void watchFolderOf(const QString &path);
    bool polling() const { return m_polling; }
    // The paths removed (or moved away) since the last call: a device pulled
    // out and plugged in again between two looks is gone in between, though
    // both looks find it there.
    QSet<QString> takeGone() { return std::exchange(m_gone, {}); }

signals:
    void changed();

private:
    void arm();
    void onEvents();

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
#ifdef Q_OS_WIN
    std::unique_ptr<Win32DeviceNotify> m_system;
#endif
    QTimer m_poll;
    bool m_polling = false;
    QSet<QString> m_wanted;        // folders to watch, existing or not
    QHash<int, QString> m_watched; // watch descriptor -> folder watched
    QSet<QString> m_gone;
};
