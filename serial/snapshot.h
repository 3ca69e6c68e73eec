#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// One look at the system's serial ports and their stable links: what the
// numbering, the facts of each port and the selectors all read.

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

// The folders of the system's stable links: /dev/serial/by-id and
// /dev/serial/by-path, unless HEXVANE_SERIAL_BY_ID or HEXVANE_SERIAL_BY_PATH
// name others (tests and rehearsals with virtual boards). Every device a
// link in a folder named so leads to is listed as the system would list it.
QString SerialByIdFolder();
QString SerialByPathFolder();
bool SerialFoldersReplaced();

// Reads both folders into snapshot: its by-id and by-path names, and the
// devices the replaced folders lead to. Part of SerialSnapshot::Take().
void AddSerialLinks(SerialSnapshot *snapshot);

// The node a device name leads to, links resolved; the name itself when it
// leads nowhere (or names no file, as on Windows).
QString DeviceNode(const QString &name);
