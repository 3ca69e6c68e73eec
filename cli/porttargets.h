#pragma once

#include "engine/flashsession.h"
#include "settings/appsettings.h"

#include <QStringList>
#include <chrono>
#include <optional>

// Where a -p leads when it names the board by what it is (serial:SERIAL,
// usb:PATH), directly or through its [Ports] entry, and waiting for ports to
// appear (flash --wait).
namespace cli {

// The target of a selector as given with -p, or of COMn from table (whose
// entry may be a selector). A selector that matches no device or several
// leaves the device empty and notes why: that board's run then ends with it
// (exit 4), see UnmatchedPortWhy().
PortTarget SelectedTarget(const QString &selector);
PortTarget NumberedTarget(int number, const PortTable &table);
// Empty unless the target named name found no one device.
QString UnmatchedPortWhy(const QString &name);

// Waits in the event loop until every port of ports leads to a device that
// is there and may be read and written, woken by the system's device
// events; at most limit when given. -1 once all are there; else the exit
// code, with the error lines (and with json an "end" object per port)
// printed: 6 when one did not appear in time, 130 on SIGINT or SIGTERM.
int WaitForPorts(const QStringList &ports, std::optional<std::chrono::milliseconds> limit,
                 bool json, bool quiet);

} // namespace cli
