#pragma once

#include <QString>
#include <array>

struct SpeedRow
{
    const char *label;    // shown in the speed selector
    const char *settings; // the matching settings string
};

// In list order; every lookup takes the first equal row.
inline constexpr std::array<SpeedRow, 9> kSpeedTable{{
    {"600bps", "600,n,8,1"},
    {"1200bps", "1200,n,8,1"},
    {"2400bps", "2400,n,8,1"},
    {"4800bps", "4800,n,8,1"},
    {"9600bps", "9600,n,8,1"},
    {"19200bps", "19200,n,8,1"},
    {"38400bps", "38400,n,8,1"},
    {"57600bps", "57600,n,8,1"},
    {"115200bps", "115200,n,8,1"},
}};

inline constexpr const SpeedRow &kDefaultSpeed = kSpeedTable[0];

// Exact, case-sensitive; empty text when there is no such row.
QString SettingsForLabel(const QString &label);
QString LabelForSettings(const QString &settings);
