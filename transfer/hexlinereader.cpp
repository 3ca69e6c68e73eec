/*
 * Serves a file's bytes as lines from a buffer refilled in 64 KiB chunks. open() resets all state
 * first; readLine() then scans from m_pos and calls fill() for as long as no line end is found.
 * atEnd() may itself read a chunk to learn whether anything is left.
 */
#include "transfer/hexlinereader.h"

#include "transfer/linesplit.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {
constexpr qsizetype kChunkSize = 64 * 1024;
}

bool HexLineReader::open(const QString &path, QString *why)
{
    close();
    const QFileInfo info(path);
    if (info.isDir()) {
        *why = QCoreApplication::translate("HexLineReader", "It is a folder, not a file.");
        return false;
    }
    if (info.exists() && !info.isFile()) {
        // A device or a pipe would never end.
        *why = QCoreApplication::translate("HexLineReader", "It is not a regular file.");
        return false;
    }
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *why = m_file.errorString();
        return false;
    }
    m_length = m_file.size();
    return true;
}

void HexLineReader::close()
{
    m_file.close();
    m_buffer.clear();
    m_pos = 0;
    m_length = 0;
    m_eof = false;
    m_failed = false;
}

bool HexLineReader::fill()
{
    if (m_eof)
        return false;
    // Bytes already served are dropped first, so the buffer holds just the unread tail plus the
    // new chunk.
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    const qsizetype old = m_buffer.size();
    m_buffer.resize(old + kChunkSize);
    const qint64 got = m_file.read(m_buffer.data() + old, kChunkSize);
    if (got <= 0) {
        m_buffer.resize(old);
        m_eof = true;
        // An error sets m_eof just as the end of the file does; this flag alone tells them apart.
        m_failed = got < 0;
        return false;
    }
    m_buffer.resize(old + got);
    return true;
}

bool HexLineReader::atEnd()
{
    if (!m_file.isOpen())
        return true;
    if (m_pos < m_buffer.size())
        return false;
    return !fill();
}

HexLineReader::Line HexLineReader::readLine()
{
    LineEnd end{};
    while (!FindLineEnd(m_buffer.constData() + m_pos, m_buffer.size() - m_pos, m_eof, &end)) {
        // When fill() gets nothing but bytes remain, they are scanned again with m_eof now set,
        // for a last line without a terminator.
        if (!fill() && m_pos >= m_buffer.size())
            return {{}, 0};
    }
    Line line{m_buffer.mid(m_pos, end.textLength), end.textLength + end.terminatorLength};
    m_pos += line.consumed;
    return line;
}
