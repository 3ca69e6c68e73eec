#pragma once

// What the bootloader and the host say to each other, and when. Plain C++, so
// the virtual bootloader, the benchmark and the tests share it with the
// program.

#include <chrono>

namespace protocol {

inline constexpr char kStx = 0x02;
inline constexpr char kAck = 0x06;
inline constexpr char kLf = 0x0A;
inline constexpr char kCr = 0x0D;
inline constexpr char kXon = 0x11;
inline constexpr char kXoff = 0x13;

// STX 'R' wakes the bootloader; every line then follows with CR as its only
// terminator.
inline constexpr char kStartCommand[] = {kStx, 'R'};
inline constexpr int kStartCommandSize = 2;
inline constexpr char kLineEnd = kCr;

// The device needs this long after the start command before the first line.
inline constexpr std::chrono::milliseconds kStartCommandPause{500};

// How long a line may go without its acknowledgement, counted from the
// moment the line has left the port.
inline constexpr std::chrono::milliseconds kAckDeadline{2000};

// What a byte from the device means to the host: only ACK means anything.
// XON, XOFF, STX and LF come too (flow and framing noise) and are ignored,
// like any other byte.
enum class Reply { Ack, Ignored };
constexpr Reply ClassifyReply(char byte)
{
    return byte == kAck ? Reply::Ack : Reply::Ignored;
}

} // namespace protocol

// The clock the acknowledgement deadline is measured on: sub-second, and it
// never wraps or jumps during a run.
using FlashClock = std::chrono::steady_clock;
