#include "serial/portnames.h"

#include "serial/portselector.h"

#ifdef Q_OS_WIN
#include "serial/win/win32ports.h"
#endif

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

QList<int> ListedPortNumbers()
{
    QList<int> numbers;
    for (int n = kFirstPortNumber; n <= kLastPortNumber; ++n)
        numbers << n;
#ifdef Q_OS_WIN
    for (const Win32PortInfo &port : ListWin32Ports()) // in number order
        if (port.number > kLastPortNumber)
            numbers << port.number;
#endif
    return numbers;
}
