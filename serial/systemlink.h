#pragma once

#include "serial/seriallink.h"

#include <memory>

// The link of this system for a device: Qt Serial Port here, the Win32 API
// on Windows. Null when it cannot be opened; cause then says why, naming
// portText (when given) and the device.
std::unique_ptr<SerialLink> OpenSystemLink(const QString &portText, const QString &device,
                                           const LineSettings &settings, bool lowLatency,
                                           QString *cause);
