// The hex file check against a plain model of it, for any input: the same
// figures, ranges and problems (kind, line, the other line, where two records
// differ), whatever the size of the window the overlapped bytes are compared
// in. The model holds the whole image in a map and reads each line in one go;
// the check streams, with a 16-byte read buffer here, so refills fall
// everywhere. Each input is checked as it is, and as the recipe for a valid
// file (records built from its bytes, overlapping ones among them, any line
// ends) with one fault planted, which must be found at its line. After each
// check the reader it went through is back at the file's first line.

#include "engine/hexcheck.h"
#include "engine/hexlinereader.h"
#include "engine/linesplit.h"

#include "fuzzcheck.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

struct ModelProblem
{
    HexProblem::Kind kind;
    qint64 line;
    qint64 otherLine;
    std::string detail; // only for overlaps
};

struct Model
{
    qint64 lines = 0, records = 0, dataBytes = 0, blankLines = 0, firstBlankLine = 0;
    qint64 linesToSend = 0;
    bool endRecord = false;
    std::vector<HexRange> ranges;
    std::vector<ModelProblem> problems;
    qint64 writtenTwice = 0; // addresses written more than once
};

bool blank(const std::string &line)
{
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; });
}

int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// -1 for a valid record (bytes then holds it), else the kind of its fault.
int fault(const std::string &line, std::vector<uint8_t> *bytes)
{
    if (line[0] != ':')
        return HexProblem::NotARecord;
    for (size_t i = 1; i < line.size(); ++i) {
        if (digit(line[i]) < 0)
            return HexProblem::NotARecord;
    }
    if (line.size() == 1 || line.size() % 2 == 0)
        return HexProblem::NotARecord;
    bytes->clear();
    for (size_t i = 1; i < line.size(); i += 2)
        bytes->push_back(uint8_t(digit(line[i]) * 16 + digit(line[i + 1])));
    const std::vector<uint8_t> &b = *bytes;
    if (b.size() != size_t(b[0]) + 5)
        return HexProblem::LengthMismatch;
    unsigned sum = 0;
    for (uint8_t v : b)
        sum += v;
    if (sum % 256 != 0)
        return HexProblem::BadChecksum;
    if (b[3] > 5)
        return HexProblem::UnknownType;
    static const int fixed[] = {-1, 0, 2, 4, 2, 4};
    if (fixed[b[3]] >= 0 && b[0] != fixed[b[3]])
        return HexProblem::LengthMismatch;
    return -1;
}

Model model(const char *data, qsizetype size)
{
    Model m;
    std::map<uint32_t, std::pair<uint8_t, qint64>> image; // the value, and the line that wrote it
    std::map<uint32_t, int> writes;
    uint32_t base = 0;
    bool segment = false; // the base is a type 02's: offsets wrap round within 64 KiB
    qint64 endLine = 0, unsent = 0;
    qsizetype pos = 0;
    LineEnd end{};
    std::vector<uint8_t> b;
    while (FindLineEnd(data + pos, size - pos, true, &end)) {
        const std::string line(data + pos, size_t(end.textLength));
        pos += end.textLength + end.terminatorLength;
        const qint64 n = ++m.lines;
        if (blank(line)) {
            if (m.blankLines++ == 0)
                m.firstBlankLine = n;
            if (m.endRecord)
                ++unsent;
            else
                m.problems.push_back({HexProblem::BlankLine, n, 0, {}});
            continue;
        }
        const int kind = fault(line, &b);
        if (m.endRecord) {
            m.problems.push_back({HexProblem::AfterEndRecord, n, endLine, {}});
            continue;
        }
        if (kind >= 0) {
            m.problems.push_back({HexProblem::Kind(kind), n, 0, {}});
            continue;
        }
        ++m.records;
        const uint32_t value = uint32_t(b[4]) << 8 | (b.size() > 5 ? b[5] : 0);
        const uint32_t offset = uint32_t(b[1]) << 8 | b[2];
        switch (b[3]) {
        case 0x00: {
            bool differs = false;
            uint32_t at = 0;
            uint8_t was = 0, now = 0;
            qint64 by = 0;
            for (int i = 0; i < b[0]; ++i) {
                const uint32_t address = segment ? base + ((offset + uint32_t(i)) & 0xFFFF)
                                                 : base + offset + uint32_t(i); // mod 4 GiB
                const uint8_t byte = b[4 + size_t(i)];
                const auto it = image.find(address);
                if (it != image.end() && it->second.first != byte && (!differs || address < at)) {
                    differs = true;
                    at = address;
                    was = it->second.first;
                    now = byte;
                    by = it->second.second;
                }
                image[address] = {byte, n};
                if (++writes[address] == 2)
                    ++m.writtenTwice;
            }
            m.dataBytes += b[0];
            if (differs) {
                char text[64];
                std::snprintf(text, sizeof text, "at 0x%08X it writes 0x%02X over 0x%02X", at, now,
                              was);
                m.problems.push_back({HexProblem::Overlap, n, by, text});
            }
            break;
        }
        case 0x01:
            m.endRecord = true;
            endLine = n;
            break;
        case 0x02:
            base = value << 4;
            segment = true;
            break;
        case 0x04:
            base = value << 16;
            segment = false;
            break;
        }
    }
    m.linesToSend = m.lines - unsent;
    if (!m.endRecord)
        m.problems.push_back({HexProblem::NoEndRecord, m.lines, 0, {}});
    for (const auto &[address, written] : image) {
        if (!m.ranges.empty() && quint64(m.ranges.back().last) + 1 == address)
            m.ranges.back().last = address;
        else
            m.ranges.push_back({address, address});
    }
    return m;
}

QString describe(const HexCheckResult &r)
{
    QString all = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8|")
                      .arg(r.lines)
                      .arg(r.linesToSend)
                      .arg(r.records)
                      .arg(r.dataBytes)
                      .arg(r.blankLines)
                      .arg(r.firstBlankLine)
                      .arg(r.endRecord)
                      .arg(r.problemCount);
    for (const HexRange &range : r.ranges)
        all += QStringLiteral("%1-%2,").arg(range.first).arg(range.last);
    for (const HexProblem &p : r.problems)
        all +=
            QStringLiteral("|%1@%2/%3:%4").arg(p.kind).arg(p.line).arg(p.otherLine).arg(p.detail);
    return all;
}

// Checks the file holding data[0, size) against the model; returns the result.
HexCheckResult checkAgainstModel(int fd, const char *data, qsizetype size, uint32_t seed)
{
    CHECK(ftruncate(fd, 0) == 0);
    CHECK(pwrite(fd, data, size_t(size), 0) == ssize_t(size));
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    HexCheckResult r;
    QString why;
    CHECK(CheckHexFile(path, &r, &why));
    const Model m = model(data, size);

    CHECK(r.lines == m.lines);
    CHECK(r.records == m.records);
    CHECK(r.dataBytes == m.dataBytes);
    CHECK(r.blankLines == m.blankLines);
    CHECK(r.firstBlankLine == m.firstBlankLine);
    CHECK(r.linesToSend == m.linesToSend);
    CHECK(r.endRecord == m.endRecord);
    CHECK(size_t(r.ranges.size()) == m.ranges.size());
    for (size_t i = 0; i < m.ranges.size(); ++i) {
        CHECK(r.ranges[qsizetype(i)].first == m.ranges[i].first);
        CHECK(r.ranges[qsizetype(i)].last == m.ranges[i].last);
    }
    CHECK(r.problemCount == qint64(m.problems.size()));
    CHECK(r.ok() == m.problems.empty());
    CHECK(r.problems.size() == std::min<qsizetype>(r.problemCount, kMaxListedProblems));
    for (qsizetype i = 0; i < r.problems.size(); ++i) {
        const HexProblem &p = r.problems[i];
        const ModelProblem &e = m.problems[size_t(i)];
        CHECK(p.kind == e.kind);
        CHECK(p.line == e.line);
        CHECK(p.otherLine == e.otherLine);
        if (p.kind == HexProblem::Overlap)
            CHECK(p.detail.toStdString() == e.detail);
        CHECK(!p.detail.isEmpty());
        // In line order, one problem a line but the missing end record.
        CHECK(p.line >= 1 || (p.kind == HexProblem::NoEndRecord && r.lines == 0));
        CHECK(p.line <= r.lines);
        CHECK(i == 0 || r.problems[i - 1].line < p.line ||
              (r.problems[i - 1].line == p.line && p.kind == HexProblem::NoEndRecord));
        CHECK(p.otherLine >= 0 && p.otherLine < std::max<qint64>(p.line, 1));
        const QString text = DescribeProblem(p);
        CHECK(text.endsWith(p.detail));
        CHECK(p.line == 0 || text.startsWith(QStringLiteral("line %1: ").arg(p.line)));
    }

    // Another window for the bytes written twice gives the same result; kept
    // to a few more reads of the file. This time through a reader opened
    // here, read a little first: the check starts at the first line anyway,
    // and leaves the reader there, to give every line of the file once more.
    const qint64 window =
        std::max<qint64>(1 + qint64(seed % 5), m.writtenTwice / 6 + 1) + qint64(seed % 3) * 250;
    HexLineReader reader;
    CHECK(reader.open(path, &why));
    for (uint32_t i = 0; i < seed % 3 && !reader.atEnd(); ++i)
        reader.readLine();
    HexCheckResult again;
    CHECK(HexCheckInternal::CheckHexFile(reader, &again, &why, window));
    CHECK(describe(again) == describe(r));
    qsizetype pos = 0;
    LineEnd end{};
    while (FindLineEnd(data + pos, size - pos, true, &end)) {
        CHECK(!reader.atEnd());
        const HexLineReader::Line line = reader.readLine();
        CHECK(line.text == QByteArray(data + pos, end.textLength));
        CHECK(line.consumed == end.textLength + end.terminatorLength);
        pos += line.consumed;
    }
    CHECK(reader.atEnd() && !reader.failed());
    return r;
}

// Reads the input as a recipe for a hex file.
class Recipe
{
public:
    Recipe(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool more() const { return m_pos < m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : uint8_t(m_pos++ * 131 + 7); }
    uint16_t word() { return uint16_t(byte() << 8 | byte()); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

std::string record(uint8_t type, uint16_t offset, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> b{uint8_t(data.size()), uint8_t(offset >> 8), uint8_t(offset), type};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t v : b)
        sum += v;
    b.push_back(uint8_t(0x100 - sum % 256));
    std::string line = ":";
    for (uint8_t v : b) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", v);
        line += two;
    }
    return line;
}

struct Built
{
    std::vector<std::string> lines;
    std::vector<size_t> records; // indexes of the data and address records
};

Built build(Recipe &in)
{
    Built out;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> data;
    int steps = 0;
    while (in.more() && ++steps < 48) {
        const uint8_t op = in.byte();
        switch (op % 8) {
        case 0:
        case 1:
        case 2: {
            const uint16_t offset = in.word();
            std::vector<uint8_t> bytes(op & 0x80 ? in.byte() : in.byte() % 24);
            if (op & 0x40) {
                for (uint8_t &v : bytes)
                    v = in.byte();
            } else { // long records from a short input
                const uint8_t start = in.byte(), step = in.byte();
                for (size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = uint8_t(start + i * step);
            }
            data.push_back({offset, bytes});
            out.records.push_back(out.lines.size());
            out.lines.push_back(record(0x00, offset, bytes));
            break;
        }
        case 3: // an earlier record again, perhaps moved, perhaps with a byte changed
            if (!data.empty()) {
                auto again = data[in.byte() % data.size()];
                again.first = uint16_t(again.first + in.byte() % 4);
                // One byte changed, or two far apart: where a record's first
                // difference and its next fall in different windows.
                for (int change = 0; change < (op >> 4) % 3 && !again.second.empty(); ++change)
                    again.second[in.byte() % again.second.size()] ^= uint8_t(1 + in.byte() % 255);
                out.records.push_back(out.lines.size());
                out.lines.push_back(record(0x00, again.first, again.second));
            }
            break;
        case 4: {
            const uint16_t value = in.word();
            out.records.push_back(out.lines.size());
            out.lines.push_back(
                record(op & 0x10 ? 0x02 : 0x04, 0, {uint8_t(value >> 8), uint8_t(value)}));
            break;
        }
        case 5:
            out.lines.push_back(op & 0x10 ? "" : " \t");
            break;
        case 6:
            out.lines.push_back(
                record(op & 0x10 ? 0x03 : 0x05, 0, {in.byte(), in.byte(), in.byte(), in.byte()}));
            break;
        case 7: // an upper base near the top, to reach the wrap round 4 GiB
            out.records.push_back(out.lines.size());
            out.lines.push_back(record(0x04, 0, {0xFF, uint8_t(0xF0 | (op >> 4))}));
            break;
        }
    }
    out.lines.push_back(":00000001FF");
    return out;
}

std::string join(const std::vector<std::string> &lines, Recipe &in)
{
    static const char *const ends[] = {"\r\n", "\n", "\r"};
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        // An empty line after a lone CR must not end in LF: the two would be one CR LF.
        const uint8_t pick = in.byte();
        const bool last = i + 1 == lines.size();
        if (last && !lines[i].empty() && (pick & 0x80))
            break;
        text += lines[i].empty() ? ends[(pick % 2) * 2] : ends[pick % 3];
    }
    return text;
}

void hasProblem(const HexCheckResult &r, HexProblem::Kind kind, qint64 line)
{
    CHECK(std::any_of(r.problems.begin(), r.problems.end(),
                      [&](const HexProblem &p) { return p.kind == kind && p.line == line; }));
}

void plantedFault(int fd, const uint8_t *data, size_t size)
{
    Recipe in(data, size);
    const uint8_t what = in.byte();
    const uint8_t where = in.byte();
    Built file = build(in);
    CHECK(!file.lines.empty());
    size_t at = 0; // 0-based index of the line the fault is on
    HexProblem::Kind kind = HexProblem::NotARecord;
    const bool haveRecord = !file.records.empty();
    const size_t rec = haveRecord ? file.records[where % file.records.size()] : 0;
    switch (haveRecord ? what % 8 : what % 3) {
    case 0: // a git conflict marker committed in the file, or a blank line before the end
        at = where % file.lines.size();
        if (what & 0x40) {
            file.lines.insert(file.lines.begin() + qsizetype(at), what & 0x20 ? "" : " ");
            kind = HexProblem::BlankLine;
            break;
        }
        file.lines.insert(file.lines.begin() + qsizetype(at),
                          what & 0x80 ? "<<<<<<< HEAD" : ">>>>>>> origin/main");
        break;
    case 1: // no end record: the problem is on the last line, blank or not
        file.lines.pop_back();
        kind = HexProblem::NoEndRecord;
        break;
    case 2:
        file.lines.push_back(record(0x00, 0, {0x12}));
        at = file.lines.size() - 1;
        kind = HexProblem::AfterEndRecord;
        break;
    case 3:
        at = rec;
        file.lines[at] += what & 0x80 ? " " : "\t";
        break;
    case 4: {
        at = rec;
        std::string &line = file.lines[at];
        line[line.size() - 1] = line[line.size() - 1] == '0' ? '1' : '0';
        kind = HexProblem::BadChecksum;
        break;
    }
    case 5: {
        at = rec;
        std::string &line = file.lines[at];
        line[1 + where % (line.size() - 1)] = 'g';
        break;
    }
    case 6: { // the type changed, the checksum mended
        at = rec;
        std::string &line = file.lines[at];
        std::vector<uint8_t> b;
        for (size_t i = 1; i < line.size(); i += 2)
            b.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
        b[3] = uint8_t(6 + where % 250);
        b.pop_back();
        line =
            record(b[3], uint16_t(b[1] << 8 | b[2]), std::vector<uint8_t>(b.begin() + 4, b.end()));
        kind = HexProblem::UnknownType;
        break;
    }
    case 7: // one digit dropped
        at = rec;
        file.lines[at].erase(1 + where % (file.lines[at].size() - 1), 1);
        break;
    }
    const std::string text = join(file.lines, in);
    const HexCheckResult r = checkAgainstModel(fd, text.data(), qsizetype(text.size()), what);
    if (kind == HexProblem::NoEndRecord) {
        CHECK(!r.endRecord);
        hasProblem(r, kind, r.lines);
    } else {
        hasProblem(r, kind, qint64(at) + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int fd = memfd_create("fuzz-hexcheck", 0);
    CHECK(fd >= 0);
    checkAgainstModel(fd, reinterpret_cast<const char *>(data), qsizetype(size), uint32_t(size));
    plantedFault(fd, data, size);
    return 0;
}
