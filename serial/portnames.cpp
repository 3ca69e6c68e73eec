#include "serial/portnames.h"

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
    return table ? table->device(number) : PortTable::Load().device(number);
#endif
}
