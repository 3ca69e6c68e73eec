#include "engine/hexcheck.h"

#include "engine/hexlinereader.h"
#include "protocol/protocol.h"

#include <QCryptographicHash>

#include <QCoreApplication>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("HexCheck", text);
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
    case HexProblem::BlankLine:
        return tr("blank line before the end record");
    }
    return QString();
}

HexProblem::Kind problemKind(LineFault fault)
{
    switch (fault) {
    case LineFault::NotARecord:
        break;
    case LineFault::LengthMismatch:
        return HexProblem::LengthMismatch;
    case LineFault::BadChecksum:
        return HexProblem::BadChecksum;
    case LineFault::UnknownType:
        return HexProblem::UnknownType;
    }
    return HexProblem::NotARecord;
}

// Why a blank line before the end record is a problem: the run sends it as
// it is, and a device that answers only records leaves it unanswered.
QString blankDetail(const QByteArray &text)
{
    if (text.isEmpty())
        return tr("the device would receive it as a lone CR and may not answer it");
    if (text.size() == 1)
        return tr("only 1 character of white space, which the device would receive as a line "
                  "and may not answer");
    return tr("only %1 characters of white space, which the device would receive as a line and "
              "may not answer")
        .arg(text.size());
}

QString afterRecordWhiteSpace(qint64 characters)
{
    return characters == 1 ? tr("1 character of white space after the record")
                           : tr("%1 characters of white space after the record").arg(characters);
}

// Characters of white space after an end record, or 0 for any other line.
qint64 whiteSpaceAfterEndRecord(const QByteArray &text)
{
    qsizetype end = text.size();
    while (end > 0 && IsBlankLine(text.mid(end - 1, 1)))
        --end;
    return end < text.size() && IsEndRecord(text.left(end)) ? text.size() - end : 0;
}

QString changedWhy()
{
    // Shown after the file name and a colon, as the reader's own reasons are.
    return tr("it changed or could not be read while it was being checked");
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

// The overlapped bytes of one window, with a little more below them.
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

// A record is at most 255 bytes: one in a single run with a byte below a
// window's start has all of them within this many below it.
constexpr quint32 kReach = 255;

std::vector<Tracked>::const_iterator firstTrackedFrom(const std::vector<Tracked> &tracked,
                                                      quint32 address)
{
    return std::lower_bound(tracked.begin(), tracked.end(), address,
                            [](const Tracked &r, quint32 v) { return r.last < v; });
}

// True for a line that says it is a data record and places no byte among the
// tracked ones: valid or not, it changes nothing in a compare pass, which can
// then skip the closer look. Anything else is left to ClassifyLine().
bool missesTracked(const QByteArray &text, const Placement &place,
                   const std::vector<Tracked> &tracked)
{
    int count;
    quint16 offset;
    if (!PeekDataRecord(text, &count, &offset))
        return false;
    Span runs[2];
    const int n = place.spans(offset, count, runs);
    for (int s = 0; s < n; ++s) {
        const auto t = firstTrackedFrom(tracked, runs[s].first);
        if (t != tracked.end() && t->first <= runs[s].last)
            return false;
    }
    return true;
}

struct Conflict
{
    bool found = false;
    quint32 address = 0;
    quint8 was = 0, now = 0;
    qint64 by = 0;
};

// What the compare passes carry from one window to the next.
struct CompareState
{
    qint64 lines = 0, consumed = 0; // of the first pass: every pass must read the same
    // The lines of records that wrap round (segment or 4 GiB) reported so
    // far, ascending: such a record's lower run lies far below its upper one,
    // out of a window's reach, and was compared in an earlier window.
    std::vector<qint64> wrappedReported;
};

// Reads the file once more and compares the bytes written more than once in
// [windowFirst, windowLast]. Each line is reported in the window of its lowest
// differing address: a difference below the window means it was reported
// before, so the bytes just below are followed as well (and for a record that
// wraps round, whether it was reported is remembered).
bool compareBytesIn(HexLineReader &reader, const std::vector<HexRange> &spans, quint32 windowFirst,
                    quint32 windowLast, CompareState *state, ProblemList *problems, QString *why)
{
    std::vector<HexRange> parts;
    intersect(spans, windowFirst > kReach ? windowFirst - kReach : 0, windowLast, &parts);
    std::vector<Tracked> tracked;
    qsizetype total = 0;
    for (const HexRange &part : parts) {
        tracked.push_back({part.first, part.last, total});
        total += qsizetype(part.last - part.first) + 1;
    }
    std::vector<quint8> value(size_t(total), 0);
    std::vector<qint64> writer(size_t(total), 0); // 0: not written yet

    if (!reader.rewind()) {
        *why = changedWhy();
        return false;
    }
    Placement place;
    HexRecord record;
    LineFault fault;
    bool ended = false;
    qint64 n = 0, taken = 0;
    ProblemList found;
    std::vector<qint64> wrapped; // reported in this window, ascending
    while (!reader.atEnd()) {
        const HexLineReader::Line line = reader.readLine();
        ++n;
        taken += line.consumed;
        if (ended || missesTracked(line.text, place, tracked) ||
            ClassifyLine(line.text, &record, &fault, nullptr) != LineClass::Record)
            continue;
        if (record.type == 0x01) {
            ended = true;
            continue;
        }
        place.apply(record);
        Span runs[2];
        const int count = place.spans(record, runs);
        Conflict first;
        bool before = count == 2 && std::binary_search(state->wrappedReported.begin(),
                                                       state->wrappedReported.end(), n);
        for (int s = 0; s < count; ++s) {
            const Span &run = runs[s];
            for (auto t = firstTrackedFrom(tracked, run.first);
                 t != tracked.end() && t->first <= run.last; ++t) {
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
                       found.full()
                           ? QString()
                           : tr("at %1 it writes %2 over %3")
                                 .arg(HexNumberText(first.address, 8), HexNumberText(first.now, 2),
                                      HexNumberText(first.was, 2)),
                       first.by});
            if (count == 2)
                wrapped.push_back(n);
        }
    }
    // The reader decides whether the file changed; lines that differ from the
    // first pass's would mean it missed a change, and are taken as one.
    if (reader.failed() || n != state->lines || taken != state->consumed) {
        *why = changedWhy();
        return false;
    }
    const auto middle =
        state->wrappedReported.insert(state->wrappedReported.end(), wrapped.begin(), wrapped.end());
    std::inplace_merge(state->wrappedReported.begin(), middle, state->wrappedReported.end());
    problems->merge(std::move(found));
    return true;
}

} // namespace

bool HexCheckInternal::CheckHexFile(HexLineReader &reader, HexCheckResult *result, QString *why,
                                    qint64 compareWindow)
{
    *result = HexCheckResult();
    if (!reader.rewind()) {
        *why = reader.isOpen() ? changedWhy() : tr("it is not open");
        return false;
    }

    HexCheckResult r;
    QCryptographicHash sent(QCryptographicHash::Sha256);
    sent.addData(QByteArrayView(protocol::kStartCommand, protocol::kStartCommandSize));
    ProblemList problems;
    Placement place;
    IntervalSet coverage, overlapped;
    HexRecord record;
    LineFault fault = LineFault::NotARecord;
    QString detail;
    qint64 endLine = 0, consumed = 0, unsent = 0;
    while (!reader.atEnd()) {
        const HexLineReader::Line line = reader.readLine();
        consumed += line.consumed;
        const qint64 n = ++r.lines;
        const LineClass what =
            ClassifyLine(line.text, &record, &fault, problems.full() ? nullptr : &detail);
        // What the run will write of it: all but a blank line after the end.
        if (!(what == LineClass::Blank && r.endRecord)) {
            sent.addData(line.text);
            sent.addData(QByteArrayView(&protocol::kLineEnd, 1));
        }
        if (what == LineClass::Blank) {
            if (r.blankLines++ == 0)
                r.firstBlankLine = n;
            if (r.endRecord) {
                ++unsent; // the run passes over it: the device has restarted
                continue;
            }
            problems.add(
                {HexProblem::BlankLine, n, problems.full() ? QString() : blankDetail(line.text)});
            continue;
        }
        if (r.endRecord) {
            QString text;
            if (!problems.full())
                text = tr("the end record is on line %1").arg(endLine);
            if (what == LineClass::Fault && !problems.full())
                text = tr("%1; this line is not valid either: %2: %3")
                           .arg(text, kindWording(problemKind(fault)), detail);
            problems.add({HexProblem::AfterEndRecord, n, text, endLine});
            continue;
        }
        if (what == LineClass::Fault) {
            problems.add({problemKind(fault), n, detail});
            if (r.spacedEndLine == 0) {
                if (const qint64 spaces = whiteSpaceAfterEndRecord(line.text); spaces > 0) {
                    r.spacedEndLine = n;
                    r.spacedEndWhiteSpace = spaces;
                }
            }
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
    r.linesToSend = r.lines - unsent;

    for (const HexRange &range : coverage.ranges())
        r.ranges.append(range);

    if (!overlapped.empty()) {
        const std::vector<HexRange> spans = overlapped.ranges();
        const quint64 window = quint64(std::max<qint64>(compareWindow, 1));
        CompareState state;
        state.lines = r.lines;
        state.consumed = consumed;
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
            if (!compareBytesIn(reader, spans, first, last, &state, &problems, why))
                return false;
        }
    }

    // The last read of a small file may have been a while ago; and the
    // caller sends from the first line.
    if (!reader.stillUnchanged() || !reader.rewind()) {
        *why = changedWhy();
        return false;
    }

    if (!r.endRecord) {
        QString detail = tr("the file ends without the end record :00000001FF");
        if (r.lines == 0)
            detail = tr("the file is empty");
        else if (r.spacedEndLine > 0)
            detail = tr("the end record on line %1 is not valid as it stands: %2")
                         .arg(r.spacedEndLine)
                         .arg(afterRecordWhiteSpace(r.spacedEndWhiteSpace));
        problems.add({HexProblem::NoEndRecord, r.lines, detail});
    } else {
        r.spacedEndLine = r.spacedEndWhiteSpace = 0; // a valid one came after it
    }
    r.problems = std::move(problems.kept);
    r.problemCount = problems.count;
    r.sendSha256 = sent.result();
    *result = std::move(r);
    return true;
}

bool HexCheckInternal::CheckHexFile(const QString &path, HexCheckResult *result, QString *why,
                                    qint64 compareWindow)
{
    *result = HexCheckResult();
    HexLineReader reader;
    return reader.open(path, why) && CheckHexFile(reader, result, why, compareWindow);
}

bool CheckHexFile(HexLineReader &reader, HexCheckResult *result, QString *why)
{
    return HexCheckInternal::CheckHexFile(reader, result, why,
                                          HexCheckInternal::kDefaultCompareWindow);
}

bool CheckHexFile(const QString &path, HexCheckResult *result, QString *why)
{
    return HexCheckInternal::CheckHexFile(path, result, why,
                                          HexCheckInternal::kDefaultCompareWindow);
}

QString DescribeEndRecord(const HexCheckResult &result)
{
    if (result.endRecord)
        return tr("end record");
    if (result.spacedEndLine > 0)
        return tr("no valid end record (line %1: %2)")
            .arg(result.spacedEndLine)
            .arg(afterRecordWhiteSpace(result.spacedEndWhiteSpace));
    return tr("no end record");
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
