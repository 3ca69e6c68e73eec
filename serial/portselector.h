#pragma once

#include "serial/snapshot.h"

#include <QList>
#include <QString>
#include <optional>

// A port named by what the board is, rather than by where the system put it
// this time: "serial:SERIAL", the adapter's USB serial number, or
// "usb:PATH", the physical USB socket (a /dev/serial/by-path name on Linux).
// Accepted wherever a port is: -p of flash and station, [Ports] entries.
struct PortSelector
{
    enum class Kind { SerialNumber, UsbPath };
    Kind kind = Kind::SerialNumber;
    QString value;

    QString text() const; // as typed: "serial:A9XXXXXX"
};

// Nothing when text is not a selector (a COM number, a device path).
std::optional<PortSelector> ParsePortSelector(const QString &text);
bool IsPortSelector(const QString &text);

// One device as a selector sees it.
struct SelectableDevice
{
    QString node;         // the device node, links resolved
    QString byId;         // the by-id link, where there is one
    QString byPath;       // the by-path link, where there is one
    QString serialNumber; // the USB serial number, where the system knows it

    // The selectors that name it: "serial:..." and "usb:...", where known.
    QString serialSelector() const;
    QString usbSelector() const;
};

// Every device of the snapshot that is there now, in a stable order.
QList<SelectableDevice> SelectableDevices(const SerialSnapshot &snapshot);
// The same for one device node; its node alone when the snapshot does not
// list it.
SelectableDevice SelectableDeviceOf(const QString &device, const SerialSnapshot &snapshot);

// What a selector found among the devices there now.
struct SelectorMatch
{
    QList<SelectableDevice> matches;
    // When there is not exactly one match: what was looked for and what was
    // found instead, in the user's words.
    QString why;
    bool unique() const { return matches.size() == 1; }
};

SelectorMatch MatchSelector(const PortSelector &selector, const SerialSnapshot &snapshot);

// The device a port entry or a -p leads to now: a selector's one match, else
// the text itself (a device path). Empty with why when a selector does not
// match exactly one device.
QString ResolvePortName(const QString &text, const SerialSnapshot &snapshot,
                        QString *why = nullptr);
