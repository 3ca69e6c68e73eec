#pragma once

class QSerialPort;

// Asks the driver to pass short replies on at once instead of holding them
// back (USB adapters otherwise wait up to their latency timer, 16 ms on FTDI
// parts, for each ACK). Drivers and pseudo-terminals that do not support it
// are left as they are; returns whether the request was taken.
bool RequestLowLatency(QSerialPort &port);
