#include "engine/hexcheck.h"

#include "engine/hexlinereader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("HexCheck", text);
}

struct HexTable
{
    signed char value[256];
    constexpr HexTable() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 10; ++i)
            value['0' + i] = static_cast<signed char>(i);
        for (int i = 0; i < 6; ++i) {
            value['A' + i] = static_cast<signed char>(10 + i);
            value['a' + i] = static_cast<signed char>(10 + i);
        }
    }
};
constexpr HexTable kHex;

bool isBlankChar(uchar c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

QString hexNumber(quint32 value, int digits)
{
    return QStringLiteral("0x") +
           QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

QString hexByte(quint8 value)
{
    return hexNumber(value, 2);
}

QString describeChar(uchar c)
{
    if (c == ' ')
        return tr("a space");
    if (c == '\t')
        return tr("a tab");
    if (c > 0x20 && c < 0x7F)
        return QStringLiteral("'%1'").arg(QLatin1Char(char(c)));
    return tr("byte %1").arg(hexByte(c));
}

QString kindWording(HexProblem::Kind kind)
{
    switch (kind) {
    case HexProblem::NotARecord:
        return tr("not a record");
    case HexProblem::LengthMismatch:
        return tr("wrong length");
    case HexProblem::BadChecksum:
        return tr("bad checksum");
    case HexProblem::UnknownType:
        return tr("unknown record type");
    case HexProblem::AfterEndRecord:
        return tr("after the end record");
    case HexProblem::NoEndRecord:
        return tr("no end record");
    case HexProblem::Overlap:
        return tr("writes different data to an address already written by line %1");
    }
    return QString();
}

struct Record
{
    int count;
    quint16 offset;
    quint8 type;
    quint8 data[255];
};

enum class LineClass { Blank, Record, Fault };

// What a line is. On a fault, kind says which and, when detail is given, it
// says what exactly (the compare passes need no words, and spend no time on them).
LineClass classify(const QByteArray &text, Record *record, HexProblem::Kind *kind, QString *detail)
{
    const auto *p = reinterpret_cast<const uchar *>(text.constData());
    const qsizetype n = text.size();
    if (n == 0)
        return LineClass::Blank;
    if (p[0] != ':') {
        if (std::all_of(p, p + n, isBlankChar))
            return LineClass::Blank;
        *kind = HexProblem::NotARecord;
        if (detail) {
            static const char markers[] = "<=>|";
            bool marker = n >= 7 && std::memchr(markers, p[0], 4) &&
                          std::all_of(p, p + 7, [&](uchar c) { return c == p[0]; });
            *detail = marker ? tr("it starts with %1, not ':': it looks like a git conflict marker")
                                   .arg(describeChar(p[0]))
                             : tr("it starts with %1, not ':'").arg(describeChar(p[0]));
        }
        return LineClass::Fault;
    }
    // The usual line: hex digit pairs, as many as a record can have, decoded
    // in one go. Any other is looked at a character at a time.
    quint8 b[260];
    const qsizetype bytes = (n - 1) / 2;
    int bad = -1;
    if (n % 2 == 1 && bytes >= 5 && bytes <= 260) {
        bad = 0;
        qsizetype i = 0;
        do {
            const int hi = kHex.value[p[1 + 2 * i]];
            const int lo = kHex.value[p[2 + 2 * i]];
            bad |= hi | lo;
            b[i] = quint8((quint8(hi) << 4) | quint8(lo));
        } while (++i < bytes);
    }
    if (bad < 0) {
        for (qsizetype i = 1; i < n; ++i) {
            if (kHex.value[p[i]] >= 0)
                continue;
            *kind = HexProblem::NotARecord;
            if (detail) {
                if (std::all_of(p + i, p + n, isBlankChar))
                    *detail = n - i == 1
                                  ? tr("1 character of white space after the record, which "
                                       "the device would receive as part of it")
                                  : tr("%1 characters of white space after the record, which "
                                       "the device would receive as part of it")
                                        .arg(n - i);
                else
                    *detail =
                        tr("%1 at column %2 is not a hex digit").arg(describeChar(p[i])).arg(i + 1);
            }
            return LineClass::Fault;
        }
        const qsizetype digits = n - 1;
        if (digits == 0 || digits % 2 != 0) {
            *kind = HexProblem::NotARecord;
            if (detail)
                *detail = digits == 0 ? tr("nothing follows ':'")
                                      : tr("an odd number of hex digits (%1)").arg(digits);
            return LineClass::Fault;
        }
        // All hex digits, but too few or too many for any record.
        b[0] = quint8((kHex.value[p[1]] << 4) | kHex.value[p[2]]);
    }
    const int count = b[0];
    if (bytes != count + 5) {
        *kind = HexProblem::LengthMismatch;
        if (detail)
            *detail = tr("the length field says %1 data bytes, so %2 hex digits follow ':'; "
                         "this line has %3")
                          .arg(count)
                          .arg(2 * (count + 5))
                          .arg(n - 1);
        return LineClass::Fault;
    }
    quint8 sum = 0;
    for (qsizetype i = 0; i < bytes - 1; ++i)
        sum = quint8(sum + b[i]);
    const quint8 checksum = b[bytes - 1];
    if (quint8(sum + checksum) != 0) {
        *kind = HexProblem::BadChecksum;
        if (detail)
            *detail = tr("checksum %1, the record needs %2")
                          .arg(hexByte(checksum), hexByte(quint8(0x100 - sum)));
        return LineClass::Fault;
    }
    const quint8 type = b[3];
    if (type > 5) {
        *kind = HexProblem::UnknownType;
        if (detail)
            *detail = tr("type %1; the known types are 00 to 05").arg(hexByte(type));
        return LineClass::Fault;
    }
    static const int fixedCount[6] = {-1, 0, 2, 4, 2, 4};
    if (fixedCount[type] >= 0 && count != fixedCount[type]) {
        *kind = HexProblem::LengthMismatch;
        if (detail) {
            static const char *const names[6] = {
                "",
                QT_TRANSLATE_NOOP("HexCheck", "an end record (01)"),
                QT_TRANSLATE_NOOP("HexCheck", "an extended segment address record (02)"),
                QT_TRANSLATE_NOOP("HexCheck", "a start segment address record (03)"),
                QT_TRANSLATE_NOOP("HexCheck", "an extended linear address record (04)"),
                QT_TRANSLATE_NOOP("HexCheck", "a start linear address record (05)"),
            };
            *detail = tr("%1 holds %2 data bytes, this one %3")
                          .arg(tr(names[type]))
                          .arg(fixedCount[type])
                          .arg(count);
        }
        return LineClass::Fault;
    }
    record->count = count;
    record->offset = quint16((b[1] << 8) | b[2]);
    record->type = type;
    std::memcpy(record->data, b + 4, size_t(count));
    return LineClass::Record;
}

// A run of a data record's bytes at consecutive addresses.
struct Span
{
    quint32 first;
    quint32 last;
    int index; // of the run's first byte in the record's data
};

// Where the records put their data: the base set by the latest 02 or 04.
struct Placement
{
    quint32 base = 0;

    void apply(const Record &r)
    {
        if (r.type == 0x02)
            base = ((quint32(r.data[0]) << 8) | r.data[1]) << 4;
        else if (r.type == 0x04)
            base = ((quint32(r.data[0]) << 8) | r.data[1]) << 16;
    }

    // A data record's bytes: none, one run, or two when they wrap round the
    // top of the 4 GiB space.
    int spans(const Record &r, Span out[2]) const
    {
        if (r.type != 0x00 || r.count == 0)
            return 0;
        const quint32 first = base + r.offset; // wraps round 4 GiB, as the address does
        const quint64 last = quint64(first) + quint64(r.count) - 1;
        if (last <= 0xFFFFFFFFu) {
            out[0] = {first, quint32(last), 0};
            return 1;
        }
        const int head = int(0x100000000ULL - first);
        out[0] = {first, 0xFFFFFFFFu, 0};
        out[1] = {0, quint32(last - 0x100000000ULL), head};
        return 2;
    }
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
    std::vector<HexRange> ranges() const
    {
        std::vector<HexRange> out;
        out.reserve(m_map.size());
        for (const auto &[first, last] : m_map)
            out.push_back({first, last});
        return out;
    }

private:
    std::map<quint32, quint32> m_map;
};

// What tells the file from itself changed between two reads of it (each read
// on its own is watched by the reader).
struct FileStamp
{
    qint64 size = -1;
    qint64 modifiedMs = 0;
    bool operator==(const FileStamp &o) const
    {
        return size == o.size && modifiedMs == o.modifiedMs;
    }
};

FileStamp stampOf(const QString &path)
{
    QFileInfo info(path);
    info.setCaching(false);
    if (!info.exists())
        return {};
    return {info.size(), info.lastModified().toMSecsSinceEpoch()};
}

QString changedWhy()
{
    return tr("It changed or could not be read while it was being checked.");
}

// Problems kept in line order, at most kMaxListedProblems, all counted.
struct ProblemList
{
    QList<HexProblem> kept;
    qint64 count = 0;

    // No words are needed for a problem that will not be kept.
    bool full() const { return kept.size() >= kMaxListedProblems; }
    void add(HexProblem problem)
    {
        ++count;
        if (!full())
            kept.append(std::move(problem));
    }

    // Both in line order; the lines of the two never meet.
    void merge(ProblemList &&other)
    {
        QList<HexProblem> out;
        out.reserve(std::min<qsizetype>(kept.size() + other.kept.size(), kMaxListedProblems));
        auto a = kept.begin(), b = other.kept.begin();
        while (out.size() < kMaxListedProblems && (a != kept.end() || b != other.kept.end())) {
            if (b == other.kept.end() || (a != kept.end() && a->line <= b->line))
                out.append(std::move(*a++));
            else
                out.append(std::move(*b++));
        }
        kept = std::move(out);
        count += other.count;
    }
};

// The overlapped bytes of one window, with a little more around them.
struct Tracked
{
    quint32 first;
    quint32 last;
    qsizetype at; // index of first in the window's buffers
};

// The parts of the sorted spans within [lo, hi].
void intersect(const std::vector<HexRange> &spans, quint32 lo, quint32 hi,
               std::vector<HexRange> *out)
{
    auto it = std::lower_bound(spans.begin(), spans.end(), lo,
                               [](const HexRange &r, quint32 v) { return r.last < v; });
    for (; it != spans.end() && it->first <= hi; ++it)
        out->push_back({std::max(it->first, lo), std::min(it->last, hi)});
}

// A record is at most 255 bytes: one with a byte below a window's start has
// all of them within this many below it.
constexpr quint32 kReach = 255;

// True for a line that says it is a data record and places no byte among the
// tracked ones: valid or not, it changes nothing in a compare pass, which can
// then skip the closer look. Anything else is left to classify().
bool missesTracked(const QByteArray &text, quint32 base, const std::vector<Tracked> &tracked)
{
    const auto *p = reinterpret_cast<const uchar *>(text.constData());
    if (text.size() < 11 || p[0] != ':')
        return false;
    quint32 field = 0; // count, offset and type
    for (int i = 1; i <= 8; ++i) {
        const int v = kHex.value[p[i]];
        if (v < 0)
            return false;
        field = (field << 4) | quint32(v);
    }
    if ((field & 0xFF) != 0x00)
        return false;
    const quint32 count = field >> 24;
    if (count == 0)
        return true;
    const quint32 first = base + ((field >> 8) & 0xFFFF);
    const quint64 last = quint64(first) + count - 1;
    if (last > 0xFFFFFFFFu)
        return false;
    const auto t = std::lower_bound(tracked.begin(), tracked.end(), first,
                                    [](const Tracked &r, quint32 v) { return r.last < v; });
    return t == tracked.end() || t->first > last;
}

struct Conflict
{
    bool found = false;
    quint32 address = 0;
    quint8 was = 0, now = 0;
    qint64 by = 0;
};

// Reads the file once more and compares the bytes written more than once in
// [windowFirst, windowLast]. Each line is reported in the window of its lowest
// differing address: a difference below the window means it was reported
// before, so the bytes just below (and those at the bottom of the address
// space, for a record that wraps round its top) are followed as well.
bool compareBytesIn(const QString &path, const FileStamp &stamp, const std::vector<HexRange> &spans,
                    quint32 windowFirst, quint32 windowLast, qint64 lines, qint64 consumed,
                    ProblemList *problems, QString *why)
{
    std::vector<HexRange> parts;
    const quint32 below = windowFirst > kReach ? windowFirst - kReach : 0;
    if (below > kReach) {
        intersect(spans, 0, kReach - 1, &parts);
        intersect(spans, below, windowLast, &parts);
    } else {
        intersect(spans, 0, windowLast, &parts);
    }
    std::vector<Tracked> tracked;
    qsizetype total = 0;
    for (const HexRange &part : parts) {
        tracked.push_back({part.first, part.last, total});
        total += qsizetype(part.last - part.first) + 1;
    }
    std::vector<quint8> value(size_t(total), 0);
    std::vector<qint64> writer(size_t(total), 0); // 0: not written yet

    HexLineReader reader;
    if (!reader.open(path, why))
        return false;
    if (!(stampOf(path) == stamp)) {
        *why = changedWhy();
        return false;
    }
    Placement place;
    Record record;
    HexProblem::Kind kind;
    bool ended = false;
    qint64 n = 0, taken = 0;
    ProblemList found;
    while (!reader.atEnd()) {
        const HexLineReader::Line line = reader.readLine();
        ++n;
        taken += line.consumed;
        if (ended || missesTracked(line.text, place.base, tracked) ||
            classify(line.text, &record, &kind, nullptr) != LineClass::Record)
            continue;
        if (record.type == 0x01) {
            ended = true;
            continue;
        }
        place.apply(record);
        Span runs[2];
        const int count = place.spans(record, runs);
        Conflict first;
        bool before = false;
        for (int s = 0; s < count; ++s) {
            const Span &run = runs[s];
            auto t = std::lower_bound(tracked.begin(), tracked.end(), run.first,
                                      [](const Tracked &r, quint32 v) { return r.last < v; });
            for (; t != tracked.end() && t->first <= run.last; ++t) {
                const quint32 from = std::max(run.first, t->first);
                const quint32 to = std::min(run.last, t->last);
                for (quint64 x = from; x <= to; ++x) {
                    const size_t i = size_t(t->at + qsizetype(x - t->first));
                    const quint8 byte = record.data[run.index + int(x - run.first)];
                    if (writer[i] != 0 && value[i] != byte) {
                        if (x < windowFirst)
                            before = true;
                        else if (!first.found || x < first.address)
                            first = {true, quint32(x), value[i], byte, writer[i]};
                    }
                    value[i] = byte;
                    writer[i] = n;
                }
            }
        }
        if (first.found && !before) {
            found.add({HexProblem::Overlap, n,
                       found.full() ? QString()
                                    : tr("at %1 it writes %2 over %3")
                                          .arg(hexNumber(first.address, 8), hexByte(first.now),
                                               hexByte(first.was)),
                       first.by});
        }
    }
    if (reader.failed() || n != lines || taken != consumed) {
        *why = changedWhy();
        return false;
    }
    problems->merge(std::move(found));
    return true;
}

} // namespace

bool HexCheckInternal::CheckHexFile(const QString &path, HexCheckResult *result, QString *why,
                                    qint64 compareWindow)
{
    *result = HexCheckResult();
    HexLineReader reader;
    if (!reader.open(path, why))
        return false;
    const FileStamp stamp = stampOf(path);

    HexCheckResult r;
    ProblemList problems;
    Placement place;
    IntervalSet coverage, overlapped;
    Record record;
    HexProblem::Kind kind = HexProblem::NotARecord;
    QString detail;
    qint64 endLine = 0, consumed = 0;
    while (!reader.atEnd()) {
        const HexLineReader::Line line = reader.readLine();
        consumed += line.consumed;
        const qint64 n = ++r.lines;
        const LineClass what =
            classify(line.text, &record, &kind, problems.full() ? nullptr : &detail);
        if (what == LineClass::Blank) {
            if (r.blankLines++ == 0)
                r.firstBlankLine = n;
            continue;
        }
        if (r.endRecord) {
            QString text;
            if (!problems.full())
                text = tr("the end record is on line %1").arg(endLine);
            if (what == LineClass::Fault && !problems.full())
                text = tr("%1; this line is not valid either: %2: %3")
                           .arg(text, kindWording(kind), detail);
            problems.add({HexProblem::AfterEndRecord, n, text, endLine});
            continue;
        }
        if (what == LineClass::Fault) {
            problems.add({kind, n, detail});
            continue;
        }
        ++r.records;
        switch (record.type) {
        case 0x00: {
            r.dataBytes += record.count;
            Span runs[2];
            const int count = place.spans(record, runs);
            for (int s = 0; s < count; ++s)
                coverage.add(runs[s].first, runs[s].last,
                             [&](quint32 a, quint32 b) { overlapped.add(a, b); });
            break;
        }
        case 0x01:
            r.endRecord = true;
            endLine = r.lines;
            break;
        default:
            place.apply(record);
            break;
        }
    }
    if (reader.failed()) {
        *why = changedWhy();
        return false;
    }
    reader.close();

    for (const HexRange &range : coverage.ranges())
        r.ranges.append(range);

    if (!overlapped.empty()) {
        const std::vector<HexRange> spans = overlapped.ranges();
        const quint64 window = quint64(std::max<qint64>(compareWindow, 1));
        size_t s = 0;
        quint64 pos = spans[0].first;
        while (s < spans.size()) {
            const quint32 first = quint32(pos);
            quint32 last = first;
            quint64 room = window;
            while (s < spans.size() && room > 0) {
                const quint64 left = quint64(spans[s].last) - pos + 1;
                if (left <= room) {
                    room -= left;
                    last = spans[s].last;
                    if (++s < spans.size())
                        pos = spans[s].first;
                } else {
                    last = quint32(pos + room - 1);
                    pos += room;
                    room = 0;
                }
            }
            if (!compareBytesIn(path, stamp, spans, first, last, r.lines, consumed, &problems, why))
                return false;
        }
    }

    if (!r.endRecord) {
        problems.add({HexProblem::NoEndRecord, r.lines,
                      r.lines == 0 ? tr("the file is empty")
                                   : tr("the file ends without the end record :00000001FF")});
    }
    r.problems = std::move(problems.kept);
    r.problemCount = problems.count;
    *result = std::move(r);
    return true;
}

bool CheckHexFile(const QString &path, HexCheckResult *result, QString *why)
{
    return HexCheckInternal::CheckHexFile(path, result, why,
                                          HexCheckInternal::kDefaultCompareWindow);
}

QString DescribeProblem(const HexProblem &problem)
{
    QString head = kindWording(problem.kind);
    if (problem.kind == HexProblem::Overlap)
        head = head.arg(problem.otherLine);
    QString text = problem.detail.isEmpty() ? head : head + QStringLiteral(": ") + problem.detail;
    if (problem.line > 0)
        text = tr("line %1: %2").arg(problem.line).arg(text);
    return text;
}
