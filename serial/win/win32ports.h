#pragma once

#include "serial/win/win32link.h"
#include "serial/win/win32names.h"

#include <QList>
#include <QString>
#include <optional>

// A COM port as the system lists it: the port names from
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (every port a driver has made,
// Plug and Play or not), the facts from SetupAPI where the port is a device
// it knows (USB adapters, PCI and ACPI UARTs).
struct Win32PortInfo
{
    int number = 0;       // 5 for COM5
    QString name;         // "COM5"
    QString driverDevice; // the driver's own name, "\Device\VCP0", where listed
    QString friendlyName; // "USB Serial Port (COM5)"
    QString description;  // "USB Serial Port"
    QString manufacturer; // "FTDI"
    QString instanceId;   // "FTDIBUS\VID_0403+PID_6001+A9XXXXXXA\0000"
    QString service;      // the port's driver service: "FTSER2K", "usbser"
    QString serialNumber; // from the instance id, where it holds one
    // The socket it is in, as SetupAPI's location path has it
    // ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"): what usb:PATH names.
    QString locationPath;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
};

// Every COM port the system lists now, in number order.
QList<Win32PortInfo> ListWin32Ports();

// The one with that number, if listed.
std::optional<Win32PortInfo> FindWin32Port(int number, const QList<Win32PortInfo> &ports);

// How the driver of the port named name ("COM5") carries the line, from
// its service; Unknown when the system does not say.
SerialLink::Pacing PacingOfWin32Port(const QString &name);

// Whether name can be opened now at baud (8N1): nullopt when it can, else
// why not. Opens and closes it when it can: that toggles its modem lines,
// which resets some boards.
std::optional<Win32OpenFailure> ProbeWin32Port(const QString &name, qint32 baud = 9600,
                                               bool *modemLines = nullptr);
