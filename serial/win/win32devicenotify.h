#pragma once

#include <QString>

#include <functional>
#include <memory>

// The system's word that a device came or went: WM_DEVICECHANGE to a hidden
// window of the program's, for COM port interfaces (registered, so a USB
// adapter's port is told of) and for ports as Windows broadcasts them to
// every top-level window (a port without Plug and Play). Nothing runs
// between messages; the thread's event loop delivers them.
class Win32DeviceNotify
{
public:
    explicit Win32DeviceNotify(std::function<void()> changed);
    ~Win32DeviceNotify();
    Win32DeviceNotify(const Win32DeviceNotify &) = delete;
    Win32DeviceNotify &operator=(const Win32DeviceNotify &) = delete;

    // False when the window or the registration could not be made.
    bool active() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Whether Windows has a device named name ("COM5") now, by its DOS device
// name (QueryDosDeviceW): there before it is opened, gone once unplugged.
bool Win32PortPresent(const QString &name);
