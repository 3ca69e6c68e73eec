#pragma once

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

    // The file's length in bytes when it was opened.
    qint64 length() const { return m_length; }

    // True when no byte is left to read, or reading failed (see failed()).
    bool atEnd();
    Line readLine();

    bool failed() const { return m_failed; }
    QString errorString() const { return m_file.errorString(); }

private:
    bool fill();

    QFile m_file;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qint64 m_length = 0;
    bool m_eof = false;
    bool m_failed = false;
};
