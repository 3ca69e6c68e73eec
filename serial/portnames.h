#pragma once

#include "settings/appsettings.h"

#include <QString>

// Ports are known to the user as COM1 to COM8.
inline constexpr int kFirstPortNumber = AppSettings::kFirstPort;
inline constexpr int kLastPortNumber = AppSettings::kLastPort;

QString PortText(int number); // "COM" and the number

// The system's name for port "COM<number>": on Windows that name itself;
// elsewhere the device recorded for it in the [Ports] table (for example
// COM1=/dev/ttyUSB0), of the store or of table when one is given. Empty when
// the number has no device.
QString PortDeviceName(int number, const PortTable *table = nullptr);
