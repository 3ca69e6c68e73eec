#include "serial/ports.h"

#include "serial/portselector.h"
#include "serial/snapshot.h"
#include "serial/win/win32names.h"

#ifdef Q_OS_WIN
#include "serial/win/win32ports.h"
#endif

namespace {

PortTarget selected(const QString &name, int number, const QString &selector)
{
    QString why;
    PortTarget t{name, number, ResolvePortName(selector, SerialSnapshot::Take(), &why), {}};
    if (t.device.isEmpty())
        t.unmatched =
            name == selector ? why : QStringLiteral("[Ports] %1=%2: %3").arg(name, selector, why);
    return t;
}

} // namespace

PortTable CurrentPortTable()
{
    PortTable table = PortTable::Load();
#ifndef Q_OS_WIN
    NumberNewSerialDevices(CurrentSerialDevices(), &table);
#endif
    return table;
}

void SaveNumbersOfNewDevices(const QList<SerialDevice> &devices)
{
#ifdef Q_OS_WIN
    Q_UNUSED(devices);
#else
    NumberNewSerialDevices(devices);
#endif
}

QList<PortFacts> CurrentPorts(PortTable *table)
{
    *table = CurrentPortTable();
    QList<int> numbers;
    for (int n = kFirstPortNumber; n <= kLastPortNumber; ++n)
        numbers << n;
#ifdef Q_OS_WIN
    for (const Win32PortInfo &port : ListWin32Ports()) // in number order
        if (port.number > kLastPortNumber)
            numbers << port.number;
#endif
    return DescribePorts(numbers, table);
}

int ComNumberOf(const QString &text)
{
#ifdef Q_OS_WIN
    Q_UNUSED(text);
    return 0;
#else
    if (!text.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
        return 0;
    bool ok = false;
    const int n = text.mid(3).toInt(&ok);
    return ok && n >= kFirstPortNumber && n <= kLastPortNumber ? n : 0;
#endif
}

std::optional<PortTarget> ResolvePortTarget(const QString &text, const PortTable &table,
                                            QString *why)
{
    if (IsPortSelector(text))
        return selected(text, 0, text);
    if (!text.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
        return PortTarget{text, 0, text, {}};
#ifdef Q_OS_WIN
    Q_UNUSED(table);
    // The system's own names, COM1 to COM256: COM12 is as good as COM1.
    if (const std::optional<int> number = win32::ParseComName(text))
        return PortTarget{win32::ComName(*number), 0, win32::ComName(*number), {}};
    const int last = win32::kLastComNumber;
#else
    if (const int n = ComNumberOf(text)) {
        const QString name = PortText(n);
        const QString entry = table.device(n);
        if (IsPortSelector(entry))
            return selected(name, n, entry);
        return PortTarget{name, n, PortDeviceName(n, &table), {}};
    }
    const int last = kLastPortNumber;
#endif
    *why = QStringLiteral("'%1' is not a port: COM%2 to COM%3, or a device path")
               .arg(text)
               .arg(kFirstPortNumber)
               .arg(last);
    return std::nullopt;
}

QString SamePortWhy(const QList<PortTarget> &targets)
{
    for (qsizetype i = 0; i < targets.size(); ++i) {
        const PortTarget &t = targets[i];
        for (qsizetype j = 0; j < i; ++j) {
            const PortTarget &other = targets[j];
            if (other.name == t.name)
                return QStringLiteral("%1 is given twice").arg(t.name);
            if (!t.device.isEmpty() && DeviceNode(other.device) == DeviceNode(t.device))
                return QStringLiteral("%1 and %2 are the same device (%3)")
                    .arg(other.name, t.name, DeviceNode(t.device));
        }
    }
    return QString();
}
