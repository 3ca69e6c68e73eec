#include "serial/portnumbering.h"

#include "serial/portnames.h"
#include "settings/savedsettings.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSerialPortInfo>

#include <algorithm>

namespace {

const QString kApp = QStringLiteral("Vantrel");
const QString kPorts = QStringLiteral("Ports");

// Two names mean the same device when they lead to the same node.
QString nodeOf(const QString &name)
{
    const QString canonical = QFileInfo(name).canonicalFilePath();
    return canonical.isEmpty() ? name : canonical;
}

} // namespace

QList<SerialDevice> ListSerialDevices()
{
    QList<SerialDevice> devices;
#ifndef Q_OS_WIN
    // by-id names survive replugging and reordering; ttyUSB numbers do not.
    QHash<QString, QString> byId;
    const QDir idDir(QStringLiteral("/dev/serial/by-id"));
    for (const QFileInfo &link : idDir.entryInfoList(QDir::System | QDir::Files, QDir::Name))
        byId.insert(nodeOf(link.absoluteFilePath()), link.absoluteFilePath());

    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        const QString path = info.systemLocation();
        devices.append({path, byId.value(nodeOf(path), path)});
    }
    std::sort(devices.begin(), devices.end(), [](const SerialDevice &a, const SerialDevice &b) {
        return a.stableName < b.stableName;
    });
#endif
    return devices;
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

QList<int> NumberNewSerialDevices(const QList<SerialDevice> &devices)
{
    QList<int> given;
    QString entries[kLastPortNumber + 1];
    QSet<QString> numberedNodes;
    for (int n = kFirstPortNumber; n <= kLastPortNumber; ++n) {
        entries[n] = SavedSettings::Read(kApp, kPorts, PortText(n));
        if (!entries[n].isEmpty())
            numberedNodes.insert(nodeOf(entries[n]));
    }

    int next = kFirstPortNumber;
    for (const SerialDevice &device : devices) {
        if (numberedNodes.contains(nodeOf(device.stableName)) ||
            numberedNodes.contains(nodeOf(device.path)))
            continue;
        while (next <= kLastPortNumber && !entries[next].isEmpty())
            ++next;
        if (next > kLastPortNumber)
            break;
        if (!SavedSettings::Write(kApp, kPorts, PortText(next), device.stableName))
            break; // the store cannot take it; the device just goes unlisted
        entries[next] = device.stableName;
        numberedNodes.insert(nodeOf(device.stableName));
        given.append(next);
    }
    return given;
}
