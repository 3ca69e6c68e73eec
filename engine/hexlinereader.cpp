#include "engine/hexlinereader.h"

#include <QDateTime>
#include <QFileInfo>

#include "engine/nativepath.h"
#include "engine/regularfile.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {
// The fuzz target builds this with a tiny buffer, so refills fall everywhere.
#ifdef HEXVANE_READER_CHUNK
constexpr qsizetype kChunkSize = HEXVANE_READER_CHUNK;
#else
constexpr qsizetype kChunkSize = 64 * 1024;
#endif
} // namespace

bool HexLineReader::stampOf(const QByteArray &path, Stamp *stamp)
{
#ifdef Q_OS_UNIX
    struct stat st = {};
    if (::stat(path.constData(), &st) != 0)
        return false;
    stamp->device = quint64(st.st_dev);
    stamp->inode = quint64(st.st_ino);
    stamp->size = qint64(st.st_size);
    stamp->modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#else
    QFileInfo info(DecodeNativePath(path));
    info.setCaching(false);
    if (!info.exists())
        return false;
    stamp->size = info.size();
    stamp->modifiedNs = info.lastModified().toMSecsSinceEpoch() * 1000000;
#endif
    return true;
}

bool HexLineReader::open(const QString &path, QString *why)
{
    close();
    const QString absolute = AbsoluteNativePath(path);
    const QString named = absolute.isEmpty() ? path : absolute;
    // A device or a pipe would never end; the reader keeps its own buffer.
    if (!OpenRegularFile(named, &m_file, why, QIODevice::Unbuffered))
        return false;
    m_path = EncodeNativePath(named);
    m_length = m_file.size();
    // Taken after opening: a change between the two shows as a difference.
    if (!stampOf(m_path, &m_stamp))
        m_stamp = {};
    return true;
}

bool HexLineReader::rewind()
{
    if (!m_file.isOpen())
        return false;
    m_buffer.clear();
    m_pos = 0;
    m_scanned = 0;
    m_haveLine = false;
    m_read = 0;
    m_eof = false;
    if (m_failed || !m_file.seek(0)) {
        m_failed = true;
        return false;
    }
    return true;
}

void HexLineReader::close()
{
    m_file.close();
    m_path.clear();
    m_stamp = {};
    m_buffer.clear();
    m_pos = 0;
    m_scanned = 0;
    m_haveLine = false;
    m_length = 0;
    m_read = 0;
    m_eof = false;
    m_failed = false;
}

bool HexLineReader::fill()
{
    if (m_eof)
        return false;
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
        // Short of the length it had when opened: cut short, or unreadable.
        m_failed = got < 0 || m_read != m_length;
        return false;
    }
    m_read += got;
    // Checked after the read, so a change during it is caught too (Linux
    // moves a file's time before its bytes).
    Stamp now;
    if (m_read > m_length || !stampOf(m_path, &now) || !(now == m_stamp)) {
        m_buffer.resize(old);
        m_eof = true;
        m_failed = true;
        return false;
    }
    m_buffer.resize(old + got);
    return true;
}

bool HexLineReader::stillUnchanged()
{
    if (m_failed || !m_file.isOpen())
        return false;
    Stamp now;
    if (!stampOf(m_path, &now) || !(now == m_stamp))
        m_failed = true;
    return !m_failed;
}

bool HexLineReader::findLine()
{
    if (m_haveLine)
        return true;
    if (!m_file.isOpen() || m_failed)
        return false;
    for (;;) {
        // Resumes past what earlier passes found free of line ends, so a
        // long line costs one scan, not one per chunk.
        const qsizetype from = m_pos + m_scanned;
        const qsizetype rest = m_buffer.size() - from;
        bool found = FindLineEnd(m_buffer.constData() + from, rest, m_eof, &m_end);
        if (!found && m_eof && rest == 0 && m_scanned > 0) {
            m_end = {0, 0}; // a last line without a line end, scanned already
            found = true;
        }
        if (found) {
            m_end.textLength += m_scanned;
            m_scanned = 0;
            m_haveLine = true;
            return true;
        }
        // A CR at the very end may be half of CR LF: look at it again.
        m_scanned = m_buffer.size() - m_pos;
        if (m_scanned > 0 && m_buffer.at(m_buffer.size() - 1) == '\r')
            --m_scanned;
        if (!fill()) {
            if (m_failed) {
                // The rest is the start of a line from a file that changed
                // or could not be read; it must not go out as if whole.
                m_buffer.clear();
                m_pos = 0;
                m_scanned = 0;
                return false;
            }
            if (m_pos >= m_buffer.size())
                return false;
            // At the end of the file: the rest is the last line; one more pass.
        }
    }
}

bool HexLineReader::atEnd()
{
    return !findLine();
}

HexLineReader::Line HexLineReader::readLine()
{
    if (!findLine())
        return {{}, 0};
    Line line{m_buffer.mid(m_pos, m_end.textLength), m_end.textLength + m_end.terminatorLength};
    m_pos += line.consumed;
    m_haveLine = false;
    return line;
}

QByteArray HexLineReader::peekLine()
{
    if (!findLine())
        return {};
    return m_buffer.mid(m_pos, m_end.textLength);
}
