/*
 * Collects what the system knows of a serial device into PortFacts, which PortTooltip turns into
 * text. The Describe functions go through describeEntry and differ in where the entry comes from
 * and whose snapshot it is looked up in. PortNumberOf goes the other way, from a device back to
 * the number its [Ports] entry has.
 */
#include "serial/portfacts.h"

#include "serial/portnames.h"
#include "serial/portselector.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace {

bool sameDevice(const QString &a, const QString &b)
{
#ifdef Q_OS_WIN
    return a.compare(b, Qt::CaseInsensitive) == 0;
#else
    return a == b;
#endif
}

PortFacts describeEntry(int number, const QString &entry, const SerialSnapshot &system)
{
    PortFacts facts;
    facts.number = number;
    if (entry.isEmpty())
        return facts;
#ifdef Q_OS_WIN
    facts.device = entry;
    facts.byPath = system.byPathOfNode.value(facts.device);
#else
    const QFileInfo file(entry);
    // An entry that is a link counts as present only while its target exists.
    facts.present = file.exists();
    facts.device = DeviceNode(entry);
    if (entry.startsWith(SerialByIdFolder() + QLatin1Char('/')))
        facts.stableName = entry; // known even while unplugged
    else
        facts.stableName = system.byIdOfNode.value(facts.device);
    facts.byPath = system.byPathOfNode.value(facts.device);
#endif
    // The system's list adds the descriptive fields. A device it does not list keeps them empty
    // but may still be present, as its node was looked at above.
    for (const SystemPort &info : system.ports) {
#ifdef Q_OS_WIN
        const bool match = sameDevice(info.name, facts.device);
#else
        // Both sides are compared as nodes, so a by-id entry matches a list that names the same
        // adapter /dev/ttyUSB0.
        const bool match = sameDevice(DeviceNode(info.location), facts.device);
#endif
        if (!match)
            continue;
        facts.present = true;
        facts.description = info.description;
        facts.manufacturer = info.manufacturer;
        facts.serialNumber = info.serialNumber;
        facts.vendorId = info.vendorId;
        facts.productId = info.productId;
        break;
    }
    return facts;
}

PortFacts describe(int number, const SerialSnapshot &system, const PortTable *table)
{
    return describeEntry(number, PortDeviceName(number, table), system);
}

QString hex4(quint16 value)
{
    // Pads with zeros to the four digits USB IDs are written with: 1027 gives 0403.
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

} // namespace

int PortNumberOf(const SerialDevice &device)
{
    const QString pathNode = DeviceNode(device.path);
    const QString stableNode = DeviceNode(device.stableName);
    // The search goes upwards, so the lowest number wins when two entries lead to one device.
    for (int n = kFirstPortNumber; n <= kLastPortNumber; ++n) {
        const QString entry = PortDeviceName(n);
        // An empty entry has to be passed over: it would equal an empty stable name below and
        // return a number that has no device.
        if (entry.isEmpty())
            continue;
        const QString node = DeviceNode(entry);
        if (sameDevice(node, pathNode) || sameDevice(node, stableNode) ||
            sameDevice(entry, device.stableName))
            return n;
    }
    return 0;
}

PortFacts DescribePort(int number)
{
    return describe(number, SerialSnapshot::Take(), nullptr);
}

PortFacts DescribeDevice(const QString &device, const SerialSnapshot *snapshot)
{
    return describeEntry(0, device, snapshot ? *snapshot : SerialSnapshot::Take());
}

QList<PortFacts> DescribePorts(const QList<int> &numbers, const PortTable *table,
                               const SerialSnapshot *snapshot)
{
    QList<PortFacts> all;
    if (numbers.isEmpty())
        return all;
    // Taken once before the loop, so the numbers are all described from the same list of ports; a
    // caller's snapshot takes its place.
    const SerialSnapshot taken = snapshot ? SerialSnapshot() : SerialSnapshot::Take();
    // With a null table, PortDeviceName loads the store again for each number.
    for (int number : numbers)
        all.append(describe(number, snapshot ? *snapshot : taken, table));
    return all;
}

QString PortTooltip(const PortFacts &facts)
{
    const QString name = PortText(facts.number);
    if (facts.device.isEmpty())
        return name + QStringLiteral(": no device recorded");
    QStringList lines;
    lines << name + QStringLiteral(": ") + facts.device +
                 (facts.present ? QString() : QStringLiteral(" (not present)"));
    if (!facts.stableName.isEmpty())
        lines << QStringLiteral("By-id name: ") + facts.stableName;
    if (!facts.description.isEmpty())
        lines << QStringLiteral("Description: ") + facts.description;
    if (!facts.manufacturer.isEmpty())
        lines << QStringLiteral("Manufacturer: ") + facts.manufacturer;
    if (!facts.serialNumber.isEmpty())
        lines << QStringLiteral("Serial number: ") + facts.serialNumber;
    // Tests that both IDs are known, not that they are non-zero: 0x0403 and 0x6001 give 0403:6001.
    if (facts.vendorId && facts.productId)
        lines << QStringLiteral("USB ID: ") + hex4(*facts.vendorId) + QLatin1Char(':') +
                     hex4(*facts.productId);
    return lines.join(QLatin1Char('\n'));
}
