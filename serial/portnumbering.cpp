#include "serial/portnumbering.h"
#include "serial/portselector.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#ifdef Q_OS_WIN
#include "serial/win/win32ports.h"
#else
#include <QSerialPortInfo>
#endif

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
#ifdef Q_OS_WIN
        for (const Win32PortInfo &info : ListWin32Ports()) {
            const QString description =
                info.friendlyName.isEmpty() ? info.description : info.friendlyName;
            snapshot.ports.append({info.name, info.name, description, info.manufacturer,
                                   info.serialNumber, info.vendorId, info.productId});
        }
#else
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
            SystemPort port{info.portName(), info.systemLocation(), info.description(),
                            info.manufacturer(), info.serialNumber(), {}, {}};
            if (info.hasVendorIdentifier())
                port.vendorId = info.vendorIdentifier();
            if (info.hasProductIdentifier())
                port.productId = info.productIdentifier();
            snapshot.ports.append(port);
        }
#endif
    }
    // by-id names survive replugging and reordering; ttyUSB numbers do not;
    // by-path names stand for the socket a board is in.
    AddSerialLinks(&snapshot);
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
    // A device an entry names by what it is (serial:..., usb:...) has its
    // number already.
    QSet<QString> selected;
    std::optional<SerialSnapshot> system;
    for (const QString &entry : table->entries()) {
        if (!IsPortSelector(entry))
            continue;
        if (!system)
            system = SerialSnapshot::Take();
        const QString node = ResolvePortName(entry, *system);
        if (!node.isEmpty())
            selected.insert(node);
    }
    QStringList names;
    for (const SerialDevice &device : devices) {
        // A device already numbered by its path (a hand-written entry) keeps it.
        if (table->numberOf(device.path) == 0 && !selected.contains(nodeOf(device.path)))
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
