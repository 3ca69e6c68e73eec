#include "engine/addresscoverage.h"

void Placement::apply(const HexRecord &record)
{
    const quint32 value = (quint32(record.data[0]) << 8) | record.data[1];
    if (record.type == 0x02) {
        m_base = value << 4;
        m_segment = true;
    } else if (record.type == 0x04) {
        m_base = value << 16;
        m_segment = false;
    }
}

int Placement::spans(quint16 offset, int count, Span out[2]) const
{
    if (count <= 0)
        return 0;
    if (m_segment) {
        // At most 0xFFFF0 + 0xFFFF: never near the top of the 4 GiB space.
        const quint32 end = quint32(offset) + quint32(count); // one past the last, before the wrap
        if (end <= 0x10000) {
            out[0] = {m_base + offset, m_base + end - 1, 0};
            return 1;
        }
        const int head = int(0x10000 - quint32(offset));
        out[0] = {m_base + offset, m_base + 0xFFFF, 0};
        out[1] = {m_base, m_base + (end - 0x10000) - 1, head};
        return 2;
    }
    const quint32 first = m_base + offset; // wraps round 4 GiB, as the address does
    const quint64 last = quint64(first) + quint64(count) - 1;
    if (last <= 0xFFFFFFFFu) {
        out[0] = {first, quint32(last), 0};
        return 1;
    }
    const int head = int(0x100000000ULL - first);
    out[0] = {first, 0xFFFFFFFFu, 0};
    out[1] = {0, quint32(last - 0x100000000ULL), head};
    return 2;
}

std::vector<HexRange> IntervalSet::ranges() const
{
    std::vector<HexRange> out;
    out.reserve(m_map.size());
    for (const auto &[first, last] : m_map)
        out.push_back({first, last});
    return out;
}
