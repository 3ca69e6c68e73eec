#pragma once

#include <QString>
#include <optional>

// Ports are known to the user as COM1 to COM8.
inline constexpr int kFirstPortNumber = 1;
inline constexpr int kLastPortNumber = 8;

QString PortText(int number); // "COM" and the number

// A port number as saved ("1" to "8"); empty for anything else, as a saved
// value is only taken when it is one the selector can show.
std::optional<int> ParseSavedPortNumber(const QString &text);

// The system's name for port "COM<number>": on Windows that name itself;
// elsewhere the device recorded for it in the [Ports] group of the settings
// store (for example COM1=/dev/ttyUSB0). Empty when the number has no device.
QString PortDeviceName(int number);
