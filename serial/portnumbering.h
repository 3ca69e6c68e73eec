#pragma once

#include <QList>
#include <QString>
#include <functional>

// Gives serial adapters COM numbers on systems that have none, the way
// Windows does: once seen, a device keeps its number across restarts.

struct SerialDevice
{
    QString path;       // the device node, e.g. /dev/ttyUSB0
    QString stableName; // /dev/serial/by-id/... where the system has one, else the path
};

// The serial devices the system lists now, in a stable order.
QList<SerialDevice> ListSerialDevices();

// Where start-up learns of the system's devices: ListSerialDevices unless
// replaced (tests attach pseudo-terminals only). Returns the previous one.
using SerialDeviceLister = std::function<QList<SerialDevice>()>;
SerialDeviceLister SetSerialDeviceLister(SerialDeviceLister lister);
QList<SerialDevice> CurrentSerialDevices();

// Records every device of the list that has no number yet under the lowest
// free number in [Ports]; entries already there are never changed, and
// devices beyond the free numbers are left out. Returns the numbers given.
QList<int> NumberNewSerialDevices(const QList<SerialDevice> &devices);
