#include "serial/portnumbering.h"


#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSerialPortInfo>

#include <algorithm>

namespace {

// Two names mean the same device when they lead to the same node.
QString nodeOf(const QString &name)
{
    const QString canonical = QFileInfo(name).canonicalFilePath();
    return canonical.isEmpty() ? name : canonical;
}

} // namespace

SerialSnapshot SerialSnapshot::Take()
{
    SerialSnapshot snapshot;
    // A list of devices given in place of the system's (tests, rehearsals
    // with virtual boards): paths separated by ':', empty for none.
    if (qEnvironmentVariableIsSet("HEXVANE_DEVICE_LIST")) {
        const QString list = qEnvironmentVariable("HEXVANE_DEVICE_LIST");
        for (const QString &path : list.split(QLatin1Char(':'), Qt::SkipEmptyParts))
            snapshot.ports.append({QFileInfo(path).fileName(), path, {}, {}, {}, {}, {}});
    } else {
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
            SystemPort port{info.portName(), info.systemLocation(), info.description(),
                            info.manufacturer(), info.serialNumber(), {}, {}};
            if (info.hasVendorIdentifier())
                port.vendorId = info.vendorIdentifier();
            if (info.hasProductIdentifier())
                port.productId = info.productIdentifier();
            snapshot.ports.append(port);
        }
    }
#ifndef Q_OS_WIN
    // by-id names survive replugging and reordering; ttyUSB numbers do not.
    const QDir idDir(QStringLiteral("/dev/serial/by-id"));
    for (const QFileInfo &link : idDir.entryInfoList(QDir::System | QDir::Files, QDir::Name))
        snapshot.byIdOfNode.insert(nodeOf(link.absoluteFilePath()), link.absoluteFilePath());
#endif
    return snapshot;
}

QList<SerialDevice> SerialSnapshot::devices() const
{
    QList<SerialDevice> devices;
#ifndef Q_OS_WIN
    for (const SystemPort &port : ports) {
        const QString &path = port.location;
        devices.append({path, byIdOfNode.value(nodeOf(path), path)});
    }
    std::sort(devices.begin(), devices.end(), [](const SerialDevice &a, const SerialDevice &b) {
        return a.stableName < b.stableName;
    });
#endif
    return devices;
}

QList<SerialDevice> ListSerialDevices()
{
    return SerialSnapshot::Take().devices();
}

namespace {
SerialDeviceLister &lister()
{
    static SerialDeviceLister l = ListSerialDevices;
    return l;
}
} // namespace

SerialDeviceLister SetSerialDeviceLister(SerialDeviceLister l)
{
    return std::exchange(lister(), l ? std::move(l) : SerialDeviceLister(ListSerialDevices));
}

QList<SerialDevice> CurrentSerialDevices()
{
    return lister()();
}

QList<int> NumberNewSerialDevices(const QList<SerialDevice> &devices, PortTable *table)
{
    QStringList names;
    for (const SerialDevice &device : devices) {
        // A device already numbered by its path (a hand-written entry) keeps it.
        if (table->numberOf(device.path) == 0)
            names.append(device.stableName);
    }
    return table->numberNew(names);
}

QList<int> NumberNewSerialDevices(const QList<SerialDevice> &devices)
{
    PortTable table = PortTable::Load();
    NumberNewSerialDevices(devices, &table);
    return table.save();
}
