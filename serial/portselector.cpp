/*
 * Turns the text of a serial: or usb: selector into the one device it names, or into a sentence
 * saying why it names none or several. Parsing splits the text into a kind and a value; the
 * snapshot's ports are flattened into a sorted list without duplicates, and matching filters that
 * list. ResolvePortName runs the whole chain and hands back a device node. Nothing is kept between
 * calls, so an answer holds only for the snapshot passed in.
 */
#include "serial/portselector.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

const QLatin1String kSerialPrefix("serial:");
const QLatin1String kUsbPrefix("usb:");

// The by-path name as the usb: selector takes it: without the folder.
QString socketName(const QString &byPath)
{
    return QFileInfo(byPath).fileName();
}

QString describeDevice(const SelectableDevice &d)
{
    QStringList also;
    if (!d.serialNumber.isEmpty())
        also << d.serialSelector();
    if (!d.byPath.isEmpty())
        also << d.usbSelector();
    // With a serial number A9 and no by-path link this reads "/dev/ttyUSB0 (serial:A9)"; with
    // neither, the bare node.
    return also.isEmpty() ? d.node
                          : QStringLiteral("%1 (%2)").arg(d.node, also.join(QStringLiteral(", ")));
}

QString joinDevices(const QList<SelectableDevice> &devices)
{
    QStringList texts;
    for (const SelectableDevice &d : devices)
        texts << describeDevice(d);
    return texts.join(QStringLiteral("; "));
}

// usb:PATH names the socket: the whole by-path name, or its start up to an
// interface (":1.0") or port ("-port0") part, which may match several. On
// Windows the name is SetupAPI's location path, whose parts are joined by
// '#' ("...#USB(2)#USBMI(0)" for an interface).
bool socketMatches(const QString &byPath, const QString &wanted)
{
    const QString name = socketName(byPath);
    if (name == wanted || byPath == wanted)
        return true;
    // Equal sizes are ruled out here so that at() below has a character to read.
    if (!name.startsWith(wanted) || name.size() == wanted.size())
        return false;
    // The next character must end a part of the name, or socket 2 would also take in 21. With
    // wanted "usb-0:2", "usb-0:2:1.0" matches (next is ':'), while "usb-0:21:1.0" and
    // "usb-0:2.1:1.0" do not.
    const QChar next = name.at(wanted.size());
    return next == QLatin1Char(':') || next == QLatin1Char('-') || next == QLatin1Char('#');
}

} // namespace

QString PortSelector::text() const
{
    return (kind == Kind::SerialNumber ? QString(kSerialPrefix) : QString(kUsbPrefix)) + value;
}

std::optional<PortSelector> ParsePortSelector(const QString &text)
{
    // Only the prefix ignores case. The value stays as typed and is compared exactly later, and it
    // may be empty: "serial:" alone still counts as a selector.
    if (text.startsWith(kSerialPrefix, Qt::CaseInsensitive))
        return PortSelector{PortSelector::Kind::SerialNumber, text.mid(kSerialPrefix.size())};
    if (text.startsWith(kUsbPrefix, Qt::CaseInsensitive))
        return PortSelector{PortSelector::Kind::UsbPath, text.mid(kUsbPrefix.size())};
    return std::nullopt;
}

bool IsPortSelector(const QString &text)
{
    return ParsePortSelector(text).has_value();
}

QString SelectableDevice::serialSelector() const
{
    // Empty rather than a bare "serial:", which ParsePortSelector would accept as a selector.
    return serialNumber.isEmpty() ? QString() : QString(kSerialPrefix) + serialNumber;
}

QString SelectableDevice::usbSelector() const
{
    return byPath.isEmpty() ? QString() : QString(kUsbPrefix) + socketName(byPath);
}

QList<SelectableDevice> SelectableDevices(const SerialSnapshot &snapshot)
{
    QList<SelectableDevice> devices;
    QSet<QString> seen;
    for (const SystemPort &port : snapshot.ports) {
        // Ports are compared by resolved node, so a device listed both by a link and by its node
        // counts once. Two entries for it would make a selector look ambiguous. The first one
        // listed supplies the serial number.
        const QString node = DeviceNode(port.location);
        if (seen.contains(node))
            continue;
        seen.insert(node);
#ifndef Q_OS_WIN
        if (!QFileInfo::exists(node))
            continue;
#endif
        devices.append({node, snapshot.byIdOfNode.value(node), snapshot.byPathOfNode.value(node),
                        port.serialNumber});
    }
    // Plain text order, so ttyUSB10 comes before ttyUSB2; it keeps the messages built from this
    // list in a steady order.
    std::sort(devices.begin(), devices.end(),
              [](const SelectableDevice &a, const SelectableDevice &b) { return a.node < b.node; });
    return devices;
}

SelectableDevice SelectableDeviceOf(const QString &device, const SerialSnapshot &snapshot)
{
    const QString node = DeviceNode(device);
    for (const SelectableDevice &d : SelectableDevices(snapshot)) {
        if (d.node == node)
            return d;
    }
    // No serial number is known on this path, so serialSelector() stays empty, while the links may
    // still give a usb: one.
    return {node, snapshot.byIdOfNode.value(node), snapshot.byPathOfNode.value(node), {}};
}

SelectorMatch MatchSelector(const PortSelector &selector, const SerialSnapshot &snapshot)
{
    SelectorMatch match;
    const QList<SelectableDevice> devices = SelectableDevices(snapshot);
    QList<SelectableDevice> candidates; // those that could have matched
    for (const SelectableDevice &d : devices) {
        if (selector.kind == PortSelector::Kind::SerialNumber) {
            // A device without a number is not even a candidate, so an empty value cannot match
            // it.
            if (d.serialNumber.isEmpty())
                continue;
            candidates << d;
            if (d.serialNumber == selector.value)
                match.matches << d;
        } else {
            if (d.byPath.isEmpty())
                continue;
            candidates << d;
            if (socketMatches(d.byPath, selector.value))
                match.matches << d;
        }
    }
    const bool serial = selector.kind == PortSelector::Kind::SerialNumber;
    if (match.matches.isEmpty()) {
        const QString looked = serial ? QStringLiteral("no device has USB serial number '%1'")
                                      : QStringLiteral("no device is in USB socket '%1'");
        QString found;
        // Three cases, most helpful first: devices that have this kind of name, no devices at all,
        // or devices that all lack such a name.
        if (!candidates.isEmpty())
            found = QStringLiteral("; found: ") + joinDevices(candidates);
        else if (devices.isEmpty())
            found = QStringLiteral("; no serial device is there");
        else
            found = serial ? QStringLiteral("; no serial device there reports a serial number "
                                            "(found: %1)")
                                 .arg(joinDevices(devices))
                           : QStringLiteral("; no serial device there has a %1 name (found: %2)")
                                 .arg(SerialByPathFolder(), joinDevices(devices));
        match.why = looked.arg(selector.value) + found;
    } else if (match.matches.size() > 1) {
        // A serial number shared by several devices cannot tell them apart, so the advice moves to
        // the socket. A usb: value matches several when it is a shortened name, hence "whole".
        match.why = QStringLiteral("%1 matches %2 devices: %3; name one of them %4")
                        .arg(selector.text())
                        .arg(match.matches.size())
                        .arg(joinDevices(match.matches))
                        .arg(serial ? QStringLiteral("by its usb:PATH or device path")
                                    : QStringLiteral("by its whole usb:PATH or device path"));
    }
    return match;
}

QString ResolvePortName(const QString &text, const SerialSnapshot &snapshot, QString *why)
{
    const std::optional<PortSelector> selector = ParsePortSelector(text);
    // Anything else passes through untouched, with no check that such a device exists.
    if (!selector)
        return text;
    const SelectorMatch match = MatchSelector(*selector, snapshot);
    // No match and several matches both end here, so first() below always has its one element.
    if (!match.unique()) {
        if (why)
            *why = match.why;
        return {};
    }
    return match.matches.first().node;
}
