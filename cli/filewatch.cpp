#include "cli/filewatch.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileWatch::FileWatch(const QString &path, QObject *parent)
    : QObject(parent), m_path(QFileInfo(path).absoluteFilePath())
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettle);
    connect(&m_settle, &QTimer::timeout, this, &FileWatch::onSettled);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &FileWatch::onNotified);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &FileWatch::onNotified);
    // The folder tells of a rename over the file, which the file's own watch
    // (on the replaced inode) does not.
    m_watcher.addPath(QFileInfo(m_path).absolutePath());
    watchFile();
}

void FileWatch::watchFile()
{
    if (!m_watcher.files().contains(m_path) && QFileInfo::exists(m_path))
        m_watcher.addPath(m_path);
}

void FileWatch::markFlashed()
{
    m_flashed = contentHash();
    m_settle.stop();
}

void FileWatch::onNotified()
{
    // A replaced file is a new one to watch.
    watchFile();
    m_settle.start();
}

void FileWatch::onSettled()
{
    watchFile();
    const QByteArray now = contentHash();
    if (now.isEmpty() || now == m_flashed)
        return; // gone for now (a rename in two steps), or the same bytes
    m_flashed = now;
    emit changed();
}

QByteArray FileWatch::contentHash() const
{
    QFile f(m_path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f))
        return {};
    return hash.result();
}
