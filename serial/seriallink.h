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

    explicit SerialLink(QObject *parent = nullptr);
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
    // when the bytes still queued should have left, never spins. Once the
    // driver counts none, the system's own drain (waitUntilSent), then the
    // wire time of what the device itself may still hold (a UART's FIFO, a
    // USB adapter's buffer: no driver counts them), at most
    // kDeviceBufferBytes' worth.
    void drain(std::chrono::milliseconds limit);

    // The wire time still ahead of the bytes written since the device last
    // sent anything (what came before, it has had), had each gone out at the
    // line's speed from when it was written: no sooner can the last of them
    // have left.
    std::chrono::nanoseconds wireTimeLeft() const;

    // The most a device is taken to hold beyond what its driver counts
    // (FTDI's high-speed chips hold 4 KiB).
    static constexpr qint64 kDeviceBufferBytes = 4096;

signals:
    // Bytes from the device, once per arrival, in order.
    void received(const QByteArray &bytes);
    // The port went away (unplugged, the device closed its end): the link
    // is closed by then. cause is in the user's words.
    void lost(const QString &cause);
    void drained(bool complete);

protected:
    // For write(): bytes the driver took or queued now.
    void noteWritten(qint64 bytes);
    // The system's drain (tcdrain, FlushFileBuffers): returns once the
    // driver says all it holds has left. It blocks, so drain() calls it only
    // once pendingOutput() reads 0. Nothing where there is no such call.
    virtual void waitUntilSent() {}

private:
    void checkDrained();
    void endDrain(bool complete);

    QTimer m_drainTimer;
    std::chrono::steady_clock::time_point m_drainLimit{};
    std::chrono::steady_clock::time_point m_wireFree{};
    qint64 m_unanswered = 0; // bytes written since the device last sent any
    bool m_draining = false;
    bool m_systemDrained = false; // this drain has called waitUntilSent()
    bool m_heldFits = true;       // the device's time ends within the limit
};

// "DTR", "RTS".
QString ModemLineName(SerialLink::ModemLine line);
