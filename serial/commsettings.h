#pragma once

#include <QSerialPort>
#include <QString>
#include <chrono>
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

// How long one character takes on the wire at these settings: a start bit,
// the data bits, the parity bit if any, and the stop bits.
std::chrono::nanoseconds CharacterTime(const CommSettings &settings);
