/*
 * Checks the Intel HEX writer against fixed texts and its pattern generator against its own repeat
 * runs. The table rows feed one comparison of whole output, line ends included; the other two
 * tests cover refused arguments and the promises about patterns that tests of the device build on.
 * No state is shared between the tests.
 */
#include "hexgen.h"

#include <QtTest>

#include <algorithm>
#include <set>
#include <stdexcept>

using hexgen::LineEnd;

// Lets a LineEnd be stored in a test data column and fetched again.
Q_DECLARE_METATYPE(hexgen::LineEnd)

class TstHexgen : public QObject
{
    Q_OBJECT

private slots:
    void records_data();
    void records();
    void rejectsWhatIntelHexCannotHold();
    void patternDependsOnlyOnSeed();
};

// Expected texts are worked out by hand from the Intel HEX format.
void TstHexgen::records_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("base");
    QTest::addColumn<int>("perRecord");
    QTest::addColumn<LineEnd>("lineEnd");
    QTest::addColumn<bool>("finalLineEnd");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty, CR") << QByteArray() << 0u << 16 << LineEnd::Cr << true
                               << QByteArray(":00000001FF\r");
    // The checksum makes the record's bytes sum to zero modulo 256: 03+01+00+00+01+02+03 is 0x0A,
    // so F6 follows.
    QTest::newRow("one record, CRLF")
        << QByteArray("\x01\x02\x03", 3) << 0x0100u << 16 << LineEnd::CrLf << true
        << QByteArray(":03010000010203F6\r\n:00000001FF\r\n");
    QTest::newRow("split by record size, LF, no final LF")
        << QByteArray("\x00\x01\x02\x03\x04", 5) << 0u << 2 << LineEnd::Lf << false
        << QByteArray(":020000000001FD\n:020002000203F7\n:0100040004F7\n:00000001FF");
    QTest::newRow("base at 64 KiB starts with type 04")
        << QByteArray("\xFF", 1) << 0x10000u << 16 << LineEnd::Lf << true
        << QByteArray(":020000040001F9\n:01000000FF00\n:00000001FF\n");
    // The address is split in two: 0x12340 gives 0001 in the type 04 record and offset 2340 in the
    // data record.
    QTest::newRow("base above 64 KiB")
        << QByteArray("\xAA\xBB", 2) << 0x12340u << 16 << LineEnd::Lf << true
        << QByteArray(":020000040001F9\n:02234000AABB36\n:00000001FF\n");
    // An offset has 16 bits, so two bytes fill 0xFFFE and 0xFFFF, and the other two start again at
    // offset 0000 after a type 04 record.
    QTest::newRow("record split at the 64 KiB boundary")
        << QByteArray("\x11\x22\x33\x44", 4) << 0xFFFEu << 16 << LineEnd::Lf << true
        << QByteArray(":02FFFE001122CE\n:020000040001F9\n:02000000334487\n:00000001FF\n");
}

void TstHexgen::records()
{
    QFETCH(QByteArray, data);
    QFETCH(quint32, base);
    QFETCH(int, perRecord);
    QFETCH(LineEnd, lineEnd);
    QFETCH(bool, finalLineEnd);
    QFETCH(QByteArray, expected);

    const std::vector<uint8_t> bytes(data.begin(), data.end());
    const std::string text = hexgen::makeIntelHex(bytes, base, perRecord, lineEnd, finalLineEnd);
    QCOMPARE(QByteArray::fromStdString(text), expected);
}

void TstHexgen::rejectsWhatIntelHexCannotHold()
{
    const std::vector<uint8_t> two(2, 0);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, hexgen::makeIntelHex(two, 0, 0));
    // The count field is one byte, so 255 is the largest record; a size of 0 would make no
    // progress through the data.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, hexgen::makeIntelHex(two, 0, 256));
    // The second byte would need address 0x100000000, which 32 bits cannot hold.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, hexgen::makeIntelHex(two, 0xFFFFFFFFu));
    // The very last byte of the address space still fits.
    QVERIFY(!hexgen::makeIntelHex(std::vector<uint8_t>(1, 0), 0xFFFFFFFFu).empty());
}

void TstHexgen::patternDependsOnlyOnSeed()
{
    const auto a = hexgen::patternData(1000, 7);
    QCOMPARE(a, hexgen::patternData(1000, 7));
    QVERIFY(a != hexgen::patternData(1000, 8));
    // A shorter pattern is a prefix of a longer one, so sizes can be varied freely.
    const auto shortOne = hexgen::patternData(13, 7);
    QVERIFY(std::equal(shortOne.begin(), shortOne.end(), a.begin()));
    // Not trivially constant: all byte values show up in a few KiB.
    const auto big = hexgen::patternData(16384, 0);
    QCOMPARE(std::set<uint8_t>(big.begin(), big.end()).size(), size_t(256));
}

QTEST_GUILESS_MAIN(TstHexgen)
#include "tst_hexgen.moc"
