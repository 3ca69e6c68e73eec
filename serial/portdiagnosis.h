#pragma once

#include <optional>

#include <QString>
#ifdef Q_OS_WIN
#include "serial/win/win32link.h"
#else
#include <QSerialPort>
#endif

// Why a serial device can or cannot be opened, in terms a user can act on.
// The window's port message, the command line's errors and its list of ports
// all say it the same way.

struct PortProbe
{
    enum State { Openable, Missing, NoPermission, Busy, SpeedRefused, Other };
    State state = Openable;
    // Missing: what is missing; NoPermission: the fix; Busy: who holds it,
    // e.g. "minicom (pid 1234)", empty when that cannot be found out;
    // SpeedRefused: the rate; Other: the system's own words.
    QString detail;

    // The cause as a user reads it: "busy: held by minicom (pid 1234)",
    // "not present: no such device", "can be opened".
    QString Text() const;
};

// A word or two for a column of ports: "openable", "missing",
// "no permission", "busy", "speed refused", "error".
QString PortStateName(PortProbe::State state);

#ifdef Q_OS_WIN
// What an open that failed reported: the Win32 call, its error and the
// system's words for it.
using OpenFailure = Win32OpenFailure;
// The cause of such a failure. Windows cannot tell who holds a port.
PortProbe ProbeOfFailure(const OpenFailure &failure);
#else
// What an open that failed reported.
struct OpenFailure
{
    QSerialPort::SerialPortError error = QSerialPort::UnknownError;
    QString errorText; // QSerialPort::errorString()
    qint32 baud = 0;   // the rate asked for
    // It opened, but the driver runs another rate than the one asked for.
    bool speedRefused = false;
};
OpenFailure OpenFailureOf(const QSerialPort &port, qint32 baud);

// What the system tells about a device that failed to open; the
// classification below is a function of these alone.
struct PortFailureFacts
{
    QString device; // empty: no device is recorded for the port
    OpenFailure failure;
    int systemError = 0;      // the errno the open met, 0 when none is known
    bool lockRefused = false; // the device's lock file could not be taken
    QString lockFile;         // a lock file for the device that exists, if any
    bool nodeExists = true;
    bool accessible = true; // the user may read and write the device node
    // The program the lock file names, "minicom (pid 1234)"; empty when
    // there is none, or it cannot be seen.
    QString lockHolder;
    // Every process seen with the device open (only another user's cannot
    // be seen); looked for when no lock file names a holder.
    QString openers;
    // Who may open the device node, for the fix of a missing permission.
    QString userName;            // this process's user
    QString ownerName;           // the node's owner
    QString groupName;           // the node's group
    bool systemGroup = false;    // the group is the superuser's (gid 0): no one to add to it
    uint mode = 0;               // the node's st_mode (type and permission bits); 0 unknown
    bool userInGroup = false;    // the group database lists the user in the group
    bool sessionInGroup = false; // this process has the group already
};

PortProbe ClassifyPortFailure(const PortFailureFacts &facts);

// Looks up the facts for a device whose open just failed.
PortFailureFacts GatherPortFailureFacts(const QString &device, const OpenFailure &failure);

#endif

// The port, its device and the cause on one line:
// "COM1 (/dev/ttyUSB0): busy: held by minicom (pid 1234)". portText may be
// empty (a device opened by path), device too (none recorded).
QString PortProbeLine(const QString &portText, const QString &device, const PortProbe &probe);

// All of the above for an open of device that failed.
QString DiagnosePortFailure(const QString &portText, const QString &device,
                            const OpenFailure &failure);

// Whether device can be opened now (8N1 at baud), and if not, why. Opens and
// closes it when it can: that toggles its modem lines, which resets some
// boards. Once opened, modemLines (when given) says whether DTR and RTS can
// be set there (SerialLink::canSetModemLines).
PortProbe ProbePort(const QString &device, qint32 baud = 9600,
                    std::optional<bool> *modemLines = nullptr);
