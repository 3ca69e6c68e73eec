/*
 * On Linux, reads the driver's serial flags, adds the low-latency one and writes them back; on
 * other systems it refuses the request.
 */
#include "serial/lowlatency.h"

#include <QSerialPort>

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

bool RequestLowLatency(QSerialPort &port)
{
#ifdef Q_OS_LINUX
    // The handle is -1 until the port is open, so the request must follow a successful open.
    const int fd = port.handle();
    if (fd < 0)
        return false;
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0)
        return false;
    if (info.flags & ASYNC_LOW_LATENCY)
        return true;
    info.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &info) == 0;
#else
    Q_UNUSED(port);
    return false;
#endif
}
