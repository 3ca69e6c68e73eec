#include "serial/pacing.h"

#include <QDir>
#include <QFileInfo>

SerialLink::Pacing PacingOfDriver(const QString &driver)
{
    // USB-serial adapters and on-board UARTs send at the line speed.
    static const char *const paced[] = {"ftdi_sio", "cp210x",     "ch341",    "ch341-uart",
                                        "pl2303",   "serial8250", "8250",     "serial",
                                        "pch_uart", "ark3116",    "oti6858",  "mos7720",
                                        "mos7840",  "keyspan",    "io_ti",    "ti_usb_3410_5052",
                                        "f81232",   "f81534",     "xr_serial"};
    for (const char *name : paced) {
        if (driver == QLatin1String(name))
            return SerialLink::Pacing::Paced;
    }
    if (driver == QLatin1String("cdc_acm") || driver == QLatin1String("pty") ||
        driver == QLatin1String("usbserial_generic"))
        return SerialLink::Pacing::Unpaced;
    return SerialLink::Pacing::Unknown;
}

SerialLink::Pacing PacingOfWindowsService(const QString &service)
{
    // The vendors' adapter drivers (FTDI's port driver under FTDIBUS, Silicon
    // Labs, WCH for the CH340/CH341 and CH343, Prolific) and Windows' own
    // driver for on-board UARTs.
    static const char *const paced[] = {"FTSER2K",      "silabser", "CH341SER",
                                        "CH341SER_A64", "CH343SER", "CH343SER_A64",
                                        "Ser2pl",       "Ser2pl64", "Serial"};
    for (const char *name : paced) {
        if (service.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return SerialLink::Pacing::Paced;
    }
    // Windows' CDC-ACM driver: the USB device takes whole packets.
    if (service.compare(QLatin1String("usbser"), Qt::CaseInsensitive) == 0)
        return SerialLink::Pacing::Unpaced;
    return SerialLink::Pacing::Unknown;
}

QString TtyDriverOf(const QString &name, const QString &sysfs)
{
    const QString top = QFileInfo(sysfs + QStringLiteral("/devices")).canonicalFilePath();
    QString device =
        QFileInfo(QStringLiteral("%1/class/tty/%2/device").arg(sysfs, name)).canonicalFilePath();
    // A device sits a few levels below its driver's at most; the bound only
    // guards against a tree that is not what the kernel makes.
    for (int level = 0; level < 8 && !device.isEmpty(); ++level) {
        // The driver's link leads to BUS/drivers/NAME.
        const QFileInfo driver(QFileInfo(device + QStringLiteral("/driver")).symLinkTarget());
        const QString bus =
            driver.fileName().isEmpty()
                ? QFileInfo(QFileInfo(device + QStringLiteral("/subsystem")).symLinkTarget())
                      .fileName()
                : QFileInfo(driver.path()).dir().dirName();
        if (bus != QLatin1String("serial-base"))
            return driver.fileName();
        device = QFileInfo(device).path();
        if (device == top || !device.startsWith(top + QLatin1Char('/')))
            break;
    }
    return {};
}
