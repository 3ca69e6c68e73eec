#pragma once

#include "serial/seriallink.h"

#include <QString>

// Whether a link is paced by its line speed, from the name of the driver
// behind it. Both systems' tables build everywhere, so Linux tests them.

// A Linux tty driver, as /sys/class/tty/X/device/driver names it: ftdi_sio,
// cdc_acm, serial8250.
SerialLink::Pacing PacingOfDriver(const QString &linuxDriver);

// The driver behind the tty name (ttyUSB0, ttyS0) as sysfs (at sysfs, "/sys"
// on a real system) shows it, empty when it shows none. The serial core's
// own devices (bus serial-base: its port and controller) stand between an
// on-board UART and its real driver on newer kernels; they are passed by.
QString TtyDriverOf(const QString &name, const QString &sysfs);

// A Windows port's driver service, as SetupAPI gives it (SPDRP_SERVICE):
// FTSER2K, silabser, usbser, Serial. Windows does not mind its case.
SerialLink::Pacing PacingOfWindowsService(const QString &service);
