/*
 * Builds the list of COM ports by merging two sources under the COM number: the registry's
 * SERIALCOMM map first, then what SetupAPI knows of present devices. A port found in only one of
 * them is still listed, with the other's fields left unset. The pacing lookup makes a new list and
 * picks one port's driver service from it, while the probe uses no list and really opens the port
 * through a Win32Link.
 */
#include "serial/win/win32ports.h"

#include "serial/pacing.h"

#include <QMap>
#include <vector>

#include <windows.h>

#include <setupapi.h>

namespace {

// Devices that are COM ports by their interface, and the Ports class (some
// drivers register only one of the two).
const GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID kPortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

QString RegistryString(HKEY key, const wchar_t *valueName)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0)
        return {};
    // Size is in bytes, and a registry string may be stored without its terminator, so one zeroed
    // character is added: 10 bytes for "COM5" with its terminator give room for 6 characters.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE *>(buffer.data()),
                         &size) != ERROR_SUCCESS)
        return {};
    return QString::fromWCharArray(buffer.data());
}

// Driver device -> port name, as the system's map of serial ports has them.
QMap<QString, QString> SerialCommMap()
{
    QMap<QString, QString> map;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return map;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD nameLength = DWORD(std::size(name));
        DWORD type = 0;
        wchar_t value[512];
        // Holds back one character for the terminator written below: at most 1022 bytes come in,
        // so the index is at most 511, the last element.
        DWORD valueSize = sizeof(value) - sizeof(wchar_t);
        const LONG status = RegEnumValueW(key, i, name, &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE *>(value), &valueSize);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        // An entry that is no plain string or does not fit the buffers is passed over; the next
        // index is still tried.
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        value[valueSize / sizeof(wchar_t)] = L'\0';
        map.insert(QString::fromWCharArray(name, int(nameLength)),
                   QString::fromWCharArray(value).trimmed());
    }
    RegCloseKey(key);
    return map;
}

QString DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property)
{
    DWORD type = 0;
    DWORD size = 0;
    // Called only to learn the size. It is expected to fail for want of a buffer, so its result is
    // ignored and a size of zero means the device lacks the property.
    SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                           reinterpret_cast<BYTE *>(buffer.data()), size, nullptr))
        return {};
    return QString::fromWCharArray(buffer.data()).trimmed();
}

// What SetupAPI knows of present devices of one kind, by port name.
void AddSetupFacts(const GUID &guid, DWORD flags, QMap<int, Win32PortInfo> &ports)
{
    // The flags tell SetupAPI how to read the GUID: as an interface class with
    // DIGCF_DEVICEINTERFACE, as a setup class with 0.
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | flags);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        const QString portName = RegistryString(key, L"PortName");
        RegCloseKey(key);
        const auto number = win32::ParseComName(portName);
        if (!number)
            continue;
        // Creates the entry when SERIALCOMM did not have the port, which is why number and name
        // are set again below. A filled instanceId marks an entry as done, so the first device
        // found for a number keeps it.
        Win32PortInfo &info = ports[*number];
        if (!info.instanceId.isEmpty())
            continue; // already seen through the other list
        info.number = *number;
        info.name = win32::ComName(*number);
        info.friendlyName = DeviceProperty(set, device, SPDRP_FRIENDLYNAME);
        info.description = DeviceProperty(set, device, SPDRP_DEVICEDESC);
        info.manufacturer = DeviceProperty(set, device, SPDRP_MFG);
        info.service = DeviceProperty(set, device, SPDRP_SERVICE);
        // A list of strings: the first is the path through the buses.
        info.locationPath = DeviceProperty(set, device, SPDRP_LOCATION_PATHS);
        wchar_t id[1024];
        if (SetupDiGetDeviceInstanceIdW(set, &device, id, DWORD(std::size(id)), nullptr)) {
            info.instanceId = QString::fromWCharArray(id);
            const win32::DeviceIds ids = win32::ParseInstanceId(info.instanceId);
            info.vendorId = ids.vendorId;
            info.productId = ids.productId;
            info.serialNumber = ids.serialNumber;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

} // namespace

// The map is keyed by number, not name, so each port appears once and COM2 comes before COM10.
QList<Win32PortInfo> ListWin32Ports()
{
    QMap<int, Win32PortInfo> ports;
    const QMap<QString, QString> map = SerialCommMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const auto number = win32::ParseComName(it.value());
        if (!number)
            continue;
        Win32PortInfo &info = ports[*number];
        info.number = *number;
        info.name = win32::ComName(*number);
        info.driverDevice = it.key();
    }
    // The interface list goes first, so its facts stand for a device that is in both lists; the
    // Ports class then adds the rest.
    AddSetupFacts(kComPortInterface, DIGCF_DEVICEINTERFACE, ports);
    AddSetupFacts(kPortsClass, 0, ports);
    return ports.values();
}

std::optional<Win32PortInfo> FindWin32Port(int number, const QList<Win32PortInfo> &ports)
{
    for (const Win32PortInfo &info : ports) {
        if (info.number == number)
            return info;
    }
    return std::nullopt;
}

// Walks the registry and SetupAPI on each call, so callers that ask often should keep the answer,
// as Win32Link::pacing() does. A name without a COM number, such as "CNCA0", gives Unknown.
SerialLink::Pacing PacingOfWin32Port(const QString &name)
{
    const std::optional<int> number = win32::ParseComName(name);
    const std::optional<Win32PortInfo> info =
        number ? FindWin32Port(*number, ListWin32Ports()) : std::nullopt;
    return info ? PacingOfWindowsService(info->service) : SerialLink::Pacing::Unknown;
}

// Opening sets the line and raises DTR and RTS, so the device may notice a probe; closing puts the
// saved line settings and timeouts back.
std::optional<Win32OpenFailure> ProbeWin32Port(const QString &name, qint32 baud, bool *modemLines)
{
    Win32Link link;
    const std::optional<Win32OpenFailure> failure = link.open(name, EightNOne(baud));
    // Must be read before close(), since canSetModemLines() is false for a closed link. A failed
    // open reports false.
    if (modemLines)
        *modemLines = !failure && link.canSetModemLines();
    link.close();
    return failure;
}
