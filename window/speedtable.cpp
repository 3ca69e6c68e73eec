/*
 * Builds the speed table once, on the first call of SpeedTable, from the numbers in kLineSpeeds,
 * and answers both lookups by scanning it from the front. A speed of 600 gives the row "600bps"
 * and "600,n,8,1", so label and settings come from one number.
 */
#include "window/speedtable.h"

const std::array<SpeedRow, kLineSpeedCount> &SpeedTable()
{
    static const std::array<SpeedRow, kLineSpeedCount> table = [] {
        std::array<SpeedRow, kLineSpeedCount> rows;
        for (int i = 0; i < kLineSpeedCount; ++i) {
            const QString baud = QString::number(kLineSpeeds[i]);
            rows[size_t(i)] = {baud + QStringLiteral("bps"), baud + QStringLiteral(",n,8,1")};
        }
        return rows;
    }();
    return table;
}

const SpeedRow &DefaultSpeed()
{
    return SpeedTable().front();
}

QString SettingsForLabel(const QString &label)
{
    for (const SpeedRow &row : SpeedTable()) {
        if (label == row.label)
            return row.settings;
    }
    return {};
}

QString LabelForSettings(const QString &settings)
{
    for (const SpeedRow &row : SpeedTable()) {
        if (settings == row.settings)
            return row.label;
    }
    return {};
}
