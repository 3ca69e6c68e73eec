/*
 * Turns a comma-separated settings string into QSerialPort values and works out how long a
 * character takes at such settings. The parser fills a local CommSettings and returns it only when
 * each field was accepted, so a caller never sees half-parsed settings.
 */
#include "serial/commsettings.h"

#include <QStringList>

// Fields are compared as they stand, without trimming: "9600,N,8,1" is accepted, since the parity
// letter may be in either case, but "9600, n,8,1" is not.
std::optional<CommSettings> ParseCommSettings(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;

    CommSettings s;
    // Digits only: toInt() alone would take "+9600" or " 9600".
    const QString &baudText = parts[0];
    // The largest qint32, 2147483647, has ten digits. Ten digits also fit a qint64, so 9999999999
    // converts without overflow and is refused by the range check below.
    if (baudText.isEmpty() || baudText.size() > 10)
        return std::nullopt;
    for (QChar c : baudText) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 baud = baudText.toLongLong(&ok);
    if (!ok || baud <= 0 || baud > std::numeric_limits<qint32>::max())
        return std::nullopt;
    s.baud = static_cast<qint32>(baud);

    const QString parity = parts[1].toLower();
    if (parity == QLatin1String("n"))
        s.parity = QSerialPort::NoParity;
    else if (parity == QLatin1String("e"))
        s.parity = QSerialPort::EvenParity;
    else if (parity == QLatin1String("o"))
        s.parity = QSerialPort::OddParity;
    else if (parity == QLatin1String("m"))
        s.parity = QSerialPort::MarkParity;
    else if (parity == QLatin1String("s"))
        s.parity = QSerialPort::SpaceParity;
    else
        return std::nullopt;

    const QString &data = parts[2];
    if (data == QLatin1String("5"))
        s.dataBits = QSerialPort::Data5;
    else if (data == QLatin1String("6"))
        s.dataBits = QSerialPort::Data6;
    else if (data == QLatin1String("7"))
        s.dataBits = QSerialPort::Data7;
    else if (data == QLatin1String("8"))
        s.dataBits = QSerialPort::Data8;
    else
        return std::nullopt;

    const QString &stop = parts[3];
    if (stop == QLatin1String("1"))
        s.stopBits = QSerialPort::OneStop;
    else if (stop == QLatin1String("1.5"))
        s.stopBits = QSerialPort::OneAndHalfStop;
    else if (stop == QLatin1String("2"))
        s.stopBits = QSerialPort::TwoStop;
    else
        return std::nullopt;

    return s;
}

// At 9600,n,8,1 this is 18 + 2 = 20 half bits, and 20 * 500,000,000 / 9600 gives 1,041,666 ns.
// Multiplying before dividing keeps the rounding loss below one nanosecond. The data bits
// enumerators equal their bit counts, hence the cast.
std::chrono::nanoseconds CharacterTime(const CommSettings &s)
{
    // In half bits, as a stop of one and a half bits is allowed.
    qint64 halfBits = 2 * (1 + int(s.dataBits));
    if (s.parity != QSerialPort::NoParity)
        halfBits += 2;
    switch (s.stopBits) {
    case QSerialPort::OneStop:
        halfBits += 2;
        break;
    case QSerialPort::OneAndHalfStop:
        halfBits += 3;
        break;
    case QSerialPort::TwoStop:
        halfBits += 4;
        break;
    default:
        halfBits += 2;
        break;
    }
    // Settings need not come from the parser, so a zero baud is caught before the division.
    if (s.baud <= 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(halfBits * 500'000'000LL / s.baud);
}
