#include "cli/output.h"

#include <QJsonDocument>

#include <algorithm>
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

QString Printable(const QString &text)
{
    // All of them are in the first plane: a name's other characters, and
    // the bytes of one that is not UTF-8, pass as they are.
    const auto shown = [](char16_t c) {
        const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
        // Embeddings, overrides and isolates, and the marks that turn text.
        const bool turns = (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
                           c == 0x200e || c == 0x200f || c == 0x061c;
        return !control && !turns;
    };
    if (std::all_of(text.cbegin(), text.cend(), [&](QChar c) { return shown(c.unicode()); }))
        return text;
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (shown(c)) {
            escaped += ch;
            continue;
        }
        switch (c) {
        case u'\n':
            escaped += QLatin1String("\\n");
            break;
        case u'\r':
            escaped += QLatin1String("\\r");
            break;
        case u'\t':
            escaped += QLatin1String("\\t");
            break;
        case 0x1b:
            escaped += QLatin1String("\\e");
            break;
        default:
            escaped += c < 0x100 ? QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'))
                                 : QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

void IgnoreClosedOutput()
{
#ifdef Q_OS_UNIX
    // A write to a pipe nobody reads fails (EPIPE) instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void Stdout(const QString &line)
{
    write(stdout, Printable(line).toUtf8() + '\n');
}

void StdoutRaw(const QByteArray &bytes)
{
    write(stdout, bytes);
}

void Stderr(const QString &line)
{
    write(stderr, Printable(line).toUtf8() + '\n');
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

namespace {
int g_attempt = 0;
} // namespace

void out::SetEventAttempt(int attempt)
{
    g_attempt = attempt;
}

void out::Event(QJsonObject object)
{
    object.insert(QStringLiteral("schema"), QLatin1String(kEventSchema));
    if (g_attempt > 0)
        object.insert(QStringLiteral("attempt"), g_attempt);
    Json(object);
}

QString out::Counted(qint64 n, const char *one, const char *many)
{
    // Zero takes the plural: "0 lines".
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}
