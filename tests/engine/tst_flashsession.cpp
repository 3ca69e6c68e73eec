// The flash session with no window and no pseudo-terminal: over an
// in-process device behind the port seam, so endings, pacing and draining are
// deterministic.

#include "engine/flashsession.h"
#include "fakelink.h"
#include "hexgen.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

using Outcome = FlashSession::Outcome;

QByteArray hexFile(size_t dataBytes, int perRecord = 16)
{
    return QByteArray::fromStdString(hexgen::makeIntelHex(hexgen::patternData(dataBytes, 1), 0,
                                                          perRecord, hexgen::LineEnd::CrLf, true));
}

// A session on path over link, run to its end.
struct Run
{
    Run(FakeLink &link, const QString &path)
    {
        session.setFile(path);
        session.setLineSettings(link.lineSettings());
        session.setPortOpener([&link](QString *) -> SerialLink * { return &link; });
    }
    Outcome toEnd(int timeoutMs = 20000)
    {
        QSignalSpy finished(&session, &FlashSession::finished);
        if (session.prepare()) {
            session.run();
            if (!finished.wait(timeoutMs))
                qWarning("the session did not end");
        }
        return session.result().outcome;
    }
    FlashSession session;
};

} // namespace

class FlashSessionTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_run.setUp(); }
    void cleanup() { m_run.tearDown(); }

    void blankLinesAfterEndRecord_data();
    void blankLinesAfterEndRecord();
    void duplicateAcks_data();
    void duplicateAcks();
    void portLostEndsTheRunAtOnce();
    void resetRunsBeforeTheStartCommand();
    void resetRefusedWithoutModemLines();
    void stopDuringTheResetSendsNothing();
    void drainedBeforeClose_data();
    void drainedBeforeClose();
    void sendsTheFileItChecked();
    void endsBeforeSending_data();
    void endsBeforeSending();

private:
    RunFixture m_run;
};

void FlashSessionTest::blankLinesAfterEndRecord_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("wire"); // after the start command
    QTest::addColumn<bool>("answersAfterEnd");

    const QByteArray body = ":0400000001020304F2\r\n:00000001FF\r\n";
    const QByteArray sent = ":0400000001020304F2\r:00000001FF\r";
    QTest::newRow("an empty line") << body + "\r\n" << sent << false;
    QTest::newRow("spaces and a tab") << body + "  \t\r\n" << sent << false;
    QTest::newRow("several, LF only") << body + "\n\n \n" << sent << false;
    QTest::newRow("no line end at the end") << body + "   " << sent << false;
    // A record after the end record still goes out, and is still waited for;
    // blank lines after it are not sent either.
    QTest::newRow("a record after") << body + "\r\n:00000001FF\r\n"
                                    << sent + ":00000001FF\r" << true;
    QTest::newRow("a line after, then blank") << body + "junk\r\n \r\n\r\n"
                                              << sent + "junk\r" << true;
}

void FlashSessionTest::blankLinesAfterEndRecord()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, wire);
    QFETCH(bool, answersAfterEnd);
    FakeLink link;
    link.answerAfterEndRecord = answersAfterEnd; // else it restarts on the end record
    Run run(link, m_run.writeHex(file));
    run.session.setProblemPolicy(FlashSession::ProblemPolicy::Force);
    QCOMPARE(run.toEnd(), Outcome::Completed);
    QCOMPARE(link.wire, QByteArray("\x02R", 2) + wire);
    QCOMPARE(run.session.result().run.sent, qint64(file.size()));
}

void FlashSessionTest::duplicateAcks_data()
{
    QTest::addColumn<int>("acksPerLine");
    QTest::addColumn<int>("pacing");
    QTest::addColumn<bool>("outrun"); // whether the host may outrun the device

    QTest::newRow("one ACK, paced") << 1 << int(SerialLink::Pacing::Paced) << false;
    QTest::newRow("two ACKs, paced") << 2 << int(SerialLink::Pacing::Paced) << false;
    QTest::newRow("three ACKs, paced") << 3 << int(SerialLink::Pacing::Paced) << false;
    // Where the line speed does not pace the link, a quick ACK may be real:
    // there is nothing to tell a duplicate by.
    QTest::newRow("two ACKs, unpaced") << 2 << int(SerialLink::Pacing::Unpaced) << true;
}

void FlashSessionTest::duplicateAcks()
{
    QFETCH(int, acksPerLine);
    QFETCH(int, pacing);
    QFETCH(bool, outrun);
    const QByteArray file = hexFile(1024);
    FakeLink link;
    link.acksPerLine = acksPerLine;
    link.answerDelay = std::chrono::milliseconds(1);
    link.linkPacing = SerialLink::Pacing(pacing);
    Run run(link, m_run.writeHex(file));
    QCOMPARE(run.toEnd(), Outcome::Completed);
    if (outrun) {
        QVERIFY(link.outrun > 0);
        return;
    }
    QCOMPARE(link.outrun, 0);
    QCOMPARE(link.wire, ExpectedWire(file));
    // Every ACK but the first for each answered line was refused: once a
    // spare has come, each next line waits for the spares of the one before.
    const qint64 answered = link.lines - 1;
    QCOMPARE(run.session.result().run.duplicates, answered * (acksPerLine - 1));
}

// The reset's steps, then its wait, then the start command: in that order,
// each wait at least its length.
void FlashSessionTest::resetRunsBeforeTheStartCommand()
{
    FakeLink link;
    const QString path = m_run.writeHex(hexFile(64));
    Run run(link, path);
    EntryOptions o;
    o.reset = QStringLiteral("dtr");
    o.pulse = std::chrono::milliseconds(30);
    o.wait = std::chrono::milliseconds(40);
    QString why;
    run.session.setEntry(*MakeEntryPlan(o, &why));
    QCOMPARE(run.toEnd(), Outcome::Completed);
    QCOMPARE(int(link.lineChanges.size()), 2);
    QVERIFY(!link.writes.empty());
    const auto &first = link.writes.front();
    QVERIFY(
        first.bytes.startsWith(QByteArray(protocol::kStartCommand, protocol::kStartCommandSize)));
    QVERIFY(link.lineChanges[1].at - link.lineChanges[0].at >= o.pulse);
    QVERIFY(first.at - link.lineChanges[1].at >= o.wait);
    const FlashSession::Result &r = run.session.result();
    QCOMPARE(int(r.entryRun.steps.size()), 4);
    QVERIFY(r.entryToStart >= std::chrono::milliseconds(70));
}

void FlashSessionTest::resetRefusedWithoutModemLines()
{
    FakeLink link;
    link.modemLines = false;
    const QString path = m_run.writeHex(hexFile(64));
    Run run(link, path);
    EntryOptions o;
    o.reset = QStringLiteral("custom:R0|W10|R1");
    QString why;
    run.session.setEntry(*MakeEntryPlan(o, &why));
    QCOMPARE(run.toEnd(), Outcome::PortFailed);
    QVERIFY2(run.session.result().why.contains(QLatin1String("cannot set RTS")),
             qPrintable(run.session.result().why));
    QVERIFY(link.wire.isEmpty());
    QVERIFY(link.lineChanges.empty());
}

void FlashSessionTest::stopDuringTheResetSendsNothing()
{
    FakeLink link;
    const QString path = m_run.writeHex(hexFile(64));
    Run run(link, path);
    EntryOptions o;
    o.reset = QStringLiteral("dtr");
    o.pulse = std::chrono::milliseconds(5000);
    QString why;
    run.session.setEntry(*MakeEntryPlan(o, &why));
    QSignalSpy finished(&run.session, &FlashSession::finished);
    QVERIFY(run.session.prepare());
    run.session.run();
    QVERIFY(run.session.running());
    run.session.stop();
    QVERIFY(finished.wait(2000));
    QCOMPARE(run.session.result().outcome, Outcome::Stopped);
    QVERIFY(link.wire.isEmpty());
}

void FlashSessionTest::portLostEndsTheRunAtOnce()
{
    FakeLink link;
    Run run(link, m_run.writeHex(hexFile(1024)));
    connect(&run.session, &FlashSession::lineSent, this, [&](const QByteArray &, qint64 line) {
        if (line == 3)
            QTimer::singleShot(0, &link, [&] { link.lose(); });
    });
    link.silentFromLine = 3;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(run.toEnd(), Outcome::PortLost);
    // Not after the 2 s deadline, as a silent device would.
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(run.session.result().run.line, 3);
    QVERIFY(!run.session.result().why.isEmpty());
}

void FlashSessionTest::drainedBeforeClose_data()
{
    QTest::addColumn<bool>("stopMidRun");
    QTest::addColumn<bool>("counted"); // the driver counts what is not yet out
    QTest::newRow("completed") << false << true;
    QTest::newRow("stopped after a line") << true << true;
    QTest::newRow("completed, the device's buffer not counted") << false << false;
    QTest::newRow("stopped, the device's buffer not counted") << true << false;
}

void FlashSessionTest::drainedBeforeClose()
{
    QFETCH(bool, stopMidRun);
    QFETCH(bool, counted);
    // At 2400 bps a line takes 190 ms on the wire: closing at once would cut it.
    FakeLink link(EightNOne(2400));
    link.queueOutput = counted;
    Run run(link, m_run.writeHex(hexFile(64)));
    if (stopMidRun) {
        connect(&run.session, &FlashSession::lineSent, this, [&](const QByteArray &, qint64 line) {
            if (line == 2)
                QTimer::singleShot(0, &run.session, [&] { run.session.stop(); });
        });
    }
    QCOMPARE(run.toEnd(), stopMidRun ? Outcome::Stopped : Outcome::Completed);
    QVERIFY(link.closed);
    QCOMPARE(link.pendingAtClose, 0);
    // The system's drain once nothing was counted, then the port's old
    // settings, and only once the last byte had left.
    QCOMPARE(link.systemDrains, 1);
    QCOMPARE(link.pendingAtSystemDrain, 0);
    QVERIFY(!link.systemDrainAfterClose);
    QCOMPARE(link.onWireAtClose.count(), 0);
    QVERIFY(run.session.result().drained);
}

void FlashSessionTest::sendsTheFileItChecked()
{
#ifdef Q_OS_WIN
    QSKIP("Windows does not let a file be replaced under its name while it is open");
#endif
    // The file is replaced under its name once the session has opened and
    // checked it: not a byte of the other file may go out.
    const QString path = m_run.writeHex(hexFile(256));
    const QString other = m_run.writeHex("<<<<<<< HEAD\r\nnot hex\r\n", QStringLiteral("o.hex"));
    FakeLink link;
    FlashSession session;
    session.setFile(path);
    session.setPortOpener([&link](QString *) -> SerialLink * { return &link; });
    QSignalSpy finished(&session, &FlashSession::finished);
    QVERIFY(session.prepare());
    QVERIFY(session.result().check.ok());
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::rename(other, path));
    session.run();
    QVERIFY(finished.wait(10000));
    QCOMPARE(session.result().outcome, Outcome::FileFailed);
    QVERIFY(!link.wire.contains("HEAD"));
    QVERIFY(!link.wire.contains("not hex"));
}

void FlashSessionTest::endsBeforeSending_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: no such file
    QTest::addColumn<int>("policy");
    QTest::addColumn<bool>("portOpens");
    QTest::addColumn<int>("outcome");

    const QByteArray good = hexFile(64);
    const QByteArray bad = ":0400000001020304F3\r\n:00000001FF\r\n"; // bad checksum
    using P = FlashSession::ProblemPolicy;
    QTest::newRow("no such file") << QByteArray() << int(P::Refuse) << true
                                  << int(Outcome::FileFailed);
    QTest::newRow("problems, refused") << bad << int(P::Refuse) << true
                                       << int(Outcome::FileRefused);
    QTest::newRow("problems, asked: no") << bad << int(P::Ask) << true
                                         << int(Outcome::FileRefused);
    QTest::newRow("port fails") << good << int(P::Refuse) << false << int(Outcome::PortFailed);
}

void FlashSessionTest::endsBeforeSending()
{
    QFETCH(QByteArray, file);
    QFETCH(int, policy);
    QFETCH(bool, portOpens);
    QFETCH(int, outcome);
    FakeLink link;
    FlashSession session;
    session.setFile(file.isEmpty() ? m_run.files->filePath(QStringLiteral("none.hex"))
                                   : m_run.writeHex(file));
    bool asked = false;
    session.setProblemPolicy(FlashSession::ProblemPolicy(policy), [&](const HexCheckResult &) {
        asked = true;
        return false;
    });
    bool opened = false;
    session.setPortOpener([&](QString *cause) -> SerialLink * {
        opened = true;
        *cause = QStringLiteral("COM1 (/dev/x): busy");
        return portOpens ? &link : nullptr;
    });
    QSignalSpy finished(&session, &FlashSession::finished);
    QVERIFY(!session.prepare());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(int(session.result().outcome), outcome);
    QCOMPARE(asked, policy == int(FlashSession::ProblemPolicy::Ask));
    // The port is opened only for a file that is to be sent.
    QCOMPARE(opened, outcome == int(Outcome::PortFailed));
    QVERIFY(link.wire.isEmpty());
    if (outcome == int(Outcome::PortFailed) || outcome == int(Outcome::FileFailed))
        QVERIFY(!session.result().why.isEmpty());
}

QTEST_GUILESS_MAIN(FlashSessionTest)
#include "tst_flashsession.moc"
