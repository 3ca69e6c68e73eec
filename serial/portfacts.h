#pragma once

#include "serial/portnumbering.h"

#include <QList>
#include <QString>
#include <optional>

// What is known of the device a COM number stands for, to show the user
// which adapter "COM3" is.
struct PortFacts
{
    int number = 0;
    // What the port opens: the device node with links resolved (the [Ports]
    // entry as written when it leads nowhere), on Windows the port's name.
    // Empty when the number has no device.
    QString device;
    bool present = false; // the device is there now
    // The /dev/serial/by-id name of the device, where the system has one.
    QString stableName;
    // The /dev/serial/by-path name: the USB socket the device is in.
    QString byPath;
    // As the system's list of serial ports has them, where it lists the device.
    QString description;
    QString manufacturer;
    QString serialNumber;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
};

PortFacts DescribePort(int number);
// The same for the device a run opened, however it was named (a COM
// number, serial:, usb:, a device path; on Windows the port's name), from
// snapshot when one is given. Its number is 0.
PortFacts DescribeDevice(const QString &device, const SerialSnapshot *snapshot = nullptr);
// The same for several numbers, looking at the system once (or at snapshot),
// with the devices of table when one is given.
QList<PortFacts> DescribePorts(const QList<int> &numbers, const PortTable *table = nullptr,
                               const SerialSnapshot *snapshot = nullptr);

// Several lines: the number and device first, then every other fact known.
QString PortTooltip(const PortFacts &facts);

// The COM number [Ports] gives a device (by its path or its stable name,
// whichever the entry holds), 0 when it has none.
int PortNumberOf(const SerialDevice &device);
