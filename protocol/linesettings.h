#pragma once

// A serial line's framing as numbers: baud, data bits, parity, stop bits.
// Plain C++, shared by the settings store, the serial layer and the engine.

#include <chrono>
#include <cstdint>

enum class Parity { None, Even, Odd, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };

struct LineSettings
{
    std::int32_t baud = 9600;
    int dataBits = 8; // 5 to 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;

    bool operator==(const LineSettings &o) const
    {
        return baud == o.baud && dataBits == o.dataBits && parity == o.parity &&
               stopBits == o.stopBits;
    }
    bool operator!=(const LineSettings &o) const { return !(*this == o); }
};

// The nine speeds the window offers, in list order; the first is the default.
inline constexpr std::int32_t kLineSpeeds[] = {600,   1200,  2400,  4800,  9600,
                                               19200, 38400, 57600, 115200};
inline constexpr int kLineSpeedCount = int(sizeof kLineSpeeds / sizeof kLineSpeeds[0]);
inline constexpr std::int32_t kDefaultLineSpeed = kLineSpeeds[0];

constexpr bool IsLineSpeed(std::int32_t baud)
{
    for (std::int32_t s : kLineSpeeds) {
        if (s == baud)
            return true;
    }
    return false;
}

// 8N1 at baud.
constexpr LineSettings EightNOne(std::int32_t baud)
{
    LineSettings s;
    s.baud = baud;
    return s;
}

// How long one character takes on the wire: a start bit, the data bits, the
// parity bit if any, and the stop bits.
constexpr std::chrono::nanoseconds CharacterTime(const LineSettings &s)
{
    if (s.baud <= 0)
        return std::chrono::nanoseconds(0);
    // In half bits, as a stop of one and a half bits is allowed.
    long long halfBits = 2 * (1 + s.dataBits);
    if (s.parity != Parity::None)
        halfBits += 2;
    halfBits += s.stopBits == StopBits::OneAndHalf ? 3 : s.stopBits == StopBits::Two ? 4 : 2;
    return std::chrono::nanoseconds(halfBits * 500'000'000LL / s.baud);
}
