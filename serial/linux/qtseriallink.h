#pragma once

#include "serial/portdiagnosis.h"
#include "serial/seriallink.h"

#include <QSerialPort>
#include <optional>

// A serial port through Qt Serial Port. Every arrival is read at once and
// passed on whole; errors on an open port mean the device went away.
class QtSerialLink : public SerialLink
{
    Q_OBJECT
public:
    explicit QtSerialLink(QObject *parent = nullptr);
    ~QtSerialLink() override;

    // Opens device at settings. The rate is confirmed after the open: a rate
    // the driver cannot run fails the open rather than run at another speed.
    // With lowLatency the driver is asked to pass short replies on at once;
    // what that changed is put back on close. On failure, what the open met.
    std::optional<OpenFailure> open(const QString &device, const LineSettings &settings,
                                    bool lowLatency);
    // New settings for an open port (or the next open).
    void setLineSettings(const LineSettings &settings) override;

    bool isOpen() const override { return m_port.isOpen(); }
    QString deviceName() const override { return m_device; }
    LineSettings lineSettings() const override { return m_settings; }
    Pacing pacing() const override { return m_pacing; }
    bool write(const QByteArray &bytes) override;
    void pollReceived() override;
    qint64 pendingOutput() const override;
    void close() override;
    bool canSetModemLines() const override { return m_modemLines; }
    bool setModemLine(ModemLine line, bool on) override;

protected:
    void waitUntilSent() override;

private:
    void onReadyRead();
    void onErrorOccurred(QSerialPort::SerialPortError error);

    QSerialPort m_port;
    QString m_device;
    LineSettings m_settings;
    Pacing m_pacing = Pacing::Unknown;
    bool m_lossPending = false;
    bool m_modemLines = false;
    std::optional<int> m_flagsToRestore; // the driver's, from before this open
};

// How the driver behind a device node carries the line: paced by the line
// speed for UART adapters and on-board UARTs, not for CDC-ACM or ptys.
// sysfs is where the kernel's device tree is read.
SerialLink::Pacing PacingOfDevice(const QString &device,
                                  const QString &sysfs = QStringLiteral("/sys"));
