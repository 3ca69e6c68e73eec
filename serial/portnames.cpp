#include "serial/portnames.h"

#include "settings/savedsettings.h"

QString PortText(int number)
{
    return QStringLiteral("COM") + QString::number(number);
}

std::optional<int> ParseSavedPortNumber(const QString &text)
{
    if (text.size() != 1)
        return std::nullopt;
    const int n = text.at(0).unicode() - '0';
    if (n < kFirstPortNumber || n > kLastPortNumber)
        return std::nullopt;
    return n;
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
