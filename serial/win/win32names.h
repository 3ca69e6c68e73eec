#pragma once

// COM port names as Windows knows them, what a failed Win32 call on a port
// means to the user, and the ids in a device's instance path. Plain logic
// with the Win32 error numbers written out, so it builds and is tested on
// every system; the Win32 link and the port list build on it.

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>

namespace win32 {

// The COM numbers Windows hands out.
inline constexpr int kFirstComNumber = 1;
inline constexpr int kLastComNumber = 256;

// The number of "COM12", "com12", "COM12:" or "\\.\COM12"; nullopt for any
// other name, and for COM0, COM257, COM012.
std::optional<int> ParseComName(const QString &name);

// "COM12".
QString ComName(int number);

// What CreateFile opens for a port: "\\.\COM12". COM1 to COM9 open without
// the prefix too, COM10 and up only with it, so it is always given; the
// same for a driver's own names ("CNCA0"). A name that has it is kept.
QString DevicePath(const QString &name);

// The short name back from a device path: "COM12" for "\\.\COM12".
QString ShortName(const QString &devicePath);

// The COM numbers among names (as the system's list of ports has them),
// each once, in order; other names are left out.
QList<int> ComNumbers(const QStringList &names);

// The Win32 error numbers the link acts on (winerror.h).
namespace error {
inline constexpr unsigned long kInvalidFunction = 1;
inline constexpr unsigned long kFileNotFound = 2;
inline constexpr unsigned long kPathNotFound = 3;
inline constexpr unsigned long kAccessDenied = 5;
inline constexpr unsigned long kInvalidHandle = 6;
inline constexpr unsigned long kNotReady = 21;
inline constexpr unsigned long kBadCommand = 22;
inline constexpr unsigned long kGenFailure = 31;
inline constexpr unsigned long kSharingViolation = 32;
inline constexpr unsigned long kHandleEof = 38;
inline constexpr unsigned long kNotSupported = 50;
inline constexpr unsigned long kDevNotExist = 55;
inline constexpr unsigned long kInvalidParameter = 87;
inline constexpr unsigned long kBrokenPipe = 109;
inline constexpr unsigned long kInvalidName = 123;
inline constexpr unsigned long kBusy = 170;
inline constexpr unsigned long kNoSuchDevice = 433;
inline constexpr unsigned long kOperationAborted = 995;
inline constexpr unsigned long kIoDevice = 1117;
inline constexpr unsigned long kDeviceNotConnected = 1167;
inline constexpr unsigned long kDeviceRemoved = 1617;
} // namespace error

// Which call on the port failed: CreateFile; SetCommState for the line's
// speed and framing; the rest of setting the port up (GetCommState,
// SetCommTimeouts, SetCommMask); reading, writing, waiting for events.
enum class Step { Open, SetSpeed, Setup, Io };

enum class Failure {
    Busy,         // another program has the port open (Windows opens ports exclusively)
    Missing,      // no port of that name
    SpeedRefused, // the driver does not take the speed (or the framing)
    NotSerial,    // the name opens something that is not a serial port
    Gone,         // the device went away: unplugged, switched off
    Other,        // anything else: the system's own words tell
};

Failure ClassifyError(Step step, unsigned long systemError);

// A word or two for a column of ports, as the Linux causes read: "busy",
// "missing", "speed refused", "not serial", "gone", "error".
QString FailureName(Failure failure);

// The cause as a user reads it: "busy: another program has the port open",
// "not present: no such port", "speed refused: the driver does not accept
// 600 bps". systemText is FormatMessage's text of the error, for Other.
QString FailureText(Failure failure, qint32 baud, unsigned long systemError,
                    const QString &systemText);

// What a device's instance path tells of it: the USB ids, and the serial
// number where the path holds one rather than a place the system made up.
//   USB\VID_0403&PID_6001\A9XXXXXX              0403:6001, A9XXXXXX
//   USB\VID_2341&PID_0043\7&2A4B1C3&0&2         2341:0043 (no serial number)
//   FTDIBUS\VID_0403+PID_6001+A9XXXXXXA\0000    0403:6001, A9XXXXXX
struct DeviceIds
{
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
    QString serialNumber;
};
DeviceIds ParseInstanceId(const QString &instanceId);

} // namespace win32
