/*
 * Both lookups scan one table from opposite columns; with no duplicate rows, "9600bps" gives
 * "9600,n,8,1" and that gives "9600bps" back.
 */
#include "window/speedtable.h"

QString SettingsForLabel(const QString &label)
{
    for (const SpeedRow &row : kSpeedTable) {
        if (label == QLatin1String(row.label))
            return QLatin1String(row.settings);
    }
    return {};
}

QString LabelForSettings(const QString &settings)
{
    for (const SpeedRow &row : kSpeedTable) {
        if (settings == QLatin1String(row.settings))
            return QLatin1String(row.label);
    }
    return {};
}
