/*
 * Reads the driver's serial_struct, changes the low-latency bit and writes the whole struct back,
 * since the driver takes no single flag. Both directions need the port's descriptor, so a restore
 * has to come before the port is closed. Callers reach them through a replaceable pair kept for
 * the whole process.
 */
#include "serial/linux/lowlatency.h"

#include <QSerialPort>
#include <utility>

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

std::optional<int> RequestLowLatency(QSerialPort &port)
{
#ifdef Q_OS_LINUX
    const int fd = port.handle();
    if (fd < 0)
        return std::nullopt;
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0)
        return std::nullopt;
    // Already on, perhaps by another's choice: returning nothing keeps the caller from switching
    // it off later.
    if (info.flags & ASYNC_LOW_LATENCY)
        return std::nullopt;
    const int before = info.flags;
    info.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &info) != 0)
        return std::nullopt;
    return before;
#else
    Q_UNUSED(port);
    return std::nullopt;
#endif
}

bool RestoreSerialFlags(QSerialPort &port, int flags)
{
#ifdef Q_OS_LINUX
    const int fd = port.handle();
    if (fd < 0)
        return false;
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0)
        return false;
    // Only the bit this program changed: the driver may have changed others
    // since (a custom divisor, for one).
    info.flags = (info.flags & ~ASYNC_LOW_LATENCY) | (flags & ASYNC_LOW_LATENCY);
    return ::ioctl(fd, TIOCSSERIAL, &info) == 0;
#else
    Q_UNUSED(port);
    Q_UNUSED(flags);
    return false;
#endif
}

namespace {
LowLatencyDriver &driver()
{
    static LowLatencyDriver d{RequestLowLatency, RestoreSerialFlags};
    return d;
}
} // namespace

LowLatencyDriver SetLowLatencyDriver(LowLatencyDriver replacement)
{
    // Each member is filled in by itself, so the stored pair can always be called, even if only
    // one was replaced.
    if (!replacement.request)
        replacement.request = RequestLowLatency;
    if (!replacement.restore)
        replacement.restore = RestoreSerialFlags;
    return std::exchange(driver(), std::move(replacement));
}

const LowLatencyDriver &CurrentLowLatencyDriver()
{
    return driver();
}
