#pragma once

#include <QString>
#include <array>

#include "protocol/linesettings.h"

struct SpeedRow
{
    QString label;    // shown in the speed selector: "600bps"
    QString settings; // the matching settings string: "600,n,8,1"
};

// The protocol's nine speeds (kLineSpeeds) as the speed selector lists them,
// in list order; every lookup takes the first equal row.
const std::array<SpeedRow, kLineSpeedCount> &SpeedTable();
// The first: 600bps.
const SpeedRow &DefaultSpeed();

// Exact, case-sensitive; empty text when there is no such row.
QString SettingsForLabel(const QString &label);
QString LabelForSettings(const QString &settings);
