// Splitting a file into lines, and counting its bytes. Whatever the input:
// the lines with their terminators put back together give the input exactly,
// and the bytes counted equal its length. Checked for FindLineEnd over the
// whole input, for FindLineEnd fed in pieces (as a reader sees a file), and
// for HexLineReader reading the input from a file. The reader is built here
// with a 16-byte buffer instead of 64 KiB, so its refills, where the edge
// cases live, fall at every place in every input.

#include "engine/hexlinereader.h"
#include "engine/linesplit.h"

#include "fuzzcheck.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Piece
{
    qsizetype text;
    qsizetype terminator;
};

bool isEnd(char c)
{
    return c == '\r' || c == '\n';
}

// The lines of data[0, size), each checked against the input it came from.
std::vector<Piece> splitWhole(const char *data, qsizetype size)
{
    std::vector<Piece> pieces;
    qsizetype pos = 0;
    LineEnd end{};
    while (FindLineEnd(data + pos, size - pos, true, &end)) {
        CHECK(end.textLength >= 0 && end.terminatorLength >= 0 && end.terminatorLength <= 2);
        CHECK(end.textLength + end.terminatorLength > 0);
        CHECK(pos + end.textLength + end.terminatorLength <= size);
        for (qsizetype i = 0; i < end.textLength; ++i)
            CHECK(!isEnd(data[pos + i]));
        const char *term = data + pos + end.textLength;
        const qsizetype after = pos + end.textLength + end.terminatorLength;
        switch (end.terminatorLength) {
        case 0:
            CHECK(after == size); // only the last line goes without
            break;
        case 1:
            CHECK(isEnd(term[0]));
            // A CR followed by LF is one terminator, never two.
            CHECK(!(term[0] == '\r' && after < size && data[after] == '\n'));
            break;
        case 2:
            CHECK(term[0] == '\r' && term[1] == '\n');
            break;
        }
        pieces.push_back({end.textLength, end.terminatorLength});
        pos = after;
    }
    CHECK(pos == size); // every byte belongs to a line
    return pieces;
}

// The same input seen through a window that grows by irregular steps, as a
// buffer being filled: the lines found must be the same.
void splitInPieces(const char *data, qsizetype size, const std::vector<Piece> &whole, uint32_t seed)
{
    qsizetype pos = 0;
    qsizetype seen = 0;
    size_t next = 0;
    uint32_t x = seed * 2654435761u + 1;
    for (;;) {
        LineEnd end{};
        if (FindLineEnd(data + pos, seen - pos, seen == size, &end)) {
            CHECK(next < whole.size());
            CHECK(end.textLength == whole[next].text);
            CHECK(end.terminatorLength == whole[next].terminator);
            pos += end.textLength + end.terminatorLength;
            ++next;
            continue;
        }
        if (seen == size)
            break;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        seen = std::min<qsizetype>(size, seen + 1 + qsizetype(x % 7));
    }
    CHECK(next == whole.size());
    CHECK(pos == size);
}

void readFile(int fd, const char *data, qsizetype size, const std::vector<Piece> &expected)
{
    CHECK(ftruncate(fd, 0) == 0);
    CHECK(pwrite(fd, data, size_t(size), 0) == ssize_t(size));
    HexLineReader reader;
    QString why;
    CHECK(reader.open(QStringLiteral("/proc/self/fd/%1").arg(fd), &why));
    CHECK(reader.length() == size);
    qint64 counted = 0;
    size_t n = 0;
    while (!reader.atEnd()) {
        CHECK(!reader.atEnd()); // asking twice changes nothing
        const HexLineReader::Line line = reader.readLine();
        CHECK(n < expected.size());
        CHECK(line.text.size() == expected[n].text);
        CHECK(line.consumed == expected[n].text + expected[n].terminator);
        CHECK(std::equal(line.text.begin(), line.text.end(), data + counted));
        counted += line.consumed;
        ++n;
    }
    CHECK(n == expected.size());
    CHECK(counted == size);
    CHECK(!reader.failed());
    CHECK(reader.readLine().consumed == 0);
    reader.close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int fd = memfd_create("fuzz-hex", 0);
    CHECK(fd >= 0);
    const char *bytes = reinterpret_cast<const char *>(data);
    const qsizetype length = qsizetype(size);
    const std::vector<Piece> whole = splitWhole(bytes, length);
    splitInPieces(bytes, length, whole, uint32_t(size));
    readFile(fd, bytes, length, whole);
    return 0;
}
