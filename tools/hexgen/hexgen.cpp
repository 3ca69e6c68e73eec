/*
 * Turns a byte buffer into Intel HEX text and makes reproducible bytes to fill such a buffer.
 * makeIntelHex checks its arguments, then walks the buffer once, cutting it into records and
 * putting an address record before the data when the upper address half changes. The small helpers
 * append to one output string and work out the checksum on the way. No state is kept between
 * calls, so equal arguments give equal results.
 */
#include "hexgen.h"

#include <algorithm>
#include <stdexcept>

namespace hexgen {
namespace {

const char *terminator(LineEnd lineEnd)
{
    switch (lineEnd) {
    case LineEnd::Lf:
        return "\n";
    case LineEnd::Cr:
        return "\r";
    case LineEnd::CrLf:
        break;
    }
    return "\r\n";
}

void appendHexByte(std::string &out, uint8_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    out += digits[value >> 4];
    out += digits[value & 0x0F];
}

void appendRecord(std::string &out, uint8_t type, uint16_t offset, const uint8_t *bytes,
                  size_t count)
{
    // The checksum covers the count, both offset bytes, the type and the data, modulo 256; the
    // loop below adds the data.
    uint8_t sum = static_cast<uint8_t>(count) + static_cast<uint8_t>(offset >> 8) +
                  static_cast<uint8_t>(offset & 0xFF) + type;
    out += ':';
    appendHexByte(out, static_cast<uint8_t>(count));
    appendHexByte(out, static_cast<uint8_t>(offset >> 8));
    appendHexByte(out, static_cast<uint8_t>(offset & 0xFF));
    appendHexByte(out, type);
    for (size_t i = 0; i < count; ++i) {
        appendHexByte(out, bytes[i]);
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    // The checksum makes all bytes of a record add up to 0 modulo 256. An address record for
    // 0x0001 sums to 2 + 4 + 1 = 7 and ends in F9; a sum of 0 gives 0x100, which the cast turns
    // into 00.
    appendHexByte(out, static_cast<uint8_t>(0x100 - sum));
}

} // namespace

std::string makeIntelHex(const std::vector<uint8_t> &data, uint32_t baseAddress, int bytesPerRecord,
                         LineEnd lineEnd, bool endWithLineEnd)
{
    if (bytesPerRecord < 1 || bytesPerRecord > 255)
        throw std::invalid_argument("bytes per record must be 1..255");
    // The sum is taken in 64 bits so it cannot wrap. Data may end exactly at 4 GiB, with its last
    // byte at 0xFFFFFFFF.
    if (uint64_t(baseAddress) + data.size() > 0x100000000ULL)
        throw std::invalid_argument("data runs past the 32-bit address space");

    const std::string eol = terminator(lineEnd);
    std::string out;
    // A record has 11 characters besides its data: colon, count (2), offset (4), type (2) and
    // checksum (2). This is an estimate to save reallocations; the string still grows if needed.
    out.reserve(data.size() * 2 + (data.size() / size_t(bytesPerRecord) + 2) * (11 + eol.size()));

    uint32_t upper = 0; // an Intel HEX reader starts with a linear base of 0
    size_t pos = 0;
    while (pos < data.size()) {
        const uint32_t address = baseAddress + static_cast<uint32_t>(pos);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            const uint8_t ulba[2] = {static_cast<uint8_t>(upper >> 8),
                                     static_cast<uint8_t>(upper & 0xFF)};
            appendRecord(out, 0x04, 0, ulba, 2);
            out += eol;
        }
        // A record's 16-bit offset must not wrap, so split at 64 KiB boundaries.
        const size_t roomInSegment = 0x10000 - (address & 0xFFFF);
        const size_t count = std::min({size_t(bytesPerRecord), data.size() - pos, roomInSegment});
        appendRecord(out, 0x00, static_cast<uint16_t>(address & 0xFFFF), data.data() + pos, count);
        out += eol;
        pos += count;
    }
    // Empty data skips the loop and yields this record alone.
    appendRecord(out, 0x01, 0, nullptr, 0);
    if (endWithLineEnd)
        out += eol;
    return out;
}

std::vector<uint8_t> patternData(size_t size, uint32_t seed)
{
    // splitmix64: good spread even for seeds 0 and 1, and fully specified.
    uint64_t state = seed;
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i += 8) {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // Each 64-bit word is laid out lowest byte first, whatever the host's byte order. The
        // second bound cuts the last word short: size 10 takes 2 bytes of the second word.
        for (size_t j = 0; j < 8 && i + j < size; ++j)
            data[i + j] = static_cast<uint8_t>(z >> (8 * j));
    }
    return data;
}

} // namespace hexgen
