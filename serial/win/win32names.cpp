/*
 * Turns port names, Win32 error numbers and device instance ids into plain values and wording,
 * working on its arguments alone without asking the system. ParseComName decides what counts as a
 * COM name, and DevicePath, ShortName and ComNumbers rely on it, so they agree on which spellings
 * mean the same port. Errors go through two stages: ClassifyError reduces a step and an error
 * number to a Failure, which FailureText or FailureName then puts into words. No state is kept
 * between calls, so they can come in any order.
 */
#include "serial/win/win32names.h"

#include <QRegularExpression>
#include <algorithm>

namespace win32 {

namespace {

// The Win32 device namespace. CreateFile needs it for COM10 and above, and it works for the lower
// numbers too.
const QString kDevicePrefix = QStringLiteral("\\\\.\\");

} // namespace

// Strips the optional decorations first, then checks strictly: "\\.\com12:" loses its prefix and
// colon and gives 12.
std::optional<int> ParseComName(const QString &name)
{
    QString s = name.trimmed();
    if (s.startsWith(kDevicePrefix))
        s = s.mid(kDevicePrefix.size());
    if (s.endsWith(QLatin1Char(':')))
        s.chop(1);
    // Four characters are "COM" and one digit, so digits below is never empty.
    if (s.size() < 4 || !s.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
        return std::nullopt;
    const QString digits = s.mid(3);
    // "COM012" names no port: Windows' names have no leading zeros.
    if (digits.startsWith(QLatin1Char('0')))
        return std::nullopt;
    // toInt would also accept a sign, so "COM+5" has to be turned away here.
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    // ok is false when the digits overflow an int; the range check covers the rest.
    bool ok = false;
    const int number = digits.toInt(&ok);
    if (!ok || number < kFirstComNumber || number > kLastComNumber)
        return std::nullopt;
    return number;
}

QString ComName(int number)
{
    return QStringLiteral("COM") + QString::number(number);
}

// A prefixed name comes back as it is, so applying this twice does no harm. "com12:" becomes
// "\\.\COM12"; a name that is not a COM name keeps its spelling behind the prefix.
QString DevicePath(const QString &name)
{
    const QString s = name.trimmed();
    if (s.startsWith(kDevicePrefix))
        return s;
    if (const auto number = ParseComName(s))
        return kDevicePrefix + ComName(*number);
    return kDevicePrefix + s;
}

QString ShortName(const QString &devicePath)
{
    if (const auto number = ParseComName(devicePath))
        return ComName(*number);
    return devicePath.startsWith(kDevicePrefix) ? devicePath.mid(kDevicePrefix.size()) : devicePath;
}

QList<int> ComNumbers(const QStringList &names)
{
    QList<int> numbers;
    for (const QString &name : names) {
        if (const auto number = ParseComName(name))
            numbers.append(*number);
    }
    // unique drops only neighbouring duplicates, so the sort must come first. COM10, com3 and COM3
    // give 3, 10.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// The step matters because one number can mean different things: kAccessDenied is Busy at Open but
// Gone later. Open always returns from its own case, while the other steps fall through to the
// shared list when their own checks do not match.
Failure ClassifyError(Step step, unsigned long e)
{
    using namespace error;
    switch (step) {
    case Step::Open:
        // Ports open exclusively: a port that is there but refused is held.
        if (e == kAccessDenied || e == kSharingViolation || e == kBusy)
            return Failure::Busy;
        if (e == kFileNotFound || e == kPathNotFound || e == kDevNotExist || e == kInvalidName ||
            e == kNoSuchDevice || e == kDeviceNotConnected || e == kDeviceRemoved || e == kNotReady)
            return Failure::Missing;
        return Failure::Other;
    case Step::SetSpeed:
        if (e == kInvalidParameter || e == kNotSupported || e == kInvalidFunction)
            return Failure::SpeedRefused;
        break;
    // Checked before the shared list, which would otherwise report kInvalidHandle as Gone.
    case Step::Setup:
        // A name that opens a file or another kind of device.
        if (e == kInvalidFunction || e == kNotSupported || e == kInvalidHandle)
            return Failure::NotSerial;
        break;
    case Step::Io:
        break;
    }
    // Past the open, these are what a USB adapter pulled out (or a device
    // that closed its end) answers to every call.
    if (e == kAccessDenied || e == kBadCommand || e == kGenFailure || e == kOperationAborted ||
        e == kDeviceNotConnected || e == kDeviceRemoved || e == kDevNotExist ||
        e == kInvalidHandle || e == kHandleEof || e == kBrokenPipe || e == kIoDevice ||
        e == kNoSuchDevice)
        return Failure::Gone;
    return Failure::Other;
}

QString FailureName(Failure failure)
{
    switch (failure) {
    case Failure::Busy:
        return QStringLiteral("busy");
    case Failure::Missing:
        return QStringLiteral("missing");
    case Failure::SpeedRefused:
        return QStringLiteral("speed refused");
    case Failure::NotSerial:
        return QStringLiteral("not serial");
    case Failure::Gone:
        return QStringLiteral("gone");
    case Failure::Other:
        break;
    }
    return QStringLiteral("error");
}

// baud is used only for SpeedRefused, and the system's number and words only for Other.
QString FailureText(Failure failure, qint32 baud, unsigned long systemError,
                    const QString &systemText)
{
    switch (failure) {
    case Failure::Busy:
        return QStringLiteral("busy: another program has the port open");
    case Failure::Missing:
        return QStringLiteral("not present: no such port");
    case Failure::SpeedRefused:
        return QStringLiteral("speed refused: the driver does not accept %1 bps").arg(baud);
    case Failure::NotSerial:
        return QStringLiteral("not a serial port");
    case Failure::Gone:
        return QStringLiteral("the device is gone (unplugged or switched off)");
    case Failure::Other:
        break;
    }
    QString text = systemText.trimmed();
    // The full stop goes because the number follows: "The parameter is incorrect." with 87 becomes
    // "The parameter is incorrect (error 87)".
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (text.isEmpty())
        text = QStringLiteral("system error");
    return text + QStringLiteral(" (error %1)").arg(systemError);
}

// Without a VID and PID pair the result stays at its defaults; a serial number is filled in only
// when the id carries a real one.
DeviceIds ParseInstanceId(const QString &instanceId)
{
    DeviceIds ids;
    static const QRegularExpression vidPid(QStringLiteral("VID_([0-9A-F]{4})[&+]PID_([0-9A-F]{4})"),
                                           QRegularExpression::CaseInsensitiveOption);
    const auto match = vidPid.match(instanceId);
    if (!match.hasMatch())
        return ids;
    // Four hex digits always fit 16 bits, so the conversion needs no check.
    ids.vendorId = quint16(match.captured(1).toUShort(nullptr, 16));
    ids.productId = quint16(match.captured(2).toUShort(nullptr, 16));

    const QStringList parts = instanceId.split(QLatin1Char('\\'));
    if (parts.size() < 2)
        return ids;
    const QString bus = parts.at(0).toUpper();
    if (bus == QLatin1String("FTDIBUS")) {
        // VID_0403+PID_6001+<serial><channel letter>
        const QStringList fields = parts.at(1).split(QLatin1Char('+'));
        // The last character is the channel, not part of the serial: "AB12CDA" gives "AB12CD". A
        // field of one character would leave nothing, so it is skipped.
        if (fields.size() >= 3 && fields.at(2).size() > 1)
            ids.serialNumber = fields.at(2).chopped(1);
        return ids;
    }
    // An instance part with '&' is a place the system made up, as for a
    // device with no serial number (or one interface of a composite one).
    if (bus == QLatin1String("USB") && parts.size() >= 3 &&
        !parts.at(1).contains(QLatin1String("&MI_"), Qt::CaseInsensitive) &&
        !parts.at(2).contains(QLatin1Char('&')) && !parts.at(2).isEmpty())
        ids.serialNumber = parts.at(2);
    return ids;
}

} // namespace win32
