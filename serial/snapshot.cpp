#include "serial/snapshot.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#ifdef Q_OS_WIN
#include "serial/win/win32ports.h"
#else
#include <QSerialPortInfo>
#endif

#include <algorithm>

namespace {

#ifndef Q_OS_WIN
// Two names mean the same device when they lead to the same node.
QString nodeOf(const QString &name)
{
    const QString canonical = QFileInfo(name).canonicalFilePath();
    return canonical.isEmpty() ? name : canonical;
}
#endif

QString folderOf(const char *variable, const char *system)
{
    const QString given = qEnvironmentVariable(variable);
    return given.isEmpty() ? QString::fromLatin1(system) : QDir::cleanPath(given);
}

bool replaced(const char *variable)
{
    return !qEnvironmentVariableIsEmpty(variable);
}

#ifndef Q_OS_WIN
// node -> link for every link of folder; the first by name wins, so a link
// being replaced (a temporary name beside it) does not rename the device.
void readFolder(const QString &folder, QHash<QString, QString> *linkOfNode)
{
    const QDir dir(folder);
    for (const QFileInfo &link : dir.entryInfoList(QDir::System | QDir::Files, QDir::Name)) {
        const QString node = DeviceNode(link.absoluteFilePath());
        if (!linkOfNode->contains(node))
            linkOfNode->insert(node, link.absoluteFilePath());
    }
}

// The serial number udev writes into a by-id name,
// usb-<vendor>_<model>_<serial>-if<NN>[-port<N>]: for devices the system does
// not list (virtual boards behind a replaced folder), the name is all there is.
QString serialFromById(const QString &link)
{
    QString name = QFileInfo(link).fileName();
    const qsizetype bus = name.indexOf(QLatin1Char('-'));
    const qsizetype interface = name.lastIndexOf(QLatin1String("-if"));
    if (bus < 0 || interface <= bus)
        return {};
    name = name.mid(bus + 1, interface - bus - 1);
    const qsizetype underscore = name.lastIndexOf(QLatin1Char('_'));
    return underscore < 0 ? QString() : name.mid(underscore + 1);
}
#endif

} // namespace

QString DeviceNode(const QString &name)
{
    const QString canonical = QFileInfo(name).canonicalFilePath();
    return canonical.isEmpty() ? name : canonical;
}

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
            if (!info.locationPath.isEmpty())
                snapshot.byPathOfNode.insert(info.name, info.locationPath);
        }
#else
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
            SystemPort port{info.portName(),
                            info.systemLocation(),
                            info.description(),
                            info.manufacturer(),
                            info.serialNumber(),
                            {},
                            {}};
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

QString SerialByIdFolder()
{
    return folderOf("HEXVANE_SERIAL_BY_ID", "/dev/serial/by-id");
}

QString SerialByPathFolder()
{
    return folderOf("HEXVANE_SERIAL_BY_PATH", "/dev/serial/by-path");
}

bool SerialFoldersReplaced()
{
    return replaced("HEXVANE_SERIAL_BY_ID") || replaced("HEXVANE_SERIAL_BY_PATH");
}

void AddSerialLinks(SerialSnapshot *snapshot)
{
#ifdef Q_OS_WIN
    Q_UNUSED(snapshot);
#else
    readFolder(SerialByIdFolder(), &snapshot->byIdOfNode);
    readFolder(SerialByPathFolder(), &snapshot->byPathOfNode);
    if (!SerialFoldersReplaced())
        return;
    QSet<QString> listed;
    for (const SystemPort &port : std::as_const(snapshot->ports))
        listed.insert(DeviceNode(port.location));
    QStringList linked = snapshot->byIdOfNode.keys() + snapshot->byPathOfNode.keys();
    std::sort(linked.begin(), linked.end());
    for (const QString &node : std::as_const(linked)) {
        if (listed.contains(node) || !QFileInfo::exists(node))
            continue;
        listed.insert(node);
        snapshot->ports.append({QFileInfo(node).fileName(), node, {}, {}, {}, {}, {}});
    }
    for (SystemPort &port : snapshot->ports) {
        const QString link = snapshot->byIdOfNode.value(DeviceNode(port.location));
        if (port.serialNumber.isEmpty() && !link.isEmpty())
            port.serialNumber = serialFromById(link);
    }
#endif
}
