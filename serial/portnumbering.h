#pragma once

#include "serial/snapshot.h"
#include "settings/appsettings.h"

#include <QHash>
#include <QList>
#include <optional>
#include <QString>
#include <functional>

// Gives serial adapters COM numbers on systems that have none, the way
// Windows does: once seen, a device keeps its number across restarts.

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
// The same in table alone, for a front end that never writes the store.
QList<int> NumberNewSerialDevices(const QList<SerialDevice> &devices, PortTable *table);
