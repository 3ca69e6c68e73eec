#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

// flash --watch: tells when a file has changed and then stood still, whether
// it was written in place or replaced by a rename (as linkers and IDEs do),
// from the system's file notifications on the file and on its folder;
// nothing polls. What counts as a change is the content: a notification that
// leaves the bytes as they were flashed is no change.
class FileWatch : public QObject
{
    Q_OBJECT
public:
    // How long the file must stand still before it counts as changed.
    static constexpr std::chrono::milliseconds kSettle{300};

    explicit FileWatch(const QString &path, QObject *parent = nullptr);

    // The content now is the one flashed: changes are counted from it.
    void markFlashed();

signals:
    // Once per change, after it has settled.
    void changed();

private:
    void onNotified();
    void onSettled();
    void watchFile();
    QByteArray contentHash() const; // empty when the file cannot be read

    QString m_path;
    QFileSystemWatcher m_watcher;
    QTimer m_settle;
    QByteArray m_flashed;
};
