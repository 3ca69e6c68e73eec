#include "settings/savedsettings.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QStringList>

namespace SavedSettings {

namespace {

#ifdef Q_OS_WIN
constexpr auto kFormat = QSettings::NativeFormat;
#else
constexpr auto kFormat = QSettings::IniFormat;
#endif

// '/' on Windows too: QSettings turns it into the registry's subkey
// separator there, and a '\' into a '/' inside a value's name.
QString groupKey(const QString &section, const QString &key)
{
    return section + QLatin1Char('/') + key;
}

#ifndef Q_OS_WIN
// True when every line is blank, a comment, a whole [group] header or a
// key=value pair with its quotes closed, in UTF-8 without control characters:
// a file QSettings can read in full and so rewrite without losing anything
// but comments.
bool isPlainIni(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(bytes);
    if (utf8.hasError())
        return false;
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        for (QChar c : line) {
            if (c.unicode() < 0x20 && c != QLatin1Char('\t'))
                return false;
        }
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
            line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']')))
                return false;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            return false;
        // An open quote, or a backslash at the end, runs on into the next line.
        bool quoted = false;
        for (qsizetype i = equals + 1; i < line.size(); ++i) {
            if (line.at(i) == QLatin1Char('\\')) {
                if (++i == line.size())
                    return false;
            } else if (line.at(i) == QLatin1Char('"')) {
                quoted = !quoted;
            }
        }
        if (quoted)
            return false;
    }
    return true;
}
#endif

} // namespace

QString Location(const QString &application)
{
#ifdef Q_OS_WIN
    // Where earlier releases of the program kept them, so existing users keep
    // their saved port.
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\") +
           application;
#else
    // Looked up on every call: tests and the virtual bootloader point
    // XDG_CONFIG_HOME elsewhere at run time.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QLatin1Char('/') + application + QStringLiteral(".conf");
#endif
}

QString Read(const QString &application, const QString &section, const QString &key)
{
    // A fresh object each time, so that an edit by another program (or the
    // virtual bootloader writing [Ports]) is seen at once.
    QSettings store(Location(application), kFormat);
    const QVariant value = store.value(groupKey(section, key));
    // A hand-written "PortSpeed=9600,n,8,1" without quotes reads back as a
    // list; the user meant the text.
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

QString ReadAsWritten(const QString &application, const QString &section, const QString &key)
{
#ifdef Q_OS_WIN
    return Read(application, section, key);
#else
    QFile file(Location(application));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(file.readAll());
    bool inSection = false;
    QString found;
    for (QString line : text.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inSection = line == QLatin1Char('[') + section + QLatin1Char(']');
            continue;
        }
        if (!inSection || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0 || line.left(equals).trimmed() != key)
            continue;
        QString value = line.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
            value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        found = value; // the last one, as QSettings takes it
    }
    return found;
#endif
}

bool Write(const QString &application, const QString &section, const QString &key,
           const QString &value)
{
#ifndef Q_OS_WIN
    // A file we cannot parse would be rewritten without the parts we did not
    // understand; leave it for the user to mend instead. QSettings' own
    // verdict is not enough: it reports a parse error only to the first
    // object that reads the file (later ones share that parse), and takes
    // binary garbage without complaint.
    QFile existing(Location(application));
    if (existing.exists() &&
        (!existing.open(QIODevice::ReadOnly) || !isPlainIni(existing.readAll())))
        return false;
#endif
    QSettings store(Location(application), kFormat);
    if (store.status() != QSettings::NoError)
        return false;
    store.setValue(groupKey(section, key), value);
    // QSettings saves through a temporary file and a rename, so a failed or
    // interrupted write leaves the previous file whole.
    store.sync();
    return store.status() == QSettings::NoError;
}

} // namespace SavedSettings
