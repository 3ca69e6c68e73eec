#pragma once

#include "engine/linesplit.h"

#include <QByteArray>
#include <QFile>
#include <QString>

// Reads a hex file one line at a time through a fixed-size buffer, so memory
// stays flat whatever the file's size.
class HexLineReader
{
public:
    struct Line
    {
        QByteArray text; // without its terminator
        qint64 consumed; // bytes taken from the file: the text and its terminator
    };

    // On failure, why says what went wrong in words for the user.
    bool open(const QString &path, QString *why);
    void close();
    bool isOpen() const { return m_file.isOpen(); }
    // Back to the first line of the same open file, as if just opened: the
    // check reads the very file that is then sent. False when the file can
    // no longer be read from its start (failed() from then on).
    bool rewind();

    // The file's length in bytes when it was opened.
    qint64 length() const { return m_length; }

    // True when no whole line is left: the end of the file, or reading failed
    // (see failed()).
    bool atEnd();
    Line readLine();
    // The text of the line readLine() would return next, without taking it;
    // empty at the end.
    QByteArray peekLine();

    // True when the file could not be read to its end, or changed while it
    // was read: cut short, grown, rewritten, replaced or removed. What was
    // read after the change is dropped, so no line is ever a mix of the two.
    bool failed() const { return m_failed; }
    // Looks at the file once more, as the last read of a small file may have
    // been long ago: false (and failed() from then on) when it has changed
    // since it was opened.
    bool stillUnchanged();
    QString errorString() const { return m_file.errorString(); }

private:
    // What tells the file at the path from any other, or from itself changed.
    struct Stamp
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = -1;
        qint64 modifiedNs = 0;
        bool operator==(const Stamp &o) const
        {
            return device == o.device && inode == o.inode && size == o.size &&
                   modifiedNs == o.modifiedNs;
        }
    };
    static bool stampOf(const QByteArray &path, Stamp *stamp);

    bool fill();
    bool findLine();

    QFile m_file;
    QByteArray m_path; // absolute and as the system names it
    Stamp m_stamp;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qsizetype m_scanned = 0; // bytes after m_pos known to hold no line end
    LineEnd m_end{};
    bool m_haveLine = false;
    qint64 m_length = 0;
    qint64 m_read = 0;
    bool m_eof = false;
    bool m_failed = false;
};
