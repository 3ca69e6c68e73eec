#pragma once

#include <functional>
#include <optional>

class QSerialPort;

// Asks the driver to pass short replies on at once instead of holding them
// back (USB adapters otherwise wait up to their latency timer, 16 ms on FTDI
// parts, for each ACK). Drivers and pseudo-terminals that do not support it
// are left as they are. Returns the driver's flags from before the change
// when it made one, for RestoreSerialFlags; nothing when the mode was already
// on or the request was refused, so there is nothing to undo.
std::optional<int> RequestLowLatency(QSerialPort &port);

// Puts the low-latency mode back as it was in flags (from RequestLowLatency),
// leaving whatever else the driver holds now. False when the driver refuses
// it, or the device is gone.
bool RestoreSerialFlags(QSerialPort &port, int flags);

// Where the serial control goes to change the mode: the two functions above
// unless replaced. A pseudo-terminal has no such mode, so tests put their
// own in to see what is asked and when. Empty members stand for the real ones.
struct LowLatencyDriver
{
    std::function<std::optional<int>(QSerialPort &)> request;
    std::function<bool(QSerialPort &, int)> restore;
};
// Returns the previous one; an empty driver restores the real functions.
LowLatencyDriver SetLowLatencyDriver(LowLatencyDriver driver);
const LowLatencyDriver &CurrentLowLatencyDriver();
