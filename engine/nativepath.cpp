/*
 * Converts file names between the bytes the system uses and the text Qt uses, so that a decoded
 * name encodes back to the same bytes. Outside Windows, DecodeNativePath splits the bytes with
 * validSequence and turns a byte that fits no sequence into a lone low surrogate, which
 * EncodeNativePath finds and writes back as that byte. AbsoluteNativePath and NativeArguments go
 * through the same decoder, so the current folder and the arguments keep odd bytes too.
 */
#include "engine/nativepath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#ifdef Q_OS_WIN
#include <vector>

#include <windows.h>

#include <shellapi.h>
#else
#include <cerrno>
#include <unistd.h>
#include <vector>
#endif

namespace {

#ifndef Q_OS_WIN
// The length of the valid UTF-8 sequence at p (at most n bytes), or 0.
int validSequence(const unsigned char *p, qsizetype n)
{
    const unsigned char c = p[0];
    int length = 0;
    char32_t min = 0;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n < length)
        return 0;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C3 A9 gives
    // 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t value = c & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    // Surrogates written as UTF-8 must fail here: ED B2 80 would decode to U+DC80, which
    // EncodeNativePath writes as the single byte 80.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}
#endif

} // namespace

QString DecodeNativePath(const QByteArray &bytes)
{
#ifdef Q_OS_WIN
    return QString::fromUtf8(bytes);
#else
    QString text;
    text.reserve(bytes.size());
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const int length = validSequence(p + i, n - i);
        if (length == 0) {
            // ASCII never gets here, so p[i] is 0x80 or more and the result stays within
            // U+DC80..U+DCFF.
            text.append(QChar(char16_t(0xDC00 + p[i])));
            ++i;
            continue;
        }
        text.append(QString::fromUtf8(bytes.constData() + i, length));
        i += length;
    }
    return text;
#endif
}

QByteArray EncodeNativePath(const QString &path)
{
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    QByteArray bytes;
    bytes.reserve(path.size());
    qsizetype from = 0;
    for (qsizetype i = 0; i <= path.size(); ++i) {
        // A low surrogate after a high one is half of a real character, not an escaped byte:
        // U+1F480 is D83D DC80. The loop runs one step past the end to write out the last run.
        const bool escaped = i < path.size() && path.at(i).unicode() >= 0xDC80 &&
                             path.at(i).unicode() <= 0xDCFF &&
                             !(i > 0 && path.at(i - 1).isHighSurrogate());
        if (i < path.size() && !escaped)
            continue;
        bytes += path.mid(from, i - from).toUtf8();
        if (escaped)
            bytes += char(path.at(i).unicode() - 0xDC00);
        from = i + 1;
    }
    return bytes;
#endif
}

QString AbsoluteNativePath(const QString &path)
{
#ifdef Q_OS_WIN
    return QFileInfo(path).absoluteFilePath();
#else
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return path.isEmpty() ? path : QDir::cleanPath(path);
    // The current folder by its bytes too; it may hold such a name itself.
    std::vector<char> buffer(4096);
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE)
            return QFileInfo(path).absoluteFilePath();
        buffer.resize(buffer.size() * 2);
    }
    return QDir::cleanPath(DecodeNativePath(QByteArray(buffer.data())) + QLatin1Char('/') + path);
#endif
}

QStringList NativeArguments(int argc, char **argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << DecodeNativePath(QByteArray(argv[i]));
    return args;
}

#ifdef Q_OS_WIN
char **Utf8CommandLine(int *argc)
{
    static std::vector<QByteArray> storage;
    static std::vector<char *> pointers;
    // Filled once: even with no arguments the closing null makes pointers non-empty. The pointers
    // are taken only when storage has stopped growing.
    if (pointers.empty()) {
        int count = 0;
        wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
        for (int i = 0; wide && i < count; ++i)
            storage.push_back(QString::fromWCharArray(wide[i]).toUtf8());
        LocalFree(wide);
        for (QByteArray &arg : storage)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr); // argv[argc], as C has it
    }
    *argc = int(pointers.size()) - 1;
    return pointers.data();
}
#endif
