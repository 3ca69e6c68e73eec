#pragma once

#include "protocol/linesettings.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

// What the flash engine sees of a serial port: bytes out, bytes in as they
// arrive, the time a character takes at the line's settings, draining, the
// DTR and RTS lines, and the loss of the port. Implemented over QSerialPort (Linux), the Win32 API
// (Windows) and in-process fakes (tests). Everything happens on the thread
// that owns the link, from its event loop.
class SerialLink : public QObject
{
    Q_OBJECT
public:
    // Whether the line speed paces the link: a UART sends a character in one
    // character time, so a reply cannot come sooner than the line it
    // answers could have left. USB CDC-ACM, ptys and network bridges are
    // not paced.
    enum class Pacing { Unknown, Paced, Unpaced };

    // The modem-control outputs. On is asserted (the bit set): a USB-UART's
    // DTR# pin then sits low. Opening a port leaves both on.
    enum class ModemLine { Dtr, Rts };

    using QObject::QObject;
    ~SerialLink() override = default;

    virtual bool isOpen() const = 0;
    // The system's name for the device: /dev/ttyUSB0, COM12.
    virtual QString deviceName() const = 0;
    virtual LineSettings lineSettings() const = 0;
    virtual Pacing pacing() const { return Pacing::Unknown; }
    // New line settings on the open port: the speed of the next byte written.
    virtual void setLineSettings(const LineSettings &settings) = 0;

    // Whether DTR and RTS can be set on this port, as found when it was
    // opened by reading the lines, never by changing one. A pseudo-terminal
    // and some virtual ports have no modem lines.
    virtual bool canSetModemLines() const { return false; }
    // Sets line on or off, at once. False when the port refused; the port
    // stays open.
    virtual bool setModemLine(ModemLine line, bool on)
    {
        Q_UNUSED(line);
        Q_UNUSED(on);
        return false;
    }

    // Hands bytes to the driver, all of them or queued until it takes them.
    // False when the port refused them; lost() then follows.
    virtual bool write(const QByteArray &bytes) = 0;
    // Takes in what the driver holds now and emits received() for it before
    // returning: a decision that hangs on a reply reads first.
    virtual void pollReceived() = 0;
    // Bytes handed over but not yet on the wire, as far as the driver tells;
    // 0 once all are out (or where the driver cannot tell).
    virtual qint64 pendingOutput() const = 0;
    // Closes the port, giving back whatever the open changed. No drain: see
    // drain().
    virtual void close() = 0;

    std::chrono::nanoseconds characterTime() const { return CharacterTime(lineSettings()); }

    // Waits, in the event loop, until every byte written is on the wire or
    // limit has passed, then emits drained(true when all went out). Wakes
    // when the bytes still queued should have left, never spins.
    void drain(std::chrono::milliseconds limit);

signals:
    // Bytes from the device, once per arrival, in order.
    void received(const QByteArray &bytes);
    // The port went away (unplugged, the device closed its end): the link
    // is closed by then. cause is in the user's words.
    void lost(const QString &cause);
    void drained(bool complete);

private:
    void checkDrained();

    QTimer m_drainTimer;
    std::chrono::steady_clock::time_point m_drainLimit{};
    bool m_draining = false;
};

// "DTR", "RTS".
QString ModemLineName(SerialLink::ModemLine line);
