#pragma once

#include "settings/appsettings.h"

#include <QHash>
#include <QList>
#include <optional>
#include <QString>
#include <functional>

// Gives serial adapters COM numbers on systems that have none, the way
// Windows does: once seen, a device keeps its number across restarts.

struct SerialDevice
{
    QString path;       // the device node, e.g. /dev/ttyUSB0
    QString stableName; // /dev/serial/by-id/... where the system has one, else the path
};

// One look at the system's serial ports and, on Linux, the by-id links: what
// numbering and the facts of each port both read.
struct SystemPort
{
    QString name;     // the system's: ttyUSB0, COM3
    QString location; // the device node: /dev/ttyUSB0
    QString description, manufacturer, serialNumber;
    std::optional<quint16> vendorId, productId;
};

struct SerialSnapshot
{
    QList<SystemPort> ports;
    QHash<QString, QString> byIdOfNode;   // device node -> /dev/serial/by-id/... link
    QHash<QString, QString> byPathOfNode; // device node -> /dev/serial/by-path/... link

    static SerialSnapshot Take();
    // In a stable order.
    QList<SerialDevice> devices() const;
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
// The same in table alone, for a front end that never writes the store.
QList<int> NumberNewSerialDevices(const QList<SerialDevice> &devices, PortTable *table);
