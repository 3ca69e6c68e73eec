#pragma once

#include "serial/systemlink.h"
#include "window/commerror.h"

#include <QByteArray>
#include <QObject>

// The serial control of the main window, with the members its procedures
// have always used: a port chosen by number, a settings string, and one
// notification for every character that arrives, delivered on the thread
// that owns it. Members that fail raise CommError. Underneath is the link
// the flash engine runs over (Link()).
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
    LineSettings ParsedSettings() const { return m_settings; }

    bool PortOpen() const { return m_link.isOpen(); }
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

    // What a flash run goes over.
    SerialLink &Link() { return m_link; }

signals:
    void OnComm();

private:
    void onReceived(const QByteArray &bytes);
    void clearInput();

    SystemSerialLink m_link;
    qint16 m_commPort = 1;
    QString m_devicePath;
    QString m_settingsText = QStringLiteral("9600,n,8,1");
    LineSettings m_settings;
    qint16 m_inputLen = 0;
    qint16 m_rThreshold = 0;
    qint16 m_commEvent = 0;
    QByteArray m_rx;
    qsizetype m_rxRead = 0;
    bool m_lowLatency = true;
};
