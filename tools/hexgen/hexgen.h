#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hexgen {

enum class LineEnd { CrLf, Lf, Cr };

// Intel HEX text for data placed at baseAddress: data records (00) of at most
// bytesPerRecord bytes, never crossing a 64 KiB boundary, a type 04 record
// whenever the upper 16 address bits change (also first if baseAddress >= 0x10000),
// and the end record :00000001FF. Uppercase hex. endWithLineEnd = false leaves the
// end record without a line terminator. Throws std::invalid_argument if
// bytesPerRecord is outside 1..255 or the data runs past 4 GiB.
std::string makeIntelHex(const std::vector<uint8_t> &data, uint32_t baseAddress = 0,
                         int bytesPerRecord = 16, LineEnd lineEnd = LineEnd::CrLf,
                         bool endWithLineEnd = true);

// Deterministic pseudo-random bytes (the same for a seed on every platform).
std::vector<uint8_t> patternData(size_t size, uint32_t seed = 1);

} // namespace hexgen
