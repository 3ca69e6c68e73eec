// The flash engine on its own, with no window: over the serial link and a
// real pseudo-terminal, the virtual bootloader on the other side.

#include "engine/flashengine.h"
#include "engine/hexlinereader.h"
#include "hexgen.h"
#include "serial/linux/qtseriallink.h"
#include "settings/appsettings.h"
#include "testsupport.h"
#include "virtualbootloader.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

using Outcome = FlashEngine::Outcome;

QByteArray hexFile(size_t dataBytes, int perRecord = 16, uint32_t seed = 1)
{
    return QByteArray::fromStdString(hexgen::makeIntelHex(hexgen::patternData(dataBytes, seed), 0,
                                                          perRecord, hexgen::LineEnd::CrLf, true));
}

qint64 lineCount(const QByteArray &file)
{
    return ExpectedWire(file).count('\r');
}

// One board: a virtual bootloader, the link opened on it, the file and an
// engine.
struct Board
{
    explicit Board(const vboot::Options &options = {}) : device(options) {}

    bool open(const QString &path, const QString &settings = QStringLiteral("115200,n,8,1"))
    {
        if (!device.started())
            return false;
        if (link.open(QString::fromStdString(device->devicePath()), *ParseSettingsString(settings),
                      false))
            return false;
        QString why;
        if (!file.open(path, &why))
            return false;
        engine = std::make_unique<FlashEngine>(link, file);
        return true;
    }

    AttachedDevice device;
    QtSerialLink link;
    HexLineReader file;
    std::unique_ptr<FlashEngine> engine;
};

Outcome runToEnd(FlashEngine &engine, int timeoutMs = 20000)
{
    QSignalSpy finished(&engine, &FlashEngine::finished);
    engine.start();
    if (!finished.wait(timeoutMs))
        qWarning("the run did not end");
    return engine.result().outcome;
}

} // namespace

class FlashEngineTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_run.setUp(); }
    void cleanup() { m_run.tearDown(); }

    void endings_data();
    void endings();
    void reportsEachLineAndAck();
    void slowLinkDeadlineCountsWireTime_data();
    void slowLinkDeadlineCountsWireTime();
    void ackWaitingInDriverAtDeadlineIsNoTimeout();
    void severalBoardsSideBySide();

private:
    RunFixture m_run;
};

void FlashEngineTest::endings_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<long>("silentFromLine");
    QTest::addColumn<bool>("cancelAtStart");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<qint64>("line"); // the line last sent

    const QByteArray file = hexFile(256);
    QTest::newRow("complete") << file << 0L << false << int(Outcome::Completed) << lineCount(file);
    QTest::newRow("silent from line 3") << file << 3L << false << int(Outcome::TimedOut) << 3LL;
    QTest::newRow("cancel in the start pause")
        << file << 0L << true << int(Outcome::Cancelled) << 0LL;
    QTest::newRow("empty file") << QByteArray() << 0L << false << int(Outcome::NothingToSend)
                                << 0LL;
}

void FlashEngineTest::endings()
{
    QFETCH(QByteArray, file);
    QFETCH(long, silentFromLine);
    QFETCH(bool, cancelAtStart);
    QFETCH(int, outcome);
    QFETCH(qint64, line);

    vboot::Options options;
    options.silentFromLine = silentFromLine;
    Board board(options);
    QVERIFY(board.open(m_run.writeHex(file)));
    if (cancelAtStart)
        QTimer::singleShot(50, board.engine.get(), [&] { board.engine->cancel(); });
    QCOMPARE(int(runToEnd(*board.engine)), outcome);
    QCOMPARE(board.engine->result().line, line);
    QVERIFY(!board.engine->running());

    // What the device has is the start command and the lines sent, whole.
    const QByteArray wire = ExpectedWire(file);
    qsizetype end = 0;
    for (qint64 i = 0; i <= line; ++i)
        end = i == 0 ? 2 : wire.indexOf('\r', end) + 1;
    QVERIFY(board.device->waitForLines(size_t(line), 5000));
    QCOMPARE(QByteArray::fromStdString(board.device->received()), wire.left(end));
}

void FlashEngineTest::reportsEachLineAndAck()
{
    const QByteArray file = hexFile(512);
    Board board;
    QVERIFY(board.open(m_run.writeHex(file)));
    QSignalSpy lines(board.engine.get(), &FlashEngine::lineSent);
    QSignalSpy acks(board.engine.get(), &FlashEngine::acknowledged);
    QCOMPARE(runToEnd(*board.engine), Outcome::Completed);

    const qint64 total = lineCount(file);
    QCOMPARE(lines.count(), int(total));
    // The last line is complete once sent: its ACK is not waited for.
    QCOMPARE(acks.count(), int(total - 1));
    const QList<QByteArray> text = file.split('\n');
    qint64 sent = 0;
    for (int i = 0; i < lines.count(); ++i) {
        sent += text[i].size() + 1;
        QCOMPARE(lines[i][0].toByteArray(), text[i].chopped(1));
        QCOMPARE(lines[i][1].toLongLong(), i + 1);
        QCOMPARE(lines[i][2].toLongLong(), sent);
        QCOMPARE(lines[i][3].toLongLong(), qint64(file.size()));
        if (i < acks.count())
            QCOMPARE(acks[i][1].toLongLong(), sent);
    }
    QCOMPARE(board.engine->result().sent, qint64(file.size()));
}

void FlashEngineTest::slowLinkDeadlineCountsWireTime_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("perRecord");
    // 141 characters of a 64-byte record take 2.35 s at 600 bps; 255-byte
    // records are over 4 s at 1200 bps: both longer than the 2 s allowed.
    QTest::newRow("600 bps, 64-byte records") << "600,n,8,1" << 600 << 64;
    QTest::newRow("1200 bps, 255-byte records") << "1200,n,8,1" << 1200 << 255;
}

void FlashEngineTest::slowLinkDeadlineCountsWireTime()
{
    QFETCH(QString, settings);
    QFETCH(int, baud);
    QFETCH(int, perRecord);
    // One record and the end record.
    const QByteArray file = hexFile(size_t(perRecord), perRecord);
    vboot::Options options;
    options.baud = baud;
    Board board(options);
    QVERIFY(board.open(m_run.writeHex(file), settings));
    QCOMPARE(runToEnd(*board.engine, 30000), Outcome::Completed);
    QVERIFY(board.device->waitForLines(2, 5000));
    QCOMPARE(board.device->image(), ImageOf(hexgen::patternData(size_t(perRecord))));
}

void FlashEngineTest::ackWaitingInDriverAtDeadlineIsNoTimeout()
{
    // The device answers the first line at 1.9 s; the host is held up from
    // 1.85 s to past the deadline (as by a long paint), so when it runs again
    // the deadline's timer and the ACK are both there. Only timers are let
    // through first: the ACK must be read before a timeout is decided.
    vboot::Options options;
    options.ackDelayMs = 1900;
    const QByteArray file = hexFile(32);
    Board board(options);
    QVERIFY(board.open(m_run.writeHex(file)));
    bool stalled = false;
    connect(board.engine.get(), &FlashEngine::lineSent, this, [&](const QByteArray &, qint64 line) {
        if (line != 1)
            return;
        QTimer::singleShot(1850, Qt::PreciseTimer, this, [&] {
            QVERIFY(board.device->waitForAcks(1, 1000));
            // A stall of the host, not a wait for anything.
            QTest::qSleep(250);
            stalled = true;
            QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
        });
    });
    QCOMPARE(runToEnd(*board.engine, 10000), Outcome::Completed);
    QVERIFY(stalled);
}

void FlashEngineTest::severalBoardsSideBySide()
{
    // Each board its own engine, all on this one thread and event loop; one
    // of them stops answering, which must not disturb the others.
    const QByteArray file = hexFile(4096);
    const QString path = m_run.writeHex(file);
    std::vector<std::unique_ptr<Board>> boards;
    for (int i = 0; i < 4; ++i) {
        vboot::Options options;
        options.writeTimeMs = 1;
        if (i == 2)
            options.silentFromLine = 40;
        boards.push_back(std::make_unique<Board>(options));
        QVERIFY(boards.back()->open(path));
    }
    int ended = 0;
    for (auto &b : boards) {
        connect(b->engine.get(), &FlashEngine::finished, this, [&] { ++ended; });
        b->engine->start();
    }
    QTRY_COMPARE_WITH_TIMEOUT(ended, 4, 20000);
    for (size_t i = 0; i < boards.size(); ++i) {
        Board &b = *boards[i];
        if (i == 2) {
            QCOMPARE(b.engine->result().outcome, Outcome::TimedOut);
            QCOMPARE(b.engine->result().line, 40);
            continue;
        }
        QCOMPARE(b.engine->result().outcome, Outcome::Completed);
        QVERIFY(b.device->waitForLines(size_t(lineCount(file)), 5000));
        QCOMPARE(QByteArray::fromStdString(b.device->received()), ExpectedWire(file));
    }
}

QTEST_GUILESS_MAIN(FlashEngineTest)
#include "tst_flashengine.moc"
