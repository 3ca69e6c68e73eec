#pragma once

#include "engine/hexrecord.h"

#include <QtGlobal>

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

// Where the records of a hex file put their data, and which addresses they
// cover.
//
// The base is set by the latest type 02 or 04 record (none: base 0, as
// linear). A data byte's address, for the byte at index i of a record at
// offset o:
// - after a type 02 (extended segment address, base = value << 4):
//   base + ((o + i) mod 0x10000): the offset wraps round within its 64 KiB
//   segment, as the Intel HEX format defines it and a loader writes it;
// - after a type 04 (extended linear address, base = value << 16), or none:
//   base + o + i in 32 bits: an offset that runs past 0xFFFF goes on into the
//   next 64 KiB, and only the top of the 4 GiB space wraps round to 0.

struct HexRange
{
    quint32 first;
    quint32 last; // inclusive
};

// A run of a data record's bytes at consecutive addresses.
struct Span
{
    quint32 first;
    quint32 last;
    int index; // of the run's first byte in the record's data
};

class Placement
{
public:
    // Takes the base from a type 02 or 04 record; any other changes nothing.
    void apply(const HexRecord &record);

    // A data record's bytes: none, one run, or two when they wrap round (the
    // segment, or the top of the 4 GiB space). The second run, when there is
    // one, is the record's lower addresses, from its data at out[1].index.
    int spans(const HexRecord &record, Span out[2]) const
    {
        return record.type == 0x00 ? spans(record.offset, record.count, out) : 0;
    }
    // The same for a data record's offset and count of bytes (inline: the
    // compare passes place every line's record).
    int spans(quint16 offset, int count, Span out[2]) const
    {
        if (count <= 0)
            return 0;
        if (m_segment) {
            // At most 0xFFFF0 + 0xFFFF: never near the top of the 4 GiB space.
            const quint32 end = quint32(offset) + quint32(count); // one past, before the wrap
            if (end <= 0x10000) {
                out[0] = {m_base + offset, m_base + end - 1, 0};
                return 1;
            }
            out[0] = {m_base + offset, m_base + 0xFFFF, 0};
            out[1] = {m_base, m_base + (end - 0x10000) - 1, int(0x10000 - quint32(offset))};
            return 2;
        }
        const quint32 first = m_base + offset; // wraps round 4 GiB, as the address does
        const quint64 last = quint64(first) + quint64(count) - 1;
        if (last <= 0xFFFFFFFFu) {
            out[0] = {first, quint32(last), 0};
            return 1;
        }
        out[0] = {first, 0xFFFFFFFFu, 0};
        out[1] = {0, quint32(last - 0x100000000ULL), int(0x100000000ULL - first)};
        return 2;
    }

private:
    quint32 m_base = 0;
    bool m_segment = false; // the base is a type 02's
};

// Disjoint, non-touching inclusive intervals: a sequential file keeps one.
class IntervalSet
{
public:
    // Adds [a, b]; onOverlap(first, last) is called for each part of it that
    // was in the set already, in ascending order.
    template <class OnOverlap> void add(quint32 a, quint32 b, OnOverlap &&onOverlap)
    {
        auto next = m_map.upper_bound(a);
        auto from = next;
        quint32 lo = a;
        quint64 hi = b;
        if (next != m_map.begin()) {
            const auto prev = std::prev(next);
            if (quint64(prev->second) + 1 >= a) {
                if (prev->second >= a)
                    onOverlap(a, std::min(b, prev->second));
                lo = prev->first;
                hi = std::max<quint64>(hi, prev->second);
                from = prev;
            }
        }
        auto to = next;
        while (to != m_map.end() && quint64(to->first) <= quint64(b) + 1) {
            if (to->first <= b)
                onOverlap(to->first, std::min(b, to->second));
            hi = std::max<quint64>(hi, to->second);
            ++to;
        }
        // Most records extend the interval just before them: no new node.
        if (from != to && std::next(from) == to && from->first == lo) {
            from->second = quint32(hi);
            return;
        }
        m_map.erase(from, to);
        m_map.emplace_hint(to, lo, quint32(hi));
    }
    void add(quint32 a, quint32 b)
    {
        add(a, b, [](quint32, quint32) {});
    }

    bool empty() const { return m_map.empty(); }
    // Ascending.
    std::vector<HexRange> ranges() const;

private:
    std::map<quint32, quint32> m_map;
};
