#pragma once

#include <QFile>
#include <QString>

// Opens path to read, only when it is a regular file: a pipe, a device or a
// folder is refused at once with why, and the open itself never waits (a
// FIFO with no writer would hold a plain open for good). The name goes to
// the system as its own bytes (engine/nativepath.h). On success file is open
// to read, blocking as usual, with any further flags of extra (Unbuffered for
// a caller that reads in chunks of its own).
bool OpenRegularFile(const QString &path, QFile *file, QString *why,
                     QIODevice::OpenMode extra = {});

// The whole of a regular file, when it holds at most maxBytes; else false
// with why (also when it grows past maxBytes as it is read).
bool ReadRegularFile(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *why);
