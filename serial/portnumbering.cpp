#include "serial/portnumbering.h"
#include "serial/portselector.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace {

// Two names mean the same device when they lead to the same node.
QString nodeOf(const QString &name)
{
    const QString canonical = QFileInfo(name).canonicalFilePath();
    return canonical.isEmpty() ? name : canonical;
}

} // namespace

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
