#include "cli/output.h"

#include <QJsonDocument>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <io.h>
#include <windows.h>
#endif

namespace out {

namespace {
// A stream whose reader has gone (| head -2, a closed terminal) is written
// no more: the run goes on to its end, its exit code and its receipt.
bool g_closed[2] = {false, false};

// Text goes out as UTF-8; on Windows a console is given it as UTF-16, so a
// file name outside the console's code page shows as it is.
void write(std::FILE *stream, const QByteArray &bytes)
{
    bool &closed = g_closed[stream == stdout ? 0 : 1];
    if (closed)
        return;
#ifdef Q_OS_WIN
    const auto handle = HANDLE(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        std::fflush(stream);
        const QString text = QString::fromUtf8(bytes);
        DWORD written = 0;
        if (!WriteConsoleW(handle, reinterpret_cast<const wchar_t *>(text.utf16()),
                           DWORD(text.size()), &written, nullptr))
            closed = true;
        return;
    }
#endif
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // A script reading the output line by line sees each as it happens.
    if (std::fflush(stream) != 0 || std::ferror(stream))
        closed = true;
}
} // namespace

void IgnoreClosedOutput()
{
#ifdef Q_OS_UNIX
    // A write to a pipe nobody reads fails (EPIPE) instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void Stdout(const QString &line)
{
    write(stdout, line.toUtf8() + '\n');
}

void StdoutRaw(const QByteArray &bytes)
{
    write(stdout, bytes);
}

void Stderr(const QString &line)
{
    write(stderr, line.toUtf8() + '\n');
}

void Error(const QString &what, const QString &why)
{
    Stderr(QStringLiteral("hexvane: ") + what + QStringLiteral(": ") + why);
}

void Json(const QJsonObject &object)
{
    write(stdout, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

bool StderrIsTerminal()
{
#ifdef Q_OS_WIN
    return _isatty(_fileno(stderr));
#else
    return ::isatty(fileno(stderr)) == 1;
#endif
}

void StderrRaw(const QByteArray &bytes)
{
    write(stderr, bytes);
}

} // namespace out

void out::Event(QJsonObject object)
{
    object.insert(QStringLiteral("schema"), QLatin1String(kEventSchema));
    Json(object);
}

QString out::Counted(qint64 n, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}
