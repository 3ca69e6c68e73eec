#pragma once

#include <chrono>

// The device needs this long after the start command before the first line.
inline constexpr int kStartCommandPauseMs = 500;

// How long a line may go without its acknowledgement.
inline constexpr std::chrono::milliseconds kAckDeadline{2000};

// The clock the acknowledgement deadline is measured on: sub-second, and it
// never wraps or jumps during a run.
using FlashClock = std::chrono::steady_clock;
