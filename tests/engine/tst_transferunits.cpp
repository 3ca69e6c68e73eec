// The window-free pieces of the run: progress figures, line splitting and
// reading.

#include "engine/hexlinereader.h"
#include "engine/linesplit.h"
#include "engine/progress.h"
#include "testsupport.h"

#include <QtTest>

// Checks the arithmetic and byte handling behind a transfer without opening a window or a port.
// Table rows pin the percentage figures and the way a byte buffer is cut into lines, then
// temporary files are run through the line reader. The splitting and reading tests share one
// accounting rule: text plus terminator bytes, summed over the lines, must equal the input size.
// The last test breaks that rule on purpose by shortening the file after reading has begun.
class TransferUnitsTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its _data slot by name and runs it once per row, so rename both
    // together.
    void progressFigures_data();
    void progressFigures();
    void lineSplitting_data();
    void lineSplitting();
    void readerAcrossChunkBoundaries_data();
    void readerAcrossChunkBoundaries();
    void readerOnChangedFile();
};

void TransferUnitsTest::progressFigures_data()
{
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("whole");
    QTest::addColumn<int>("bar");
    // In double arithmetic 29 / 100 * 100 is just under 29 and truncates to 28, while integer 29 *
    // 100 / 100 is exactly 29.
    QTest::newRow("29 of 100: the two figures differ") << 29LL << 100LL << 28LL << 29;
    QTest::newRow("none") << 0LL << 100LL << 0LL << 0;
    QTest::newRow("all") << 100LL << 100LL << 100LL << 100;
    // 99.99999 percent must be cut down to 99; rounding would show 100 before the last byte has
    // gone.
    QTest::newRow("one short of a large file") << 9'999'999LL << 10'000'000LL << 99LL << 99;
    QTest::newRow("beyond the 32-bit bound")
        << 30'000'000'000LL << 30'000'000'000LL << 100LL << 100;
    QTest::newRow("25 MB, halfway") << 12'500'000LL << 25'000'000LL << 50LL << 50;
    QTest::newRow("over the length: bar stays at 100") << 150LL << 100LL << 150LL << 100;
    // A zero length must give 0 for both figures, not a division by zero.
    QTest::newRow("empty file") << 0LL << 0LL << 0LL << 0;
}

void TransferUnitsTest::progressFigures()
{
    QFETCH(qint64, sent);
    QFETCH(qint64, length);
    QFETCH(qint64, whole);
    QFETCH(int, bar);
    QCOMPARE(WholePercentage(sent, length), whole);
    QCOMPARE(BarValue(sent, length), bar);
}

void TransferUnitsTest::lineSplitting_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("lines");
    // Bytes used up per line, terminator included: ":A" with CR LF is 4, an unterminated ":B" is
    // 2.
    QTest::addColumn<QList<int>>("consumed");
    QTest::newRow("crlf") << QByteArray(":A\r\n:B\r\n") << QList<QByteArray>{":A", ":B"}
                          << QList<int>{4, 4};
    QTest::newRow("lf") << QByteArray(":A\n:B\n") << QList<QByteArray>{":A", ":B"}
                        << QList<int>{3, 3};
    QTest::newRow("lone cr") << QByteArray(":A\r:B\r") << QList<QByteArray>{":A", ":B"}
                             << QList<int>{3, 3};
    QTest::newRow("no end on last line")
        << QByteArray(":A\r\n:B") << QList<QByteArray>{":A", ":B"} << QList<int>{4, 2};
    QTest::newRow("blank lines") << QByteArray("\r\n\n\r") << QList<QByteArray>{"", "", ""}
                                 << QList<int>{2, 1, 1};
    QTest::newRow("lf cr is two ends")
        << QByteArray(":A\n\r") << QList<QByteArray>{":A", ""} << QList<int>{3, 1};
    // The explicit size 5 matters: built from a plain C string, the array would stop at the NUL
    // and hold just "a".
    QTest::newRow("nul bytes stay in the line")
        << QByteArray("a\0b\r\n", 5) << QList<QByteArray>{QByteArray("a\0b", 3)} << QList<int>{5};
    QTest::newRow("empty") << QByteArray() << QList<QByteArray>{} << QList<int>{};
}

void TransferUnitsTest::lineSplitting()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QList<int>, consumed);

    QList<QByteArray> gotLines;
    QList<int> gotConsumed;
    qsizetype pos = 0;
    LineEnd end{};
    // Passing true says no more input follows, so an unterminated tail still counts as a line. The
    // loop ends when nothing is left, which the empty row reaches at once.
    while (FindLineEnd(input.constData() + pos, input.size() - pos, true, &end)) {
        gotLines << input.mid(pos, end.textLength);
        gotConsumed << int(end.textLength + end.terminatorLength);
        pos += end.textLength + end.terminatorLength;
    }
    QCOMPARE(gotLines, lines);
    QCOMPARE(gotConsumed, consumed);
    QCOMPARE(pos, input.size());

    // A CR at the end of what has been read so far may still be half of CR LF.
    QVERIFY(!FindLineEnd(":A\r", 3, false, &end));
    QVERIFY(FindLineEnd(":A\r", 3, true, &end));
    QCOMPARE(end.terminatorLength, qsizetype(1));
}

void TransferUnitsTest::readerAcrossChunkBoundaries_data()
{
    QTest::addColumn<int>("split");
    // The reader takes 64 KiB at a time; put a CR LF across that edge, and a
    // lone CR right at it.
    QTest::newRow("cr lf across the edge") << 65536 - 1;
    QTest::newRow("cr at the edge") << 65536;
}

void TransferUnitsTest::readerAcrossChunkBoundaries()
{
    QFETCH(int, split);
    QByteArray file = QByteArray(split - 3, 'x') + "\r\n";
    // The 70000-byte tail is longer than one 64 KiB chunk and has no terminator, so it must be
    // joined from several reads and closed by the end of the file.
    file += QByteArray(10, 'y') + "\r" + QByteArray(70000, 'z');
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.hex"));
    QVERIFY(WriteFile(path, file));

    HexLineReader reader;
    QString why;
    QVERIFY(reader.open(path, &why));
    QCOMPARE(reader.length(), qint64(file.size()));
    QByteArray rebuilt;
    qint64 counted = 0;
    QList<int> sizes;
    while (!reader.atEnd()) {
        const HexLineReader::Line line = reader.readLine();
        sizes << int(line.text.size());
        counted += line.consumed;
    }
    // The extra parentheses keep the preprocessor from taking the commas in the list as macro
    // argument separators.
    QCOMPARE(sizes, (QList<int>{split - 3, 10, 70000}));
    QCOMPARE(counted, qint64(file.size()));
    QVERIFY(!reader.failed());
}

void TransferUnitsTest::readerOnChangedFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.hex"));
    QByteArray file;
    // 20000 records of 45 bytes make 900,000 bytes, far more than one chunk, so most of the file
    // is still unread when it is cut.
    for (int i = 0; i < 20000; ++i)
        file += ":10000000000102030405060708090A0B0C0D0E0F78\r\n";
    QVERIFY(WriteFile(path, file));
    HexLineReader reader;
    QString why;
    QVERIFY(reader.open(path, &why));
    reader.readLine();
    // Cut short while being read: the reader runs out early, and the caller
    // sees fewer bytes than the length taken at the start.
    QVERIFY(QFile::resize(path, 1000));
    // Starts with the line already read above: 43 characters plus CR LF.
    qint64 counted = 45;
    while (!reader.atEnd())
        counted += reader.readLine().consumed;
    QVERIFY(counted < reader.length());
}

QTEST_GUILESS_MAIN(TransferUnitsTest)
#include "tst_transferunits.moc"
