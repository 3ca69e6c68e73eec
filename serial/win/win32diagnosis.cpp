// Why a port cannot be opened, on Windows: the Win32 call and its error, in
// the words the other systems use for the same causes.
#include "serial/portdiagnosis.h"

#include "serial/win/win32ports.h"

PortProbe ProbeOfFailure(const OpenFailure &failure)
{
    PortProbe probe;
    switch (failure.failure) {
    case win32::Failure::Busy:
        // Ports open exclusively, and Windows does not tell who holds one.
        probe.state = PortProbe::Busy;
        break;
    case win32::Failure::Missing:
        probe.state = PortProbe::Missing;
        probe.detail = QStringLiteral("no such port");
        break;
    case win32::Failure::SpeedRefused:
        probe.state = PortProbe::SpeedRefused;
        probe.detail = failure.baud > 0 ? QString::number(failure.baud) : QString();
        break;
    case win32::Failure::NotSerial:
    case win32::Failure::Gone:
    case win32::Failure::Other:
        probe.state = PortProbe::Other;
        probe.detail = failure.text();
        break;
    }
    return probe;
}

QString DiagnosePortFailure(const QString &portText, const QString &device,
                            const OpenFailure &failure)
{
    return PortProbeLine(portText, device, ProbeOfFailure(failure));
}

PortProbe ProbePort(const QString &device, qint32 baud, std::optional<bool> *modemLines)
{
    if (device.isEmpty())
        return {PortProbe::Missing, QStringLiteral("no such port")};
    bool lines = false;
    if (const std::optional<Win32OpenFailure> failure = ProbeWin32Port(device, baud, &lines))
        return ProbeOfFailure(*failure);
    if (modemLines)
        *modemLines = lines;
    return {};
}
