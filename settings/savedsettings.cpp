#include "settings/savedsettings.h"

#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

namespace SavedSettings {

namespace {

#ifdef Q_OS_WIN
constexpr auto kFormat = QSettings::NativeFormat;
#else
constexpr auto kFormat = QSettings::IniFormat;
#endif

QString groupKey(const QString &section, const QString &key)
{
#ifdef Q_OS_WIN
    return section + QLatin1Char('\\') + key;
#else
    return section + QLatin1Char('/') + key;
#endif
}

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

bool Write(const QString &application, const QString &section, const QString &key,
           const QString &value)
{
    QSettings store(Location(application), kFormat);
    // A file we cannot parse would be rewritten without the parts we did not
    // understand; leave it for the user to mend instead.
    if (store.status() != QSettings::NoError)
        return false;
    store.setValue(groupKey(section, key), value);
    // QSettings saves through a temporary file and a rename, so a failed or
    // interrupted write leaves the previous file whole.
    store.sync();
    return store.status() == QSettings::NoError;
}

} // namespace SavedSettings
