#include "serial/portnames.h"

#include "settings/savedsettings.h"

QString PortText(int number)
{
    return QStringLiteral("COM") + QString::number(number);
}

QString PortDeviceName(int number)
{
#ifdef Q_OS_WIN
    return PortText(number);
#else
    if (number < 1)
        return {};
    return SavedSettings::Read(QStringLiteral("Vantrel"), QStringLiteral("Ports"),
                               PortText(number));
#endif
}
