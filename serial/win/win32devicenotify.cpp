/*
 * Turns the system's device-change messages into calls of one callback, through a hidden window
 * whose user data points at the callback kept in Private. The constructor makes the window, stores
 * that pointer and then registers for COM port interfaces, stopping early when there is no window.
 * The check for a port's presence stands apart and shares none of this state.
 */
#include "serial/win/win32devicenotify.h"

#include <vector>

#include <windows.h>

#include <dbt.h>

namespace {

// GUID_DEVINTERFACE_COMPORT
const GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const wchar_t kWindowClass[] = L"HexvaneDeviceNotify";

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DEVICECHANGE &&
        (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE ||
         wParam == DBT_DEVNODES_CHANGED)) {
        // Zero until the constructor stores the pointer, so messages sent while the window is
        // being created call nothing.
        if (auto *changed =
                reinterpret_cast<std::function<void()> *>(GetWindowLongPtrW(window, GWLP_USERDATA)))
            (*changed)();
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

struct Win32DeviceNotify::Private
{
    // The window holds a bare pointer to this member, so it must keep its address for as long as
    // the window lives.
    std::function<void()> changed;
    HWND window = nullptr;
    HDEVNOTIFY registration = nullptr;
};

Win32DeviceNotify::Win32DeviceNotify(std::function<void()> changed) : d(new Private)
{
    d->changed = std::move(changed);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW type = {};
    type.lpfnWndProc = windowProc;
    type.hInstance = instance;
    type.lpszClassName = kWindowClass;
    RegisterClassW(&type); // fails harmlessly when a watch before made it
    // Top-level and never shown, not message-only: broadcasts reach only
    // top-level windows.
    d->window = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                instance, nullptr);
    if (!d->window)
        return;
    SetWindowLongPtrW(d->window, GWLP_USERDATA, LONG_PTR(&d->changed));
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kComPortInterface;
    d->registration = RegisterDeviceNotificationW(d->window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

Win32DeviceNotify::~Win32DeviceNotify()
{
    // Goes first because the registration names the window as its recipient. DestroyWindow works
    // only on the thread that created the window, so this object must be destroyed there.
    if (d->registration)
        UnregisterDeviceNotification(d->registration);
    if (d->window)
        DestroyWindow(d->window);
}

bool Win32DeviceNotify::active() const
{
    return d->window && d->registration;
}

bool Win32PortPresent(const QString &name)
{
    if (name.isEmpty())
        return false;
    // "\\.\COM12" and "COM12" name the same device.
    QString device = name;
    if (device.startsWith(QLatin1String("\\\\.\\")))
        device = device.mid(4);
    // The target path is discarded: a nonzero length alone means the name exists.
    std::vector<wchar_t> target(1024);
    return QueryDosDeviceW(reinterpret_cast<const wchar_t *>(device.utf16()), target.data(),
                           DWORD(target.size())) != 0;
}
