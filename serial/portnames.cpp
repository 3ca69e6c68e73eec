#include "serial/portnames.h"

#include "serial/portselector.h"

QString PortText(int number)
{
    return QStringLiteral("COM") + QString::number(number);
}

QString PortDeviceName(int number, const PortTable *table)
{
#ifdef Q_OS_WIN
    Q_UNUSED(table);
    return PortText(number);
#else
    if (number < 1)
        return {};
    const QString entry = table ? table->device(number) : PortTable::Load().device(number);
    // An entry such as serial:A9XXXXXX stands for whichever device it matches
    // now; unmatched, the entry as written, which then opens as missing.
    if (IsPortSelector(entry)) {
        const QString device = ResolvePortName(entry, SerialSnapshot::Take());
        return device.isEmpty() ? entry : device;
    }
    return entry;
#endif
}
