// How a port's state reads, the same on every system: the window's port
// message, the command line's errors and its list of ports.
#include "serial/portdiagnosis.h"

QString PortProbe::Text() const
{
    // What detail has to hold depends on the state: the holder for Busy, a bare rate for
    // SpeedRefused, and for the others the text that ends the line.
    switch (state) {
    case Openable:
        return QStringLiteral("can be opened");
    case Missing:
        return QStringLiteral("not present: ") + detail;
    case NoPermission:
        return QStringLiteral("no permission: ") + detail;
    case Busy:
        return QStringLiteral("busy: held by ") +
               (detail.isEmpty() ? QStringLiteral("another program") : detail);
    case SpeedRefused:
        return detail.isEmpty()
                   ? QStringLiteral("speed refused by the driver")
                   : QStringLiteral("speed refused: the driver does not run %1 bps").arg(detail);
    case Other:
        // With no default label, a compiler can warn when a state is added without a case. Other
        // leaves the switch and shares the final return with any value outside the enum.
        break;
    }
    return QStringLiteral("cannot be opened: ") + detail;
}

QString PortStateName(PortProbe::State state)
{
    switch (state) {
    case PortProbe::Openable:
        return QStringLiteral("openable");
    case PortProbe::Missing:
        return QStringLiteral("missing");
    case PortProbe::NoPermission:
        return QStringLiteral("no permission");
    case PortProbe::Busy:
        return QStringLiteral("busy");
    case PortProbe::SpeedRefused:
        return QStringLiteral("speed refused");
    case PortProbe::Other:
        break;
    }
    // Reached by Other, and by any value that has no case above.
    return QStringLiteral("error");
}

QString PortProbeLine(const QString &portText, const QString &device, const PortProbe &probe)
{
    // With COM3 and /dev/ttyUSB0 the line starts "COM3 (/dev/ttyUSB0): ". Where the device is
    // itself called COM3, as on Windows, the name is not repeated.
    QString who;
    if (portText.isEmpty())
        who = device;
    else if (device.isEmpty() || device == portText)
        who = portText;
    else
        who = QStringLiteral("%1 (%2)").arg(portText, device);
    return who + QLatin1String(": ") + probe.Text();
}
