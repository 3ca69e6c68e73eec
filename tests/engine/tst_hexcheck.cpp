// The hex file check: each kind of fault found at its line, valid files of
// every shape passing with the right figures, where the records put their
// data, blank lines, the cap on listed problems, the open file checked and
// left ready to send, and files that cannot be read. Also how a line reads
// as a record, for the run and the check alike.

#include "engine/hexcheck.h"
#include "engine/hexlinereader.h"
#include "engine/hexrecord.h"
#include "hexgen.h"
#include "testsupport.h"

#include <QtTest>

#include <cstdio>

namespace {

// One record with its checksum worked out.
QByteArray Rec(quint8 type, quint16 offset, const QByteArray &data)
{
    QByteArray bytes;
    // The length field is one byte, so the data may hold at most 255 bytes; a longer array would
    // be cut to its size modulo 256 and no longer match its own length.
    bytes += char(data.size());
    bytes += char(offset >> 8);
    bytes += char(offset & 0xFF);
    bytes += char(type);
    bytes += data;
    quint8 sum = 0;
    for (char c : bytes)
        sum = quint8(sum + quint8(c));
    // The checksum is the two's complement of the byte sum, so a whole record adds up to 0 modulo
    // 256. The record 01 0000 00 11 sums to 0x12 and gets 0xEE. A sum of 0 gives 0x100, which the
    // cast brings back to 0x00.
    bytes += char(quint8(0x100 - sum));
    return ':' + bytes.toHex().toUpper();
}

QByteArray Data(quint16 offset, const QByteArray &data)
{
    return Rec(0x00, offset, data);
}

// A type 04 record, whose two data bytes are the upper half of a 32-bit address. Linear(1) sets
// the base 0x00010000 for the data records after it.
QByteArray Linear(quint16 upper)
{
    // fromHex reads digits in pairs, so the number is padded to four digits first: 1 becomes
    // "0001" and then the bytes 00 01, high byte first.
    return Rec(0x04, 0, QByteArray::fromHex(QByteArray::number(upper, 16).rightJustified(4, '0')));
}

// A type 02 record. The base it sets is the value times 16, so Segment(0x1234) puts offset 0x0010
// at 0x12350.
QByteArray Segment(quint16 segment)
{
    return Rec(0x02, 0,
               QByteArray::fromHex(QByteArray::number(segment, 16).rightJustified(4, '0')));
}

// Length 0, offset 0, type 01: the bytes sum to 1, so the checksum is 0xFF.
const QByteArray kEnd = ":00000001FF";

// The lines of an LF file ended by CR LF, CR and LF in turn.
QByteArray MixedLineEnds(const QByteArray &lfFile)
{
    static const char *const ends[] = {"\r\n", "\r", "\n"};
    QByteArray out;
    int i = 0;
    // The input ends in LF, so split gives an empty last piece. It is skipped, or it would come
    // out as a blank line and change the counts. The index moves on only for lines that are kept,
    // so the three ends take strict turns.
    for (const QByteArray &line : lfFile.split('\n')) {
        if (!line.isEmpty())
            out += line + ends[i++ % 3];
    }
    return out;
}

// Puts the line end after each entry, the last one too, so an empty entry becomes a blank line of
// the file. A test that wants a last line with no end adds it to the result by hand.
QByteArray Lines(const QList<QByteArray> &lines, const QByteArray &eol = "\r\n")
{
    QByteArray out;
    for (const QByteArray &line : lines)
        out += line + eol;
    return out;
}

// The defaults give CR LF, an end after the last line and 16 bytes per record. The order of the
// last parameters is not that of makeIntelHex, which takes the record size before the line end.
QByteArray Hexgen(size_t size, uint32_t base = 0, hexgen::LineEnd end = hexgen::LineEnd::CrLf,
                  bool finalEnd = true, int perRecord = 16)
{
    const std::string text =
        hexgen::makeIntelHex(hexgen::patternData(size), base, perRecord, end, finalEnd);
    return QByteArray(text.data(), qsizetype(text.size()));
}

// A problem as "kind@line", so a list compares and prints in one go.
using Found = QList<QByteArray>;

QByteArray KindName(HexProblem::Kind kind)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a kind added later. Until it is named here it reads as "?", which matches no expected entry.
    switch (kind) {
    case HexProblem::NotARecord:
        return "NotARecord";
    case HexProblem::LengthMismatch:
        return "LengthMismatch";
    case HexProblem::BadChecksum:
        return "BadChecksum";
    case HexProblem::UnknownType:
        return "UnknownType";
    case HexProblem::AfterEndRecord:
        return "AfterEndRecord";
    case HexProblem::NoEndRecord:
        return "NoEndRecord";
    case HexProblem::Overlap:
        return "Overlap";
    case HexProblem::BlankLine:
        return "BlankLine";
    }
    return "?";
}

// Keeps the order of the problems, so a row's expected list also fixes the order in which they are
// reported, not just which ones there are.
Found FoundIn(const HexCheckResult &result)
{
    Found found;
    for (const HexProblem &p : result.problems)
        found << KindName(p.kind) + '@' + QByteArray::number(p.line);
    return found;
}

// Turns ranges into first, last, first, last and so on, so that a row can state them as plain
// numbers. Both ends are inclusive: 1000 bytes from address 0 read as 0, 999.
QList<quint32> Flat(const QList<HexRange> &ranges)
{
    QList<quint32> flat;
    for (const HexRange &r : ranges)
        flat << r.first << r.last;
    return flat;
}

// Everything a result says, for comparing two of them.
QStringList Everything(const HexCheckResult &r)
{
    QStringList all;
    // Each arg() call fills the lowest marker still left, whatever its place in the text. The last
    // call therefore fills %8, the lines to send, although it stands second in the sentence. A new
    // figure needs the next free number and its call at the end.
    all << QStringLiteral("lines %1 to send %8 records %2 data %3 blank %4/%5 end %6 count %7")
               .arg(r.lines)
               .arg(r.records)
               .arg(r.dataBytes)
               .arg(r.blankLines)
               .arg(r.firstBlankLine)
               .arg(r.endRecord)
               .arg(r.problemCount)
               .arg(r.linesToSend);
    for (const HexRange &range : r.ranges)
        all << QStringLiteral("range %1-%2").arg(range.first).arg(range.last);
    // The detail goes in last, so a percent sign and digit inside it cannot be taken for a marker
    // by a later arg(). The other line is included here, which FoundIn leaves out.
    for (const HexProblem &p : r.problems)
        all << QStringLiteral("%1 @%2 other %3: %4")
                   .arg(int(p.kind))
                   .arg(p.line)
                   .arg(p.otherLine)
                   .arg(p.detail);
    return all;
}

} // namespace

// Qt Test finds the private slots by name and runs each test once per row of the slot with the
// same name and _data. Rows differ in the file they feed in and what should come out; the tests
// write the file to a fresh folder, check it and compare.
class HexCheckTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init and cleanup around each row, not just around each test, so no file from
    // one row is there for the next.
    void init();
    void cleanup();
    void plantedFaults_data();
    void plantedFaults();
    void validFiles_data();
    void validFiles();
    void segmentOffsetsWrapWithinTheSegment_data();
    void segmentOffsetsWrapWithinTheSegment();
    void blankLines_data();
    void blankLines();
    void describedForPeople_data();
    void describedForPeople();
    void endRecordSummary_data();
    void endRecordSummary();
    void listedProblemsAreCapped();
    void compareWindowChangesNothing_data();
    void compareWindowChangesNothing();
    void fileThatCannotBeRead_data();
    void fileThatCannotBeRead();
    void checksTheOpenFileAndLeavesItAtItsStart_data();
    void checksTheOpenFileAndLeavesItAtItsStart();
    void fileChangedUnderTheOpenReader();
    void linesReadAsRecords_data();
    void linesReadAsRecords();

private:
    HexCheckResult check(const QByteArray &contents);
    // Held by pointer so that each row can have a new folder. Destroying the object removes the
    // folder with what is in it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void HexCheckTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void HexCheckTest::cleanup()
{
    m_dir.reset();
}

// Writes the contents to a file and checks it by path. It returns a value, so it cannot use
// QVERIFY, which leaves a void function; a failure is printed instead, and the caller's
// comparisons run on whatever the result then holds.
HexCheckResult HexCheckTest::check(const QByteArray &contents)
{
    const QString path = m_dir->filePath(QStringLiteral("fw.hex"));
    HexCheckResult result;
    if (!WriteFile(path, contents)) {
        qWarning("cannot write %s", qPrintable(path));
        return result;
    }
    QString why;
    if (!CheckHexFile(path, &result, &why))
        qWarning("check failed: %s", qPrintable(why));
    return result;
}

void HexCheckTest::plantedFaults_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Found>("found");
    QTest::addColumn<QString>("detail"); // a part of the first problem's detail

    // Record a fills 0x00 to 0x0F and b fills 0x10 to 0x1F, so they touch without overlapping. b2
    // has b's address and differs in its ninth byte alone, 0xFF for 0x09, which lies at 0x18.
    const QByteArray a = Data(0x0000, QByteArray::fromHex("00112233445566778899AABBCCDDEEFF"));
    const QByteArray b = Data(0x0010, QByteArray::fromHex("0102030405060708090A0B0C0D0E0F10"));
    const QByteArray b2 = Data(0x0010, QByteArray::fromHex("0102030405060708FF0A0B0C0D0E0F10"));
    const QByteArray lin = Linear(0);
    // Each row: this valid file with one fault planted, at line 3 unless said.
    const auto with = [&](const QByteArray &line3) { return Lines({lin, a, line3, kEnd}); };

    QTest::newRow("git conflict marker, start")
        << with("<<<<<<< HEAD") << Found{"NotARecord@3"} << "git conflict marker";
    QTest::newRow("git conflict marker, middle")
        << with("=======") << Found{"NotARecord@3"} << "git conflict marker";
    QTest::newRow("git conflict marker, end")
        << with(">>>>>>> feature/new-boot") << Found{"NotARecord@3"} << "git conflict marker";
    QTest::newRow("no colon") << with(b.mid(1)) << Found{"NotARecord@3"} << "starts with '1'";
    QTest::newRow("leading space") << with(' ' + b) << Found{"NotARecord@3"} << "a space";
    QTest::newRow("trailing spaces")
        << with(b + "  ") << Found{"NotARecord@3"} << "2 characters of white space";
    QTest::newRow("trailing tab") << with(b + "\t") << Found{"NotARecord@3"} << "white space";
    // The replaced character is at index 12, counted from 0 with the colon, while the message
    // counts columns from 1 and so says 13.
    QTest::newRow("letter that is no hex digit")
        << with(QByteArray(b).replace(12, 1, "G")) << Found{"NotARecord@3"}
        << "'G' at column 13 is not a hex digit";
    // The byte is built with an explicit size, as the literal "\0" would be read as an empty
    // string and delete the digit instead.
    QTest::newRow("nul byte") << with(QByteArray(b).replace(12, 1, QByteArray(1, '\0')))
                              << Found{"NotARecord@3"} << "byte 0x00 at column 13";
    // A record with 16 data bytes has 21 bytes in all (length, two of offset, type, data,
    // checksum), so 42 digits. Taking one out leaves 41.
    QTest::newRow("odd count of digits")
        << with(QByteArray(b).remove(12, 1)) << Found{"NotARecord@3"}
        << "odd number of hex digits (41)";
    QTest::newRow("colon alone") << with(":") << Found{"NotARecord@3"} << "nothing follows";
    // Built with 17 bytes, then its length field is set back from 11 to 10 hex. The checksum no
    // longer fits either, but the one problem expected is the length: it is judged before the
    // checksum.
    QTest::newRow("more data than the length field says")
        << with(Rec(0, 0x10, QByteArray(17, '\x01')).replace(1, 2, "10"))
        << Found{"LengthMismatch@3"}
        << "says 16 data bytes, so 42 hex digits follow ':'; "
           "this line has 44";
    // Drops the last data byte but keeps the checksum digits, which leaves 40 of the 42 digits.
    // The count stays even, so the fault is the length and not the digits.
    QTest::newRow("data shorter than the length field")
        << with(b.left(b.size() - 4) + b.right(2)) << Found{"LengthMismatch@3"}
        << "says 16 data bytes, so 42 hex digits follow ':'; this line has 40";
    QTest::newRow("cut short, last line")
        << Lines({lin, a}) + b.left(21) << Found{"LengthMismatch@3", "NoEndRecord@3"} << "";
    // The bytes of b before its checksum sum to 0xA8, so the checksum it needs is 0x58. Taking the
    // expected value from b itself keeps the row right if its data changes.
    QTest::newRow("bad checksum") << with(b.left(b.size() - 2) + "00") << Found{"BadChecksum@3"}
                                  << "checksum 0x00, the record needs 0x" +
                                         QString::fromLatin1(b.right(2));
    QTest::newRow("a data byte changed")
        << with(QByteArray(b).replace(9, 2, "FF")) << Found{"BadChecksum@3"} << "";
    // Rec gives this record a correct length and checksum, so the type is the only thing wrong
    // with it.
    QTest::newRow("unknown type 06")
        << with(Rec(0x06, 0, QByteArray(2, '\0'))) << Found{"UnknownType@3"} << "type 0x06";
    QTest::newRow("unknown type FF")
        << with(Rec(0xFF, 0, QByteArray())) << Found{"UnknownType@3"} << "type 0xFF";
    // In this row and the next four the length field agrees with the bytes on the line. The fault
    // is that the type has a fixed size: none for 01, two bytes for 02 and 04, four for 03 and 05.
    QTest::newRow("end record with data")
        << with(Rec(0x01, 0, QByteArray(1, '\0'))) << Found{"LengthMismatch@3"}
        << "an end record (01) holds 0 data bytes, this one 1";
    QTest::newRow("segment record of 1 byte")
        << with(Rec(0x02, 0, QByteArray(1, '\x10'))) << Found{"LengthMismatch@3"} << "(02)";
    QTest::newRow("start segment record of 2 bytes")
        << with(Rec(0x03, 0, QByteArray(2, '\0'))) << Found{"LengthMismatch@3"} << "(03)";
    QTest::newRow("linear record of 4 bytes")
        << with(Rec(0x04, 0, QByteArray(4, '\0'))) << Found{"LengthMismatch@3"} << "(04)";
    QTest::newRow("start linear record of 0 bytes")
        << with(Rec(0x05, 0, QByteArray())) << Found{"LengthMismatch@3"} << "(05)";
    QTest::newRow("valid record after the end record")
        << Lines({lin, a, kEnd, b}) << Found{"AfterEndRecord@4"} << "end record is on line 3";
    // A bad line after the end record counts once, as AfterEndRecord, and its own fault goes into
    // the detail. The blank lines at 4 and 6 are no problem there.
    QTest::newRow("text after the end record")
        << Lines({lin, a, kEnd, "", "built by make", ""}) << Found{"AfterEndRecord@5"}
        << "not valid either: not a record";
    QTest::newRow("a second end record")
        << Lines({lin, a, kEnd, kEnd}) << Found{"AfterEndRecord@4"} << "";
    QTest::newRow("no end record") << Lines({lin, a, b}) << Found{"NoEndRecord@3"} << "";
    QTest::newRow("no end record, blank lines last")
        << Lines({lin, a, b, "", ""}) << Found{"BlankLine@4", "BlankLine@5", "NoEndRecord@5"}
        << "lone CR";
    QTest::newRow("empty file") << QByteArray() << Found{"NoEndRecord@0"} << "the file is empty";
    // A line that fails as a record does not count as the end record, so its own fault and the
    // missing end are both reported. The same holds when the record is good but white space
    // follows it.
    QTest::newRow("an end record with a bad checksum is none")
        << Lines({lin, a, ":00000001FE"}) << Found{"BadChecksum@3", "NoEndRecord@3"} << "";
    QTest::newRow("an end record with white space after it is none")
        << Lines({lin, a, kEnd + " "}) << Found{"NotARecord@3", "NoEndRecord@3"}
        << "1 character of white space after the record";
    // The detail names the first byte that differs, not the start of the record: both begin at
    // 0x10, but the first eight bytes are equal.
    QTest::newRow("different data at the same address")
        << Lines({lin, a, b, b2, kEnd}) << Found{"Overlap@4"}
        << "at 0x00000018 it writes 0xFF over 0x09";
    // The new record covers 0x08 to 0x17, and record a holds 0x88 at 0x08. The part beyond 0x0F
    // was not written before and is no conflict.
    QTest::newRow("partly overlapping record")
        << Lines({lin, a, Data(0x0008, QByteArray(16, '\x77')), kEnd}) << Found{"Overlap@3"}
        << "at 0x00000008 it writes 0x77 over 0x88";
    // Segment 0x1000 and linear 1 both give the base 0x10000. The first record puts 'A' and 'B' at
    // 0x10000 and 0x10001, and the second writes 'C' over the 'B', so overlaps are judged on final
    // addresses and not on offsets.
    QTest::newRow("overlap through segment and linear bases")
        << Lines({Segment(0x1000), Data(0x0000, "AB"), Linear(1), Data(0x0001, "CD"), kEnd})
        << Found{"Overlap@4"} << "at 0x00010001";
    // The first record puts eight bytes at 0x1FFF8 to 0x1FFFF and the other eight at the segment's
    // start, 0x10000, where the next record then writes other data.
    QTest::newRow("overlap through the wrap round a segment")
        << Lines({Segment(0x1000), Data(0xFFF8, QByteArray(16, '\xAA')),
                  Data(0x0000, QByteArray(8, '\x55')), kEnd})
        << Found{"Overlap@3"} << "at 0x00010000 it writes 0x55 over 0xAA";
    QTest::newRow("a blank line before the end record")
        << with("") << Found{"BlankLine@3"} << "lone CR";
    QTest::newRow("a line of white space before the end record")
        << with(" \t") << Found{"BlankLine@3"} << "only 2 characters of white space";
    QTest::newRow("git conflict committed in the file")
        << Lines({lin, a, "<<<<<<< HEAD", b, "=======", b2, ">>>>>>> release", kEnd})
        << Found{"NotARecord@3", "NotARecord@5", "Overlap@6", "NotARecord@7"}
        << "git conflict marker";
    QTest::newRow("faults on several lines, with CR only")
        << Lines({lin, "x", a, ":0", kEnd, b}, "\r")
        << Found{"NotARecord@2", "NotARecord@4", "AfterEndRecord@6"} << "";
}

void HexCheckTest::plantedFaults()
{
    QFETCH(QByteArray, file);
    QFETCH(Found, found);
    QFETCH(QString, detail);
    const HexCheckResult result = check(file);
    QCOMPARE(FoundIn(result), found);
    QCOMPARE(result.problemCount, qint64(found.size()));
    // Each row plants at least one fault, and the comparison before has shown that the list
    // matches it, so first() below has something to return.
    QVERIFY(!result.ok());
    // Every string contains the empty one, so a row with an empty detail checks the kinds and
    // lines alone.
    QVERIFY2(result.problems.first().detail.contains(detail),
             qPrintable(result.problems.first().detail));
    for (const HexProblem &p : result.problems)
        QVERIFY(!p.detail.isEmpty());
}

void HexCheckTest::validFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("lines");
    QTest::addColumn<qint64>("records");
    QTest::addColumn<qint64>("dataBytes");
    QTest::addColumn<QList<quint32>>("ranges");
    QTest::addColumn<qint64>("blankLines");
    QTest::addColumn<qint64>("firstBlankLine");

    using hexgen::LineEnd;
    // 1000 bytes in 16-byte records: 63 data records and the end record.
    QTest::newRow("hexgen, CR LF")
        << Hexgen(1000) << 64LL << 64LL << 1000LL << QList<quint32>{0, 999} << 0LL << 0LL;
    QTest::newRow("hexgen, LF") << Hexgen(1000, 0, LineEnd::Lf) << 64LL << 64LL << 1000LL
                                << QList<quint32>{0, 999} << 0LL << 0LL;
    QTest::newRow("hexgen, CR") << Hexgen(1000, 0, LineEnd::Cr) << 64LL << 64LL << 1000LL
                                << QList<quint32>{0, 999} << 0LL << 0LL;
    QTest::newRow("hexgen, no final line end")
        << Hexgen(1000, 0, LineEnd::Lf, false) << 64LL << 64LL << 1000LL << QList<quint32>{0, 999}
        << 0LL << 0LL;
    QTest::newRow("line ends mixed") << MixedLineEnds(Hexgen(1000, 0, LineEnd::Lf)) << 64LL << 64LL
                                     << 1000LL << QList<quint32>{0, 999} << 0LL << 0LL;
    QTest::newRow("a blank line after the end record (tool-chain output)")
        << Hexgen(1000) + "\r\n"
        << 65LL << 64LL << 1000LL << QList<quint32>{0, 999} << 1LL << 65LL;
    // Lines of space, tab or form feed count as blank. After the end record they are counted, and
    // the first is noted, but they are not problems.
    QTest::newRow("blank lines after the end record, also white space")
        << Lines({Data(0, "\x01\x02"), kEnd, "", " \t", "\f"}, "\n") << 5LL << 2LL << 2LL
        << QList<quint32>{0, 1} << 3LL << 3LL;
    // 96 KiB make 6144 data records. The data runs from 0x1F000 to 0x36FFF and so needs three
    // address records, for the upper halves 1, 2 and 3; with the end record that is 6148 lines.
    QTest::newRow("extended linear addresses, across 64 KiB")
        << Hexgen(96 * 1024, 0x1F000, LineEnd::Lf) << 6148LL << 6148LL << 98304LL
        << QList<quint32>{0x1F000, 0x36FFF} << 0LL << 0LL;
    QTest::newRow("high linear address") << Hexgen(256, 0x9D000000u) << 18LL << 18LL << 256LL
                                         << QList<quint32>{0x9D000000u, 0x9D0000FFu} << 0LL << 0LL;
    // Ranges come out sorted by address, not in file order, and the two single bytes at 0 and 1
    // join into one range.
    QTest::newRow("separate regions, out of order")
        << Lines({Linear(0x0001), Data(0x0100, "\xAA\xBB"), Linear(0), Data(0x0000, "\x01"),
                  Data(0x0001, "\x02"), kEnd})
        << 6LL << 6LL << 4LL << QList<quint32>{0, 1, 0x10100, 0x10101} << 0LL << 0LL;
    QTest::newRow("touching records merge into one range")
        << Lines({Data(0x0010, QByteArray(16, 'b')), Data(0x0000, QByteArray(16, 'a')),
                  Data(0x0020, QByteArray(16, 'c')), kEnd})
        << 4LL << 4LL << 48LL << QList<quint32>{0, 47} << 0LL << 0LL;
    QTest::newRow("extended segment address")
        << Lines({Segment(0x1234), Data(0x0010, "\x01\x02\x03\x04"), kEnd}) << 3LL << 3LL << 4LL
        << QList<quint32>{0x12350, 0x12353} << 0LL << 0LL;
    // The offset wraps round within the segment: the last bytes go to its start.
    QTest::newRow("segment offset past 0xFFFF wraps round the segment")
        << Lines({Segment(0x1000), Data(0xFFFC, "\x01\x02\x03\x04\x05\x06\x07\x08"), kEnd}) << 3LL
        << 3LL << 8LL << QList<quint32>{0x10000, 0x10003, 0x1FFFC, 0x1FFFF} << 0LL << 0LL;
    // Under a linear base, or none, the bytes go on into the next 64 KiB.
    QTest::newRow("linear offset past 0xFFFF continues")
        << Lines({Linear(0x0001), Data(0xFFFC, "\x01\x02\x03\x04\x05\x06\x07\x08"), kEnd}) << 3LL
        << 3LL << 8LL << QList<quint32>{0x1FFFC, 0x20003} << 0LL << 0LL;
    QTest::newRow("offset past 0xFFFF with no base record continues")
        << Lines({Data(0xFFFC, "\x01\x02\x03\x04\x05\x06\x07\x08"), kEnd}) << 2LL << 2LL << 8LL
        << QList<quint32>{0xFFFC, 0x10003} << 0LL << 0LL;
    // The base 0xFFFF0000 and offset 0xFFFC leave room for four bytes below 4 GiB. The other four
    // go to addresses 0 to 3, which makes two ranges with the low one first.
    QTest::newRow("linear address wraps round 4 GiB")
        << Lines({Linear(0xFFFF), Data(0xFFFC, "\x01\x02\x03\x04\x05\x06\x07\x08"), kEnd}) << 3LL
        << 3LL << 8LL << QList<quint32>{0, 3, 0xFFFFFFFCu, 0xFFFFFFFFu} << 0LL << 0LL;
    // A new base replaces the one before, of either type, and is never added to it. The first byte
    // lands at 0x1000 (0x0100 times 16) and the second at 0x30000.
    QTest::newRow("the latest of segment and linear base applies")
        << Lines({Linear(0x0002), Segment(0x0100), Data(0, "\x01"), Linear(0x0003), Data(0, "\x02"),
                  kEnd})
        << 6LL << 6LL << 2LL << QList<quint32>{0x1000, 0x1000, 0x30000, 0x30000} << 0LL << 0LL;
    // Writing equal bytes again is no overlap. The data count adds up what the records hold, 4 + 3
    // + 2 = 9, although they fill just the five addresses 0 to 4.
    QTest::newRow("same data written twice")
        << Lines({Data(0, "\x01\x02\x03\x04"), Data(2, "\x03\x04\x05"), Data(0, "\x01\x02"), kEnd})
        << 4LL << 4LL << 9LL << QList<quint32>{0, 4} << 0LL << 0LL;
    // Start records and a data record with no bytes count as records but add no range, so the
    // single byte at address 0 is the whole range.
    QTest::newRow("lower-case digits, start records, empty data record")
        << Lines({Rec(0x03, 0, QByteArray::fromHex("00000100")).toLower(),
                  Rec(0x05, 0, QByteArray::fromHex("9D000000")), Data(0, "\xAB").toLower(),
                  Data(0x40, ""), kEnd})
        << 5LL << 5LL << 1LL << QList<quint32>{0, 0} << 0LL << 0LL;
    // 255 is the most a one-byte length field can say. Three full records and one of 235 bytes
    // hold the 1000, and the end record makes five.
    QTest::newRow("255 bytes per record") << Hexgen(1000, 0, LineEnd::CrLf, true, 255) << 5LL << 5LL
                                          << 1000LL << QList<quint32>{0, 999} << 0LL << 0LL;
}

void HexCheckTest::validFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(qint64, lines);
    QFETCH(qint64, records);
    QFETCH(qint64, dataBytes);
    QFETCH(QList<quint32>, ranges);
    QFETCH(qint64, blankLines);
    QFETCH(qint64, firstBlankLine);
    const HexCheckResult result = check(file);
    QCOMPARE(FoundIn(result), Found{});
    QVERIFY(result.ok());
    QVERIFY(result.endRecord);
    QCOMPARE(result.lines, lines);
    QCOMPARE(result.records, records);
    QCOMPARE(result.dataBytes, dataBytes);
    QCOMPARE(Flat(result.ranges), ranges);
    QCOMPARE(result.blankLines, blankLines);
    QCOMPARE(result.firstBlankLine, firstBlankLine);
    // A valid file's blank lines all follow its end record: none is sent.
    QCOMPARE(result.linesToSend, lines - blankLines);
}

void HexCheckTest::segmentOffsetsWrapWithinTheSegment_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Found>("found");
    QTest::addColumn<QList<quint32>>("ranges");

    const QByteArray aa = QByteArray(16, '\xAA'), x55 = QByteArray(8, '\x55');
    // The bytes at 0xFFF8 and up fill the segment's top; the rest go to its start.
    QTest::newRow("the wrapped part overwritten with other data")
        << Lines({Segment(0x1000), Data(0xFFF8, aa), Data(0x0000, x55), kEnd}) << Found{"Overlap@3"}
        << QList<quint32>{0x10000, 0x10007, 0x1FFF8, 0x1FFFF};
    // The same bytes as above in the other order. The problem belongs to whichever record comes
    // later in the file, and here its differing bytes are in the wrapped part.
    QTest::newRow("the segment's start written first, then wrapped over")
        << Lines({Segment(0x1000), Data(0x0000, x55), Data(0xFFF8, aa), kEnd}) << Found{"Overlap@3"}
        << QList<quint32>{0x10000, 0x10007, 0x1FFF8, 0x1FFFF};
    QTest::newRow("the same bytes again through the wrap")
        << Lines({Segment(0x1000), Data(0xFFF8, aa), Data(0x0000, QByteArray(8, '\xAA')), kEnd})
        << Found{} << QList<quint32>{0x10000, 0x10007, 0x1FFF8, 0x1FFFF};
    // Under a linear base the 16 bytes run straight on from 0x1FFF8 to 0x20007, so nothing lands
    // at 0x10000 until the second record writes there.
    QTest::newRow("past 0xFFFF under a linear base: the next 64 KiB, no overlap")
        << Lines({Linear(0x0001), Data(0xFFF8, aa), Data(0x0000, x55), kEnd}) << Found{}
        << QList<quint32>{0x10000, 0x10007, 0x1FFF8, 0x20007};
    // The first record's tail wraps to 0x10000 instead of going on to 0x20000, so the next
    // segment's data meets no earlier bytes. It does touch the first record's top at 0x1FFFF, and
    // the two become one range.
    QTest::newRow("the next segment's bytes meet the wrapped ones")
        << Lines({Segment(0x1000), Data(0xFFF8, aa), Segment(0x2000), Data(0x0000, x55), kEnd})
        << Found{} << QList<quint32>{0x10000, 0x10007, 0x1FFF8, 0x20007};
    // Segment 0xFFFF starts at 0xFFFF0, so offset 0xFFF8 is 0x10FFE8. The address is not cut to 20
    // bits; just the offset wraps, back to 0xFFFF0.
    QTest::newRow("the highest segment wraps round to its own start")
        << Lines({Segment(0xFFFF), Data(0xFFF8, aa), kEnd}) << Found{}
        << QList<quint32>{0xFFFF0, 0xFFFF7, 0x10FFE8, 0x10FFEF};
}

void HexCheckTest::segmentOffsetsWrapWithinTheSegment()
{
    QFETCH(QByteArray, file);
    QFETCH(Found, found);
    QFETCH(QList<quint32>, ranges);
    const HexCheckResult result = check(file);
    QCOMPARE(FoundIn(result), found);
    QCOMPARE(Flat(result.ranges), ranges);
}

void HexCheckTest::blankLines_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Found>("found");
    QTest::addColumn<qint64>("blankLines");
    QTest::addColumn<qint64>("linesToSend");

    const QByteArray a = Data(0, "\x01\x02"), b = Data(2, "\x03");
    // The two line ends make an empty line after each: LF then a lone CR, and
    // CR then CR LF. The one after the end record is not sent.
    QTest::newRow("LF CR line ends")
        << Lines({a, b, kEnd}, "\n\r") << Found{"BlankLine@2", "BlankLine@4"} << 3LL << 5LL;
    QTest::newRow("CR CR LF line ends")
        << Lines({a, b, kEnd}, "\r\r\n") << Found{"BlankLine@2", "BlankLine@4"} << 3LL << 5LL;
    QTest::newRow("blank lines anywhere, also white space and LF CR")
        << Lines({"", a, " \t", b}, "\n\r") + kEnd + "\n"
        << Found{"BlankLine@1", "BlankLine@2", "BlankLine@4",
                 "BlankLine@5", "BlankLine@6", "BlankLine@8"}
        << 6LL << 9LL;
    QTest::newRow("before the end record a problem, after it a note")
        << Lines({a, "", b, kEnd, "", "\t"}) << Found{"BlankLine@2"} << 3LL << 4LL;
    QTest::newRow("after the end record, around a line that is sent")
        << Lines({a, kEnd, "", "built by make", " "}) << Found{"AfterEndRecord@4"} << 2LL << 3LL;
    QTest::newRow("vertical tab and form feed")
        << Lines({a, "\v\f", kEnd}) << Found{"BlankLine@2"} << 1LL << 3LL;
    // With no end record, no blank line can be after it, so each is a problem and each counts as
    // sent.
    QTest::newRow("no end record: every blank line is before it")
        << Lines({a, " ", ""}) << Found{"BlankLine@2", "BlankLine@3", "NoEndRecord@3"} << 2LL
        << 3LL;
    QTest::newRow("only blank lines")
        << Lines({"", ""}) << Found{"BlankLine@1", "BlankLine@2", "NoEndRecord@2"} << 2LL << 2LL;
}

void HexCheckTest::blankLines()
{
    QFETCH(QByteArray, file);
    QFETCH(Found, found);
    QFETCH(qint64, blankLines);
    QFETCH(qint64, linesToSend);
    const HexCheckResult result = check(file);
    QCOMPARE(FoundIn(result), found);
    QCOMPARE(result.problemCount, qint64(found.size()));
    QCOMPARE(result.blankLines, blankLines);
    QCOMPARE(result.linesToSend, linesToSend);
    // The detail of a blank line must say what it may cause on the device. Other kinds need only
    // some detail.
    for (const HexProblem &p : result.problems)
        QVERIFY2(!p.detail.isEmpty() && (p.kind != HexProblem::BlankLine ||
                                         p.detail.contains(QLatin1String("may not answer"))),
                 qPrintable(DescribeProblem(p)));
}

// These rows hold the whole sentences a user reads, so a change of wording in the check has to be
// made here too.
void HexCheckTest::describedForPeople_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("described");

    QTest::newRow("bad checksum")
        << Lines({":0100000011EF", kEnd})
        << QStringList{"line 1: bad checksum: checksum 0xEF, the record needs 0xEE"};
    QTest::newRow("conflict marker")
        << Lines({"<<<<<<< HEAD", kEnd})
        << QStringList{"line 1: not a record: it starts with '<', not ':': it looks like a git "
                       "conflict marker"};
    QTest::newRow("trailing space")
        << Lines({":0100000011EE ", kEnd})
        << QStringList{"line 1: not a record: 1 character of white space after the record, "
                       "which the device would receive as part of it"};
    // Two data bytes would need seven bytes in all, so 14 digits. The line has one data byte and
    // 12 digits.
    QTest::newRow("length")
        << Lines({":0200000011ED", kEnd})
        << QStringList{"line 1: wrong length: the length field says 2 data bytes, so 14 hex "
                       "digits follow ':'; this line has 12"};
    QTest::newRow("type") << Lines({":00000006FA", kEnd})
                          << QStringList{"line 1: unknown record type: type 0x06; the known types "
                                         "are 00 to 05"};
    QTest::newRow("after the end")
        << Lines({kEnd, ":0100000011EE"})
        << QStringList{"line 2: after the end record: the end record is on line 1"};
    QTest::newRow("overlap")
        << Lines({":0100000011EE", ":0100000022DD", kEnd})
        << QStringList{"line 2: writes different data to an address already written by line 1: "
                       "at 0x00000000 it writes 0x22 over 0x11"};
    QTest::newRow("no end record")
        << Lines({":0100000011EE"})
        << QStringList{"line 1: no end record: the file ends without the end record :00000001FF"};
    // This problem has line number 0, and the description then leaves out the "line N:" in front.
    QTest::newRow("empty") << QByteArray() << QStringList{"no end record: the file is empty"};
    // One line gives two problems. The second explains why the end record that a reader can see
    // there does not count, so the two messages do not seem to contradict each other.
    QTest::newRow("end record with a space after it")
        << Lines({":0100000011EE", QByteArray(kEnd) + " "})
        << QStringList{"line 2: not a record: 1 character of white space after the record, "
                       "which the device would receive as part of it",
                       "line 2: no end record: the end record on line 2 is not valid as it "
                       "stands: 1 character of white space after the record"};
    QTest::newRow("blank line")
        << Lines({":0100000011EE", "", kEnd})
        << QStringList{"line 2: blank line before the end record: the device would receive it "
                       "as a lone CR and may not answer it"};
    QTest::newRow("white space")
        << Lines({":0100000011EE", "\t", kEnd})
        << QStringList{"line 2: blank line before the end record: only 1 character of white "
                       "space, which the device would receive as a line and may not answer"};
    QTest::newRow("blank lines after the end record are no problem")
        << Lines({":0100000011EE", kEnd, "", "  "}) << QStringList{};
}

void HexCheckTest::describedForPeople()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, described);
    const HexCheckResult result = check(file);
    QStringList got;
    for (const HexProblem &p : result.problems)
        got << DescribeProblem(p);
    QCOMPARE(got, described);
}

// The summary has three forms: an end record, none, or one spoiled only by white space after it,
// which is named with its line. A valid end record anywhere in these files wins over a spoiled
// one.
void HexCheckTest::endRecordSummary_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("summary");
    const QByteArray a = ":0100000011EE";
    const QByteArray end(kEnd);
    QTest::newRow("end record") << Lines({a, end}) << "end record";
    QTest::newRow("none") << Lines({a}) << "no end record";
    QTest::newRow("empty file") << QByteArray() << "no end record";
    QTest::newRow("a space after it")
        << Lines({a, end + " "})
        << "no valid end record (line 2: 1 character of white space after the record)";
    // The line named is where the spoiled end record stands, not the last line of the file.
    QTest::newRow("a space and a tab after it, lines after it")
        << Lines({end + " \t", a})
        << "no valid end record (line 1: 2 characters of white space after the record)";
    QTest::newRow("the first of two with white space is named")
        << Lines({a, end + "\t", end + "  "})
        << "no valid end record (line 2: 1 character of white space after the record)";
    QTest::newRow("a valid one after one with a space")
        << Lines({a, end + " ", end}) << "end record";
    // Not an end record but for the white space: as any other bad line.
    QTest::newRow("a space before it") << Lines({a, " " + end}) << "no end record";
    QTest::newRow("bad checksum and a space") << Lines({a, ":00000001FE "}) << "no end record";
}

void HexCheckTest::endRecordSummary()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, summary);
    QCOMPARE(DescribeEndRecord(check(file)), summary);
}

void HexCheckTest::listedProblemsAreCapped()
{
    // Bad lines and records that each overwrite the one before, interleaved,
    // so the kept list is the first ones of both kinds in line order.
    QList<QByteArray> lines{Data(0, "\x01")};
    for (int i = 0; i < 1500; ++i) {
        lines << "not a record";
        lines << Data(0, i % 2 ? "\x01" : "\x02");
    }
    lines << kEnd;
    const HexCheckResult result = check(Lines(lines));
    // The count goes on past the cap: 1500 bad lines and 1500 overlaps are counted, while the list
    // stops at kMaxListedProblems.
    QCOMPARE(result.problemCount, 3000LL);
    QCOMPARE(result.problems.size(), kMaxListedProblems);
    for (int i = 0; i < kMaxListedProblems; ++i) {
        const HexProblem &p = result.problems.at(i);
        QCOMPARE(p.line, qint64(i + 2));
        QCOMPARE(p.kind, i % 2 ? HexProblem::Overlap : HexProblem::NotARecord);
        if (p.kind == HexProblem::Overlap)
            QCOMPARE(p.otherLine, p.line - 2);
    }
    QCOMPARE(result.records, 1502LL);
    QVERIFY(result.endRecord);
}

void HexCheckTest::compareWindowChangesNothing_data()
{
    QTest::addColumn<QByteArray>("file");

    QByteArray spread = Lines({Linear(0)});
    QByteArray again;
    // Sixteen records of 200 bytes, 1000 addresses apart, and a second copy of each. The copies
    // are gathered in a separate array so that they follow after the whole first set.
    for (int i = 0; i < 16; ++i) {
        const quint16 at = quint16(i * 1000);
        spread += Lines({Data(at, QByteArray(200, char(i)))});
        // Half the copies differ, some only near their end, so a record's
        // first difference falls in one window and more in the next.
        QByteArray bytes(200, char(i));
        // Odd copies get an 'x' at index 151 to 165, well behind the start of the record; even
        // copies stay equal and must not be reported.
        if (i % 2)
            bytes[150 + i % 40] = 'x';
        // The copy starts up to 4 bytes later and is cut to 195 bytes, so it ends by byte 199 at
        // the latest and stays inside the 200 bytes it is compared with.
        again += Lines({Data(quint16(at + i % 5), bytes.left(195))});
    }
    QTest::newRow("many overlaps over a wide range") << spread + again + Lines({kEnd});
    // The differing bytes are 254 addresses apart, so a small window meets them separately. They
    // must still make one problem, naming the lower address.
    QByteArray ends(255, 'a');
    ends[0] = 'b';
    ends[254] = 'b';
    QTest::newRow("a record differing only at its two ends")
        << Lines({Data(0x100, QByteArray(255, 'a')), Data(0x100, ends), kEnd});
    QTest::newRow("git conflict") << Lines(
        {Linear(0), Data(0, QByteArray(255, 'a')), "<<<<<<< HEAD", Data(16, QByteArray(255, 'b')),
         "=======", Data(8, QByteArray(255, 'c')), ">>>>>>> x", kEnd});
    // Segment records wrapping round within their 64 KiB: a record's two runs
    // lie 64 KiB apart, in different windows, each differing or not.
    QByteArray segments = Lines({Segment(0x1000), Data(0xFF80, QByteArray(255, 'a'))});
    // The two low bits of i pick which run gets a changed byte. At offset 0xFF80 + i the upper run
    // holds 128 - i bytes, so index 10 + i is in it and index 200 + i is in the part that wrapped.
    for (int i = 0; i < 6; ++i) {
        QByteArray bytes(255, 'a');
        if (i & 1)
            bytes[10 + i] = 'x'; // in the upper run
        if (i & 2)
            bytes[200 + i] = 'y'; // in the lower run
        segments += Lines({Data(quint16(0xFF80 + i), bytes)});
    }
    // Segment 0x1001 with offset 0xFF70 starts at the same address as before, 0x1FF80, but wraps
    // at 0x2000F and back to 0x10010, so the last record's two runs are split at another point.
    QTest::newRow("records wrapping round a segment, differing in either run or both")
        << segments + Lines({Segment(0x1001), Data(0xFF70, QByteArray(255, 'b')), kEnd});
    QTest::newRow("a record wrapping round 4 GiB, differing at both ends")
        << Lines({Linear(0xFFFF), Data(0xFF00, QByteArray(255, 'a')), Linear(0),
                  Data(0, QByteArray(64, 'a')), Linear(0xFFFF), Data(0xFFF0, QByteArray(64, 'a')),
                  Data(0xFF80, QByteArray(255, 'b')), Data(0xFFFF, QByteArray(16, 'c')), kEnd});
}

void HexCheckTest::compareWindowChangesNothing()
{
    QFETCH(QByteArray, file);
    const QString path = m_dir->filePath(QStringLiteral("fw.hex"));
    QVERIFY(WriteFile(path, file));
    HexCheckResult whole;
    QString why;
    QVERIFY(CheckHexFile(path, &whole, &why));
    // Without a problem in the file the comparisons below would show little, so a row must bring
    // at least one.
    QVERIFY(whole.problemCount > 0);
    // The windows run from one byte, where each byte is compared on its own, past the 255 bytes of
    // the longest record, with sizes just at and above that length where a record may or may not
    // fit whole.
    for (qint64 window : {1, 2, 7, 100, 255, 256, 1000}) {
        HexCheckResult part;
        // The result is new for each window, so figures from an earlier pass cannot make a later
        // one look right.
        QVERIFY(HexCheckInternal::CheckHexFile(path, &part, &why, window));
        QCOMPARE(Everything(part), Everything(whole));
    }
}

void HexCheckTest::fileThatCannotBeRead_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("why");
#ifndef Q_OS_WIN
    // Windows words a missing file in its own language, and has no /dev.
    QTest::newRow("missing") << QStringLiteral("no-such.hex") << QStringLiteral("No such file");
#endif
    // The empty name is joined to the temporary folder's path and so names the folder itself.
    QTest::newRow("folder") << QString() << QStringLiteral("it is a folder, not a file");
#ifndef Q_OS_WIN
    QTest::newRow("device") << QStringLiteral("/dev/null")
                            << QStringLiteral("it is not a regular file");
#endif
}

void HexCheckTest::fileThatCannotBeRead()
{
    QFETCH(QString, path);
    QFETCH(QString, why);
    const QString full = path.startsWith('/') ? path : m_dir->filePath(path);
    HexCheckResult result;
    // A figure from an earlier check is put in on purpose: a failed check must clear the result,
    // so that a caller cannot show old numbers for a file that was not read.
    result.lines = 99;
    QString said;
    QVERIFY(!CheckHexFile(full, &result, &said));
    QVERIFY2(said.contains(why), qPrintable(said));
    QCOMPARE(result.lines, 0LL);
}

void HexCheckTest::checksTheOpenFileAndLeavesItAtItsStart_data()
{
    QTest::addColumn<QByteArray>("original");
    QTest::addColumn<QByteArray>(
        "replacement"); // renamed over it after it was opened (refused as changed); none if empty
    QTest::addColumn<int>("readFirst"); // lines read before the check
    QTest::addColumn<Found>("found");

    const QByteArray valid = Hexgen(1000);
    // A file with one good record, a marker and a bad checksum, and no end record, so its problems
    // cannot be mistaken for those of the other files.
    const QByteArray faulty = Lines({Data(0, "\x01"), "<<<<<<< HEAD", ":0100000011EF"});
    // Line 3 writes other data over line 2's: found in a compare pass.
    const QByteArray overlaps =
        Lines({Linear(0), Data(0x10, QByteArray(16, 'a')), Data(0x18, QByteArray(16, 'b')), kEnd});
    const QByteArray otherOverlaps =
        Lines({Data(0x10, QByteArray(16, 'c')), kEnd, Data(0x10, QByteArray(16, 'd')), ""});
    QTest::newRow("valid, nothing replaced") << valid << QByteArray() << 0 << Found{};
    // With five lines already taken, the check must go back to the start itself; its figures would
    // otherwise miss those lines. The next row takes all four lines, so the reader starts out at
    // the end of the file.
    QTest::newRow("valid, read part way first") << valid << QByteArray() << 5 << Found{};
    QTest::newRow("overlaps, read to its end first")
        << overlaps << QByteArray() << 4 << Found{"Overlap@3"};
    QTest::newRow("valid, replaced by a faulty file") << valid << faulty << 0 << Found{};
    QTest::newRow("faulty, replaced by a valid file")
        << faulty << valid << 1 << Found{"NotARecord@2", "BadChecksum@3", "NoEndRecord@3"};
    QTest::newRow("overlaps, replaced by a valid file")
        << overlaps << valid << 0 << Found{"Overlap@3"};
    QTest::newRow("overlaps, replaced by other overlaps")
        << overlaps << otherOverlaps << 0 << Found{"Overlap@3"};
}

void HexCheckTest::checksTheOpenFileAndLeavesItAtItsStart()
{
    QFETCH(QByteArray, original);
    QFETCH(QByteArray, replacement);
    QFETCH(int, readFirst);
    QFETCH(Found, found);
#ifdef Q_OS_WIN
    if (!replacement.isEmpty())
        QSKIP("Windows does not let a file be replaced under its name while it is open");
#endif
    const QString path = m_dir->filePath(QStringLiteral("fw.hex"));
    const QString copy = m_dir->filePath(QStringLiteral("copy.hex"));
    QVERIFY(WriteFile(path, original));
    // The copy keeps the original bytes under another name. It gives the expected result and the
    // expected lines for the reader that was checked.
    QVERIFY(WriteFile(copy, original));

    HexLineReader reader;
    QString why;
    QVERIFY2(reader.open(path, &why), qPrintable(why));
    for (int i = 0; i < readFirst; ++i)
        QVERIFY(!reader.readLine().text.isEmpty());
    if (!replacement.isEmpty()) {
        const QString next = m_dir->filePath(QStringLiteral("fw.hex.new"));
        QVERIFY(WriteFile(next, replacement));
        // std::rename puts the new file in place of the old one in one step, where QFile::rename
        // refuses a name that is taken. The reader still holds the old file open, which is the
        // case wanted here.
        QCOMPARE(
            std::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()),
            0);
    }

    HexCheckResult result;
    if (!replacement.isEmpty()) {
        // Renamed over after it was opened: the file the user named is no
        // longer the one open, so neither is checked (nor sent) as if it were.
        QVERIFY(!CheckHexFile(reader, &result, &why));
        QVERIFY2(why.contains(QLatin1String("changed")), qPrintable(why));
        // The refusal stays with the reader as well, so code that goes on to use it can tell that
        // it failed.
        QVERIFY(reader.failed());
        return;
    }
    QVERIFY2(CheckHexFile(reader, &result, &why), qPrintable(why));
    QCOMPARE(FoundIn(result), found);
    HexCheckResult expected;
    QVERIFY(CheckHexFile(copy, &expected, &why));
    // Checking through an open reader and checking by path must agree in full, down to the
    // details, not just in the problems found.
    QCOMPARE(Everything(result), Everything(expected));

    // Left at its first line: what follows is the original, line by line.
    HexLineReader sent;
    QVERIFY(sent.open(copy, &why));
    qint64 lines = 0;
    // Both readers go forward in step. Checking the end on each turn and once after the loop
    // catches a reader that stops early or has lines left over.
    while (!sent.atEnd()) {
        QVERIFY(!reader.atEnd());
        const HexLineReader::Line want = sent.readLine(), got = reader.readLine();
        QCOMPARE(got.text, want.text);
        // The bytes consumed are compared as well as the text, so a difference in how line ends
        // are counted shows up too.
        QCOMPARE(got.consumed, want.consumed);
        ++lines;
    }
    QVERIFY(reader.atEnd());
    QVERIFY(!reader.failed());
    QCOMPARE(lines, result.lines);
}

void HexCheckTest::fileChangedUnderTheOpenReader()
{
    // Rewritten where it is, after it was opened: the reader sees the change,
    // and the check says so instead of checking a mix of the two.
    const QString path = m_dir->filePath(QStringLiteral("fw.hex"));
    QVERIFY(WriteFile(path, Hexgen(1000)));
    HexLineReader reader;
    QString why;
    QVERIFY(reader.open(path, &why));
    QFile file(path);
    // Truncating keeps the same file under the reader, unlike the rename in the test before. The
    // new contents also have another size, from 2000 bytes of data in place of 1000.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.write(Hexgen(2000)) > 0);
    // Closing writes out what QFile still buffers, so the change is on disk before the check
    // looks.
    file.close();

    HexCheckResult result;
    result.lines = 99;
    QVERIFY(!CheckHexFile(reader, &result, &why));
    QVERIFY2(why.contains(QLatin1String("changed")), qPrintable(why));
    QCOMPARE(result.lines, 0LL);
}

void HexCheckTest::linesReadAsRecords_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<bool>("end");

    QTest::newRow("empty") << QByteArray() << true << false;
    QTest::newRow("a space") << QByteArray(" ") << true << false;
    QTest::newRow("tab, vertical tab, form feed, space") << QByteArray("\t\v\f ") << true << false;
    QTest::newRow("white space, then text") << QByteArray(" x") << false << false;
    // A nul byte is not white space, so the line is not blank; it is a fault.
    QTest::newRow("a nul byte") << QByteArray(1, '\0') << false << false;
    QTest::newRow("the end record") << kEnd << false << true;
    QTest::newRow("the end record, lower case") << QByteArray(":00000001ff") << false << true;
    // The offset of an end record does not matter as long as the checksum fits: 00 + FF + FF + 01
    // is 0x1FF, so the checksum is 0x01.
    QTest::newRow("the end record at another offset") << QByteArray(":00FFFF0101") << false << true;
    QTest::newRow("the end record, white space after it")
        << QByteArray(":00000001FF ") << false << false;
    QTest::newRow("the end record, white space before it")
        << QByteArray(" :00000001FF") << false << false;
    QTest::newRow("the end record, bad checksum") << QByteArray(":00000001FE") << false << false;
    QTest::newRow("the end record holding a byte")
        << Rec(0x01, 0, QByteArray(1, '\0')) << false << false;
    // No data bytes does not make an end record; the type has to be 01.
    QTest::newRow("an empty data record") << Data(0, QByteArray()) << false << false;
    QTest::newRow("a data record") << Data(0, "\x01") << false << false;
}

void HexCheckTest::linesReadAsRecords()
{
    // The run (IsBlankLine, IsEndRecord) and the check (ClassifyLine) read a
    // line alike.
    QFETCH(QByteArray, line);
    QFETCH(bool, blank);
    QFETCH(bool, end);
    QCOMPARE(IsBlankLine(line), blank);
    QCOMPARE(IsEndRecord(line), end);
    HexRecord record;
    LineFault fault;
    // The detail text is optional. The call below repeats this with a string and must give the
    // same class, so asking for the text cannot change the verdict.
    const LineClass what = ClassifyLine(line, &record, &fault, nullptr);
    QCOMPARE(what == LineClass::Blank, blank);
    // The type is looked at only once the line is known to be a record, since the struct need not
    // hold this line's values otherwise.
    QCOMPARE(what == LineClass::Record && record.type == 0x01, end);
    QString detail;
    QCOMPARE(ClassifyLine(line, &record, &fault, &detail), what);
    // The text is filled in for a fault and left empty for a record or a blank line.
    QCOMPARE(detail.isEmpty(), what != LineClass::Fault);
}

// Makes a main function with a QCoreApplication, so the test runs without a display. The moc
// output is included below because the class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(HexCheckTest)
#include "tst_hexcheck.moc"
