/*
 * Opens a path for reading once it has proved to be a regular file, and reads files of bounded
 * size whole. On Unix the check is made on the descriptor already open, so what was checked is
 * also what gets read; elsewhere the path is checked first and the opened device once more.
 * ReadRegularFile builds on OpenRegularFile, and both report a failure as false with a text in
 * why.
 */
#include "engine/regularfile.h"

#include "engine/nativepath.h"

#include <QCoreApplication>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString notRegular(bool folder)
{
    return folder ? QCoreApplication::translate("RegularFile", "it is a folder, not a file")
                  : QCoreApplication::translate("RegularFile", "it is not a regular file");
}

} // namespace

bool OpenRegularFile(const QString &path, QFile *file, QString *why, QIODevice::OpenMode extra)
{
#ifdef Q_OS_UNIX
    const int fd =
        ::open(EncodeNativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = qt_error_string(errno);
        return false;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Read from st before anything else; st starts zeroed, so a failed fstat counts as "not a
        // regular file" and not as a folder.
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        *why = notRegular(folder);
        return false;
    }
    // A regular file reads the same either way; plain reads from here on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // On success the QFile owns fd and closes it; on failure it is closed here.
    if (!file->open(fd, QIODevice::ReadOnly | extra, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *why = file->errorString();
        return false;
    }
    return true;
#else
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        *why = notRegular(info.isDir());
        return false;
    }
    file->setFileName(path);
    if (!file->open(QIODevice::ReadOnly | extra)) {
        *why = file->errorString();
        return false;
    }
    // A device without a size or a position can pass the check by path, so it is refused once it
    // is open.
    if (file->isSequential()) {
        file->close();
        *why = notRegular(false);
        return false;
    }
    return true;
#endif
}

bool ReadRegularFile(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *why)
{
    QFile file;
    if (!OpenRegularFile(path, &file, why))
        return false;
    const auto tooLarge = [&] {
        *why =
            QCoreApplication::translate("RegularFile", "it is larger than %1 bytes").arg(maxBytes);
        return false;
    };
    if (file.size() > maxBytes)
        return tooLarge();
    // One byte past the bound tells a file that grew meanwhile.
    *bytes = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        *why = file.errorString();
        return false;
    }
    // With maxBytes 10, a file of 10 bytes gives 10 and passes; one that grew to 12 gives 11 and
    // is refused, with nothing left in bytes.
    if (bytes->size() > maxBytes) {
        bytes->clear();
        return tooLarge();
    }
    return true;
}
