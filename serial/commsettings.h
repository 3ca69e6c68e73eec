#pragma once

#include <QSerialPort>
#include <QString>
#include <optional>

// A settings string such as "9600,n,8,1": baud, parity letter, data bits,
// stop bits.
struct CommSettings
{
    qint32 baud = 9600;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
};

// Empty when the text is not of that form. Any positive baud is taken; whether
// the driver can run it shows only when the port opens.
std::optional<CommSettings> ParseCommSettings(const QString &text);
