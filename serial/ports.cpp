/*
 * Turns the text a user gives for a port into a PortTarget, and lists the ports with their facts
 * and selectors. ResolvePortTarget tries a selector first, then a path or bare name, then a COM
 * number, whose [Ports] entry may itself be a selector. Text that names no port gives nullopt and
 * a reason in why, while a selector that matches nothing still gives a target, with its device
 * empty and the reason in unmatched. Outside Windows, CurrentPortTable numbers new devices in
 * memory only; SaveNumbersOfNewDevices writes them to the store.
 */
#include "serial/ports.h"

#include "serial/portselector.h"
#include "serial/snapshot.h"
#include "serial/win/win32names.h"

#include <QDir>
#include <QFileInfo>
#ifdef Q_OS_WIN
#include "serial/win/win32ports.h"
#endif

namespace {

PortTarget selected(const QString &name, int number, const QString &selector)
{
    QString why;
    PortTarget t{name, number, ResolvePortName(selector, SerialSnapshot::Take(), &why), {}};
    // A selector given directly is its own name, so the reason stands alone. One reached through
    // COM3 gets the [Ports] entry put before it, to show where it was written.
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
    // The loop above has already added every number up to kLastPortNumber, with or without a
    // device, so only higher ones are appended and none appears twice.
    for (const Win32PortInfo &port : ListWin32Ports()) // in number order
        if (port.number > kLastPortNumber)
            numbers << port.number;
#endif
    return DescribePorts(numbers, table);
}

QList<PortSelectors> SelectorsOf(const QList<PortFacts> &ports)
{
    const SerialSnapshot system = SerialSnapshot::Take();
    // Made from the device's own facts, so one that matches at most one
    // device matches only it.
    const auto alone = [&system](const QString &selector) {
        const std::optional<PortSelector> s = ParsePortSelector(selector);
        // No match passes as well, so an unplugged device keeps its selector. With two matches the
        // result is empty, as the selector would not tell the devices apart.
        return s && MatchSelector(*s, system).matches.size() <= 1 ? selector : QString();
    };
    QList<PortSelectors> all;
    for (const PortFacts &f : ports) {
        const SelectableDevice d{f.device, f.stableName, f.byPath, f.serialNumber};
        PortSelectors named{alone(d.serialSelector()), alone(d.usbSelector()), 0};
        // Counted separately because alone drops an ambiguous selector without saying how many
        // devices matched. It stays 0 for a device without a serial number.
        if (!f.serialNumber.isEmpty())
            named.sharing =
                int(MatchSelector({PortSelector::Kind::SerialNumber, f.serialNumber}, system)
                        .matches.size());
        all << named;
    }
    return all;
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
    // With ports 1 to 8, com3 gives 3, while COM0, COM9 and COMx give 0, which callers can take as
    // "no number" because numbering starts above it.
    return ok && n >= kFirstPortNumber && n <= kLastPortNumber ? n : 0;
#endif
}

int SystemComNumberOf(const QString &device)
{
#ifdef Q_OS_WIN
    return win32::ParseComName(win32::ShortName(win32::DevicePath(device))).value_or(0);
#else
    Q_UNUSED(device);
    return 0;
#endif
}

std::optional<QString> PortPathOf(const QString &text, QString *why)
{
#ifdef Q_OS_WIN
    Q_UNUSED(why);
    return text;
#else
    // A slash marks the text as a path, which is returned unchanged and without a check that it
    // exists.
    if (text.isEmpty() || text.contains(QLatin1Char('/')))
        return text;
    // Qt's serial port would open a bare name under /dev without a word, so
    // a file meant in the working folder could send a run to the machine's
    // console UART instead.
    const QFileInfo here(QDir::current().absoluteFilePath(text));
    const QFileInfo dev(QStringLiteral("/dev/") + text);
    const bool isHere = here.exists() && !here.isDir();
    const bool isDev = dev.exists() && !dev.isDir();
    // Two names for one file are no conflict, as when the working folder is /dev itself.
    if (isHere && isDev && here.canonicalFilePath() != dev.canonicalFilePath()) {
        *why = QStringLiteral("'%1' is both %2 in the working folder and %3: give the path of the "
                              "one meant (./%1 or %3)")
                   .arg(text, here.absoluteFilePath(), dev.filePath());
        return std::nullopt;
    }
    // When neither exists the /dev name is returned, so an unplugged ttyUSB0 is later reported as
    // /dev/ttyUSB0.
    return isHere ? here.absoluteFilePath() : dev.filePath();
#endif
}

std::optional<PortTarget> ResolvePortTarget(const QString &text, const PortTable &table,
                                            QString *why)
{
    if (IsPortSelector(text))
        return selected(text, 0, text);
    // Anything that starts with COM, in either case, is never tried as a path here; a file called
    // comport has to be given as ./comport.
    if (!text.startsWith(QLatin1String("COM"), Qt::CaseInsensitive)) {
        const std::optional<QString> path = PortPathOf(text, why);
        if (!path)
            return std::nullopt;
        return PortTarget{text, 0, *path, {}};
    }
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
        // Resolved here and not by PortDeviceName, which returns the entry as written when nothing
        // matches and so would lose the reason.
        if (IsPortSelector(entry))
            return selected(name, n, entry);
        // A number without an entry also succeeds, with both device and unmatched empty, so
        // callers must check device.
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
        // Looking only at earlier targets compares each pair once and names the two in the order
        // given.
        for (qsizetype j = 0; j < i; ++j) {
            const PortTarget &other = targets[j];
            if (other.name == t.name)
                return QStringLiteral("%1 is given twice").arg(t.name);
            // Targets without a device are left out, or two unmatched ones would pass for the same
            // device. Comparing nodes finds COM1 and /dev/ttyUSB0 to be one when the entry leads
            // there.
            if (!t.device.isEmpty() && DeviceNode(other.device) == DeviceNode(t.device))
                return QStringLiteral("%1 and %2 are the same device (%3)")
                    .arg(other.name, t.name, DeviceNode(t.device));
        }
    }
    return QString();
}
