#pragma once

#include "serial/seriallink.h"

#include <memory>

#ifdef Q_OS_WIN
#include "serial/win/win32link.h"
// The link of this system: the Win32 API on Windows.
using SystemSerialLink = Win32Link;
#else
#include "serial/linux/qtseriallink.h"
// The link of this system: Qt Serial Port.
using SystemSerialLink = QtSerialLink;
#endif

// The link of this system for a device. Null when it cannot be opened; cause
// then says why, naming portText (when given) and the device.
std::unique_ptr<SerialLink> OpenSystemLink(const QString &portText, const QString &device,
                                           const LineSettings &settings, bool lowLatency,
                                           QString *cause);
