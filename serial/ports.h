#pragma once

// The front ends' one way to the system's ports: what a -p (or a slot, or a
// saved port) leads to, the [Ports] table as a run numbers it, and why
// several targets may not run together. The window's port selector, the
// command line and the station all come here; what lies behind (numbering,
// selectors, the system's list, serial/linux/ and serial/win/) is theirs
// only through this.

#include "serial/portfacts.h"
#include "serial/portnames.h"
#include "serial/portnumbering.h"

#include <QList>
#include <QString>

#include <optional>

// Where a flash goes: a COM number or a device path, and the device it
// stands for.
struct PortTarget
{
    QString name;   // as the user knows it: "COM1", or the device path
    int number = 0; // the COM number; 0 for a device path
    QString device; // the system's name for it
    // A serial: or usb: selector (given, or a [Ports] entry) that matches no
    // device or several: why, naming what was found. A run on it ends there.
    QString unmatched;
};

// The [Ports] table as the window's start-up would number it now: the
// saved entries, and each device the system lists that has no number yet
// given the next free one, in memory only (the command line and the station
// never write the settings). On Windows, the system's own names.
PortTable CurrentPortTable();

// The window's start-up and its list dropping down: each of devices with no
// number yet gets one, saved (on Windows the system names its ports).
void SaveNumbersOfNewDevices(const QList<SerialDevice> &devices);

// What `hexvane ports` lists: COM1 to COM8 as CurrentPortTable() numbers them;
// on Windows, which numbers its ports itself, every other COM port the
// system has too (COM9, COM12, COM200), in order. The window's selector
// keeps COM1 to COM8.
QList<PortFacts> CurrentPorts(PortTable *table);

// The -p selectors that name a port's device alone, as `hexvane ports`
// suggests them: the two ports of a dual adapter share one serial number, and
// serial: would match both (and be refused).
struct PortSelectors
{
    QString serial;  // serial:SERIAL, where no other device reports that number
    QString usb;     // usb:PATH, where no other device is in that socket
    int sharing = 0; // the devices that report the serial number (0: none known)
};
// One for each of ports, looking at the system once.
QList<PortSelectors> SelectorsOf(const QList<PortFacts> &ports);

// The COM number text names (COM1 to COM8, not on Windows), else 0.
int ComNumberOf(const QString &text);

// The COM number the system itself gives device (Windows: COM12, \\.\COM12);
// 0 elsewhere, and for any other name.
int SystemComNumberOf(const QString &device);

// The device a -p that is neither COMn nor a selector names. A bare name
// (no '/': "ttyUSB0", "d1") is the file of that name in the working folder
// when there is one, else the one under /dev; both there is ambiguous:
// nothing, with why naming both. A path stands as it is. On Windows, text.
std::optional<QString> PortPathOf(const QString &text, QString *why);

// Where text leads: COMn through table, serial:SERIAL or usb:PATH to the
// one device that matches now (else with unmatched set), anything else as a
// device path (PortPathOf). Nothing, with why for a usage error, when text
// looks like a COM name but is not one of the numbers, or is a bare name of
// two files.
std::optional<PortTarget> ResolvePortTarget(const QString &text, const PortTable &table,
                                            QString *why);

// Why the targets may not run together: one named twice, or two names for
// one device (two runs would interleave on it). Empty when they may.
QString SamePortWhy(const QList<PortTarget> &targets);
