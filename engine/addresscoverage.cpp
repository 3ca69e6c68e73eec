/*
 * Keeps the base that later data records are placed from, and copies the covered intervals out as
 * a list.
 */
#include "engine/addresscoverage.h"

void Placement::apply(const HexRecord &record)
{
    const quint32 value = (quint32(record.data[0]) << 8) | record.data[1];
    if (record.type == 0x02) {
        // Value 0x1234 gives base 0x12340.
        m_base = value << 4;
        m_segment = true;
    } else if (record.type == 0x04) {
        m_base = value << 16;
        m_segment = false;
    }
}

std::vector<HexRange> IntervalSet::ranges() const
{
    std::vector<HexRange> out;
    out.reserve(m_map.size());
    // The map is keyed by first address, so the ranges come out ascending.
    for (const auto &[first, last] : m_map)
        out.push_back({first, last});
    return out;
}
