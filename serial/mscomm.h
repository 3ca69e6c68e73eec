#pragma once

#include "serial/commerror.h"
#include "serial/commsettings.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <optional>

// The serial control of the main window: a port chosen by number, a settings
// string, and one notification for every character that arrives, delivered on
// the thread that owns it. Members that fail raise CommError.
class MSComm : public QObject
{
    Q_OBJECT
public:
    enum : qint16 {
        comEvSend = 1,
        comEvReceive = 2,
    };

    explicit MSComm(QObject *parent = nullptr);
    ~MSComm() override;

    qint16 CommPort() const { return m_commPort; }
    void setCommPort(qint16 number);

    // A device to open instead of the one CommPort stands for (a path such as
    // /dev/ttyUSB0, or a system port name); empty to go by CommPort again.
    // Set only while the port is closed.
    QString DevicePath() const { return m_devicePath; }
    void setDevicePath(const QString &path);
    // The system's name for what the port opens: DevicePath, else the device
    // of CommPort; empty when CommPort has none.
    QString DeviceName() const;

    QString Settings() const { return m_settingsText; }
    void setSettings(const QString &settings);
    const CommSettings &ParsedSettings() const { return m_settings; }

    bool PortOpen() const { return m_port.isOpen(); }
    // Raises CommError when the port cannot be had; its Cause() tells why.
    void setPortOpen(bool open);

    // Whether an open asks the driver for low-latency mode (on by default).
    // What it changed is put back when the port closes, so a port opened
    // only to see whether it can be had is left as it was found.
    bool LowLatency() const { return m_lowLatency; }
    void setLowLatency(bool wanted) { m_lowLatency = wanted; }

    qint16 InputLen() const { return m_inputLen; }
    void setInputLen(qint16 length);

    qint16 RThreshold() const { return m_rThreshold; }
    void setRThreshold(qint16 threshold);

    void Output(const QByteArray &bytes);
    QByteArray Input();

    qint16 CommEvent() const { return m_commEvent; }

    // Characters received and not yet taken by Input.
    qsizetype InBufferCount() const { return m_rx.size() - m_rxRead; }

    // Takes in what the driver holds now, with its notifications, without
    // waiting for the event loop to report it: a decision that hangs on a
    // reply reads first.
    void ReadArrived();

signals:
    void OnComm();
    // After the notifications of one arrival: the characters that came
    // together have all been seen.
    void ReceiveHandled();

private:
    void onReadyRead();
    void onErrorOccurred(QSerialPort::SerialPortError error);
    void closePort();

    QSerialPort m_port;
    qint16 m_commPort = 1;
    QString m_devicePath;
    QString m_settingsText = QStringLiteral("9600,n,8,1");
    CommSettings m_settings;
    qint16 m_inputLen = 0;
    qint16 m_rThreshold = 0;
    qint16 m_commEvent = 0;
    QByteArray m_rx;
    qsizetype m_rxRead = 0;
    bool m_lossPending = false;
    bool m_lowLatency = true;
    std::optional<int> m_flagsToRestore; // the driver's, from before this open
};
