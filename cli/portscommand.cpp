// hexvane ports: COM1 to COM8 (on Windows every COM port), the device each
// stands for, and whether it can be opened now.

#include "cli/commands.h"
#include "cli/output.h"

#include "serial/portdiagnosis.h"
#include "serial/portfacts.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"
#include "serial/ports.h"

#include <QJsonObject>

namespace {

// Gives the two ids as four hex digits each, padded with zeros: 0x1a and 0x2b become "001a:002b".
// One id without the other gives an empty string, which the callers treat as no USB id.
QString usbId(const PortFacts &f)
{
    if (!f.vendorId || !f.productId)
        return {};
    return QStringLiteral("%1:%2")
        .arg(*f.vendorId, 4, 16, QLatin1Char('0'))
        .arg(*f.productId, 4, 16, QLatin1Char('0'));
}

// Numbered here, not yet in the settings (Windows names its ports itself).
bool unsaved(const PortTable &table, int number)
{
#ifdef Q_OS_WIN
    // With false here, the JSON field "saved" is true for each listed port on Windows, and the
    // remark about an unsaved number does not appear.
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
    const QList<PortFacts> ports = CurrentPorts(&table);
    const QList<PortSelectors> selectorsOf = SelectorsOf(ports);
    for (qsizetype i = 0; i < ports.size(); ++i) {
        const PortFacts &f = ports[i];
        const PortSelectors &named = selectorsOf[i];
        if (f.device.isEmpty())
            continue;
        ++listed;
        PortProbe probe;
        std::optional<bool> modemLines;
        if (f.present)
            probe = ProbePort(f.device, 9600, &modemLines);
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
            add("serial_selector", named.serial);
            add("usb_selector", named.usb);
            if (probe.state != PortProbe::Openable)
                add("why", probe.Text());
            if (modemLines)
                row.insert(QStringLiteral("dtr_rts"), *modemLines);
            out::Json(row);
            continue;
        }
        QStringList facts;
        if (!f.stableName.isEmpty() && f.stableName != f.device)
            facts << f.stableName;
        for (const QString &fact : {f.description, f.manufacturer})
            if (!fact.isEmpty())
                facts << fact;
        if (named.sharing > 1)
            facts << QStringLiteral("serial %1, shared by %2 ports")
                         .arg(f.serialNumber)
                         .arg(named.sharing);
        else if (!f.serialNumber.isEmpty())
            facts << QStringLiteral("serial ") + f.serialNumber;
        if (!usbId(f).isEmpty())
            facts << QStringLiteral("USB ") + usbId(f);
        // How -p names this board wherever it is plugged in, and this socket;
        // only those that name it alone, so each one suggested opens it.
        QStringList selectors;
        for (const QString &selector : {named.serial, named.usb})
            if (!selector.isEmpty())
                selectors << QStringLiteral("-p ") + selector;
        // A shared serial number and no socket to tell the ports apart: the
        // by-id name does, as a device path.
        if (selectors.isEmpty() && named.sharing > 1 && !f.stableName.isEmpty())
            selectors << QStringLiteral("-p ") + f.stableName;
        facts << selectors;
        // Whether --reset (or a [Reset] entry) can work here.
        if (modemLines)
            facts << (*modemLines ? QStringLiteral("DTR/RTS can be set")
                                  : QStringLiteral("no DTR/RTS"));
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
