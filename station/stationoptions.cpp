#include "station/stationoptions.h"

bool AsksForStationWindow(const QStringList &args)
{
    for (const QString &arg : args) {
        if (arg == QLatin1String("--"))
            return false;
        if (arg == QLatin1String("--window"))
            return true;
    }
    return false;
}

bool ParseStationArguments(const QStringList &args, StationOptions *o, QString *why)
{
    return ParseFlashOptions(FlashCommand::Station, args, o, why);
}
