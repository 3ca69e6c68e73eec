// hexvane ports: COM1 to COM8 (on Windows every COM port), the device each
// stands for, and whether it can be opened now.

#include "cli/commands.h"
#include "cli/output.h"

#include "serial/portdiagnosis.h"
#include "serial/portfacts.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"
#include "serial/ports.h"
#include "serial/portselector.h"

#include <QJsonObject>

namespace {

QString usbId(const PortFacts &f)
{
    if (!f.vendorId || !f.productId)
        return {};
    return QStringLiteral("%1:%2")
        .arg(*f.vendorId, 4, 16, QLatin1Char('0'))
        .arg(*f.productId, 4, 16, QLatin1Char('0'));
}

QString serialSelector(const PortFacts &f)
{
    return SelectableDevice{f.device, f.stableName, f.byPath, f.serialNumber}.serialSelector();
}

QString usbSelector(const PortFacts &f)
{
    return SelectableDevice{f.device, f.stableName, f.byPath, f.serialNumber}.usbSelector();
}

// Numbered here, not yet in the settings (Windows names its ports itself).
bool unsaved(const PortTable &table, int number)
{
#ifdef Q_OS_WIN
    Q_UNUSED(table);
    Q_UNUSED(number);
    return false;
#else
    return !table.isSaved(number);
#endif
}

} // namespace

namespace cli {

int Ports(const QStringList &args)
{
    bool json = false;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--json"))
            json = true;
        else
            return UsageError(QStringLiteral("unknown option '%1'").arg(arg));
    }
    // Numbers come as the window's start-up would give them, in memory only:
    // the command line never writes the settings.
    PortTable table;
    int listed = 0;
    for (const PortFacts &f : CurrentPorts(&table)) {
        if (f.device.isEmpty())
            continue;
        ++listed;
        PortProbe probe;
        if (f.present)
            probe = ProbePort(f.device);
        else // not opened, so the detail is ours to give: "not present: " alone said nothing
            probe = {PortProbe::Missing, QStringLiteral("no such device")};
        if (json) {
            QJsonObject row{{QStringLiteral("port"), PortText(f.number)},
                            {QStringLiteral("device"), f.device},
                            {QStringLiteral("present"), f.present},
                            {QStringLiteral("saved"), !unsaved(table, f.number)},
                            {QStringLiteral("state"), PortStateName(probe.state)}};
            const auto add = [&row](const char *key, const QString &value) {
                if (!value.isEmpty())
                    row.insert(QLatin1String(key), value);
            };
            add("by_id", f.stableName);
            add("by_path", f.byPath);
            add("description", f.description);
            add("manufacturer", f.manufacturer);
            add("serial_number", f.serialNumber);
            add("usb_id", usbId(f));
            add("serial_selector", serialSelector(f));
            add("usb_selector", usbSelector(f));
            if (probe.state != PortProbe::Openable)
                add("why", probe.Text());
            out::Json(row);
            continue;
        }
        QStringList facts;
        if (!f.stableName.isEmpty() && f.stableName != f.device)
            facts << f.stableName;
        for (const QString &fact : {f.description, f.manufacturer})
            if (!fact.isEmpty())
                facts << fact;
        if (!f.serialNumber.isEmpty())
            facts << QStringLiteral("serial ") + f.serialNumber;
        if (!usbId(f).isEmpty())
            facts << QStringLiteral("USB ") + usbId(f);
        // How -p names this board wherever it is plugged in, and this socket.
        for (const QString &selector : {serialSelector(f), usbSelector(f)})
            if (!selector.isEmpty())
                facts << QStringLiteral("-p ") + selector;
        if (unsaved(table, f.number))
            facts << QStringLiteral("number not yet saved: the window saves it at its start");
        out::Stdout(
            QStringLiteral("%1  %2  %3%4")
                .arg(PortText(f.number), -5)
                .arg(f.device, -20)
                .arg(probe.state == PortProbe::Openable ? PortStateName(probe.state) : probe.Text())
                .arg(facts.isEmpty() ? QString()
                                     : QStringLiteral("  (") + facts.join(QStringLiteral(", ")) +
                                           QLatin1Char(')')));
    }
    if (listed == 0 && !json)
        out::Stderr(QStringLiteral("hexvane: no serial port has a COM number yet"));
    return out::kComplete;
}

} // namespace cli
