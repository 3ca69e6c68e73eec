#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// File names as the system has them. On Linux a name is bytes, which need not
// be valid UTF-8: a byte that is not part of a valid sequence becomes
// U+DC80..U+DCFF in the text, and back again, so every name the system
// gives can be opened by the text it was given as. On Windows names are
// UTF-16: their bytes here are UTF-8, never the ANSI code page, which cannot
// hold every name.

QString DecodeNativePath(const QByteArray &bytes);
QByteArray EncodeNativePath(const QString &path);

// path made absolute against the current folder and cleaned, in the same
// text: QFileInfo's absolute names pass through the system's encoding, which
// turns such bytes into others and so names another file.
QString AbsoluteNativePath(const QString &path);

// The program's arguments, each decoded as above. On Windows argv must be
// the UTF-8 arguments of Utf8CommandLine, not the C runtime's ANSI ones.
QStringList NativeArguments(int argc, char **argv);

#ifdef Q_OS_WIN
// The process's command line from GetCommandLineW, split as Windows splits
// it, each argument in UTF-8; kept for the life of the process.
char **Utf8CommandLine(int *argc);
#endif
