// Getting into the bootloader: the sequences as written, and their order and
// timing on the in-process fake link, whose modem lines record every change.

#include "engine/bootentry.h"
#include "fakelink.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

using std::chrono::milliseconds;
using Line = SerialLink::ModemLine;

// Joins the steps in the notation of a custom sequence, so a parsed result can be compared with
// one string. No steps give an empty string.
QString stepsText(const std::vector<EntryStep> &steps)
{
    QStringList parts;
    for (const EntryStep &s : steps)
        parts << s.text();
    return parts.join(QLatin1Char('|'));
}

// Runs the plan to its end and returns the runner's record. After 10 seconds it only warns, and
// the caller's own checks on the result decide the test.
EntryRunner::Result runPlan(FakeLink &link, const EntryPlan &plan)
{
    EntryRunner runner(link, plan);
    // The spy has to exist before start(), since a short plan may finish inside that call. wait()
    // counts only signals still to come, so the list is looked at first; otherwise such a plan
    // would sit out the full 10 seconds.
    QSignalSpy finished(&runner, &EntryRunner::finished);
    runner.start();
    if (finished.isEmpty() && !finished.wait(10000))
        qWarning("the sequence did not end");
    return runner.result();
}

// The cast drops the fraction, so 39.9 ms counts as 39 and a wait that ends early cannot round up
// to a pass.
milliseconds between(FakeLink::Clock::time_point a, FakeLink::Clock::time_point b)
{
    return std::chrono::duration_cast<milliseconds>(b - a);
}

} // namespace

// The first two tests check the parsers on text alone. The others run whole plans through
// EntryRunner on a FakeLink and read back what it recorded: line changes with their times, writes
// with their speed, and the steps.
class BootEntryTest : public QObject
{
    Q_OBJECT

private slots:
    void sequences_data();
    void sequences();
    void enterText_data();
    void enterText();
    void presetOrderAndTiming_data();
    void presetOrderAndTiming();
    void customStepsRunAsWritten();
    void enterAtItsOwnSpeedThenTheLineSpeed();
    void refusedLineEndsTheSequence();
    void stopBetweenSteps();
};

void BootEntryTest::sequences_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("steps"); // empty with an error
    QTest::addColumn<QString>("error"); // a part of the message

    // No steps is a valid result here, unlike "custom:" below, which is an error.
    QTest::newRow("none") << "none"
                          << ""
                          << "";
    // The 100 and 200 are the pulse and the wait that sequences() passes in. A preset takes its
    // waits from them, a custom sequence from its own text.
    QTest::newRow("dtr") << "dtr"
                         << "D0|W100|D1|W200"
                         << "";
    QTest::newRow("upper case") << "DTR"
                                << "D0|W100|D1|W200"
                                << "";
    QTest::newRow("rts") << "rts"
                         << "R0|W100|R1|W200"
                         << "";
    // Both lines change before each wait, so one pulse covers the two of them.
    QTest::newRow("both") << "dtr+rts"
                          << "D0|R0|W100|D1|R1|W200"
                          << "";
    QTest::newRow("custom") << "custom:D1|W50|D0|W200"
                            << "D1|W50|D0|W200"
                            << "";
    QTest::newRow("custom spaces") << "custom: R0 | W0 | R1"
                                   << "R0|W0|R1"
                                   << "";
    // The message turns seconds into the right step: 0.1 s is 100 ms, so W100.
    QTest::newRow("esptool seconds") << "custom:D0|W0.1|D1"
                                     << ""
                                     << "W0.1 is W100";
    QTest::newRow("negative wait") << "custom:W-5"
                                   << ""
                                   << "whole milliseconds";
    // One above the highest wait allowed.
    QTest::newRow("too long") << "custom:W60001"
                              << ""
                              << "0 to 60000";
    QTest::newRow("bad level") << "custom:D2"
                               << ""
                               << "unknown step 'D2'";
    // Two bars in a row leave an empty step between them, which is refused and not skipped.
    QTest::newRow("empty step") << "custom:D1||D0"
                                << ""
                                << "unknown step ''";
    QTest::newRow("no steps") << "custom:"
                              << ""
                              << "has no steps";
    QTest::newRow("unknown") << "arduino"
                             << ""
                             << "unknown reset sequence 'arduino'";
}

void BootEntryTest::sequences()
{
    QFETCH(QString, text);
    QFETCH(QString, steps);
    QFETCH(QString, error);
    QString why;
    const auto parsed = ParseResetSequence(text, milliseconds(100), milliseconds(200), &why);
    if (!error.isEmpty()) {
        QVERIFY2(!parsed, qPrintable(stepsText(*parsed)));
        QVERIFY2(why.contains(error), qPrintable(why));
        return;
    }
    QVERIFY2(parsed, qPrintable(why));
    QCOMPARE(stepsText(*parsed), steps);
}

void BootEntryTest::enterText_data()
{
    // The C++ literals double each backslash: "BOOT\\r" is the text a user types, with a backslash
    // and an r, and the bytes column holds the real CR.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");

    QTest::newRow("cr") << "BOOT\\r" << QByteArray("BOOT\r") << true;
    QTest::newRow("crlf hex") << "go\\x0d\\x0A" << QByteArray("go\r\n") << true;
    // The escape takes exactly two digits: 41 becomes A, and B and C stay letters although they
    // are hex digits too.
    QTest::newRow("hex then digits") << "\\x41BC" << QByteArray("ABC") << true;
    // The two backslashes are used up as a pair, so the r after them stays a letter.
    QTest::newRow("backslash") << "a\\\\r" << QByteArray("a\\r") << true;
    // The length is given because QByteArray would otherwise stop at the NUL and expect an empty
    // result.
    QTest::newRow("nul") << "\\0x" << QByteArray("\0x", 2) << true;
    QTest::newRow("a raw CR passes") << "BOOT\r" << QByteArray("BOOT\r") << true;
    QTest::newRow("utf-8") << QString::fromUtf8("\xc2\xb5") << QByteArray("\xc2\xb5") << true;
    QTest::newRow("short hex") << "\\x4" << QByteArray() << false;
    QTest::newRow("unknown") << "\\q" << QByteArray() << false;
    QTest::newRow("lone backslash") << "boot\\" << QByteArray() << false;
}

void BootEntryTest::enterText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QString why;
    const std::optional<QByteArray> decoded = DecodeEnterText(text, &why);
    QCOMPARE(bool(decoded), ok);
    // A refusal has to quote the whole text as it was typed.
    if (ok)
        QCOMPARE(*decoded, bytes);
    else
        QVERIFY(why.contains(text));
}

void BootEntryTest::presetOrderAndTiming_data()
{
    QTest::addColumn<QString>("reset");
    QTest::addColumn<QList<int>>("lines"); // 0 DTR, 1 RTS, in the order changed
    QTest::newRow("dtr") << "dtr" << QList<int>{0, 0};
    QTest::newRow("rts") << "rts" << QList<int>{1, 1};
    QTest::newRow("dtr+rts") << "dtr+rts" << QList<int>{0, 1, 0, 1};
}

void BootEntryTest::presetOrderAndTiming()
{
    QFETCH(QString, reset);
    QFETCH(QList<int>, lines);
    FakeLink link;
    EntryOptions o;
    o.reset = reset;
    o.pulse = milliseconds(40);
    o.wait = milliseconds(60);
    QString why;
    const std::optional<EntryPlan> plan = MakeEntryPlan(o, &why);
    QVERIFY2(plan, qPrintable(why));
    // The cast relies on the numbering of the lines column, 0 for DTR and 1 for RTS, matching the
    // enum.
    QCOMPARE(plan->firstLine(), std::optional<Line>(Line(lines.first())));

    const auto started = FakeLink::Clock::now();
    const EntryRunner::Result r = runPlan(link, *plan);
    const auto ended = FakeLink::Clock::now();
    QVERIFY2(r.ok, qPrintable(r.why));
    // Compared first, so that the indexes below stay inside lineChanges.
    QCOMPARE(int(link.lineChanges.size()), lines.size());
    // The first half of the changes switches off, the second on. For dtr+rts there are four: 0 and
    // 1 go off, 2 and 3 come back, and the pulse lies between 1 and 2.
    const int half = lines.size() / 2;
    for (int i = 0; i < lines.size(); ++i) {
        QCOMPARE(int(link.lineChanges[i].line), lines[i]);
        QCOMPARE(link.lineChanges[i].on, i >= half); // off first, then on again
    }
    // The pulse: from the last line going off to the first coming back.
    QVERIFY(between(link.lineChanges[half - 1].at, link.lineChanges[half].at) >= o.pulse);
    // The wait after it, before the sequence ends.
    QVERIFY(between(link.lineChanges.back().at, ended) >= o.wait);
    // Both lines end up on, and with no enter text nothing was sent.
    QVERIFY(link.dtr && link.rts);
    QVERIFY(link.wire.isEmpty());
    // The record names each step with when it began.
    QCOMPARE(int(r.steps.size()), int(plan->steps.size()));
    // The last step is the final wait. It begins once the pulse is over, so its time from the
    // start is at least 40 ms.
    QVERIFY(r.steps.back().at >= std::chrono::duration_cast<std::chrono::microseconds>(o.pulse));
    Q_UNUSED(started);
}

void BootEntryTest::customStepsRunAsWritten()
{
    FakeLink link;
    EntryOptions o;
    // Six steps but four line changes, as the waits change no line. W0 still has to show up in the
    // record.
    o.reset = QStringLiteral("custom:D1|W30|D0|R0|W0|R1");
    QString why;
    const std::optional<EntryPlan> plan = MakeEntryPlan(o, &why);
    QVERIFY2(plan, qPrintable(why));
    const EntryRunner::Result r = runPlan(link, *plan);
    QVERIFY2(r.ok, qPrintable(r.why));
    QCOMPARE(int(link.lineChanges.size()), 4);
    QCOMPARE(link.lineChanges[0].line, Line::Dtr);
    QCOMPARE(link.lineChanges[0].on, true);
    QCOMPARE(link.lineChanges[1].on, false);
    QVERIFY(between(link.lineChanges[0].at, link.lineChanges[1].at) >= milliseconds(30));
    QCOMPARE(link.lineChanges[2].line, Line::Rts);
    QCOMPARE(link.lineChanges[3].on, true);
    // DTR stays off because the text ends it with D0: the runner does not put a line back by
    // itself.
    QVERIFY(!link.dtr);
    QVERIFY(link.rts);
    QStringList names;
    for (const auto &d : r.steps)
        names << d.step;
    QCOMPARE(names.join(QLatin1Char('|')), QStringLiteral("D1|W30|D0|R0|W0|R1"));
}

void BootEntryTest::enterAtItsOwnSpeedThenTheLineSpeed()
{
    FakeLink link(EightNOne(115200));
    link.queueOutput = true;
    EntryOptions o;
    o.reset = QStringLiteral("dtr");
    o.pulse = milliseconds(5);
    o.wait = milliseconds(50);
    o.enter = QStringLiteral("BOOT\\r");
    o.enterSpeed = 9600;
    QString why;
    const std::optional<EntryPlan> plan = MakeEntryPlan(o, &why);
    QVERIFY2(plan, qPrintable(why));
    const EntryRunner::Result r = runPlan(link, *plan);
    QVERIFY2(r.ok, qPrintable(r.why));
    QCOMPARE(int(link.writes.size()), 1);
    QCOMPARE(link.writes[0].bytes, QByteArray("BOOT\r"));
    // The text goes out at the enter speed, and the link is back at its own 115200 when the run
    // ends.
    QCOMPARE(link.writes[0].baud, 9600);
    // After the reset, not during it.
    QVERIFY(link.writes[0].at >= link.lineChanges.back().at);
    QCOMPARE(link.lineSettings().baud, 115200);
    // Five characters at 9600 take over 5 ms on the wire: the wait for the
    // bootloader starts once they are out.
    const auto wire = std::chrono::duration_cast<milliseconds>(CharacterTime(EightNOne(9600)) * 5);
    QVERIFY(r.steps.back().step == QLatin1String("W50"));
    // Each step is stamped when it begins, so the gap between the last two is the time spent
    // before the wait could start. Five characters of 10 bits at 9600 take 5.2 ms, cut to 5 by the
    // cast.
    QVERIFY(r.steps.back().at - r.steps[r.steps.size() - 2].at >= wire);
}

void BootEntryTest::refusedLineEndsTheSequence()
{
    FakeLink link;
    link.refuseLineSet = true;
    EntryOptions o;
    o.reset = QStringLiteral("rts");
    // There is text to send, so an empty wire shows that the run ended at the refused line and did
    // not go on to the text.
    o.enter = QStringLiteral("x");
    QString why;
    const EntryRunner::Result r = runPlan(link, *MakeEntryPlan(o, &why));
    QVERIFY(!r.ok);
    QVERIFY2(r.why.contains(QLatin1String("RTS")), qPrintable(r.why));
    QVERIFY(link.wire.isEmpty());
}

void BootEntryTest::stopBetweenSteps()
{
    FakeLink link;
    EntryOptions o;
    o.reset = QStringLiteral("dtr");
    // Long enough that stop() is sure to land inside the first wait; the test itself never waits
    // for it.
    o.pulse = milliseconds(5000);
    QString why;
    EntryRunner runner(link, *MakeEntryPlan(o, &why));
    QSignalSpy finished(&runner, &EntryRunner::finished);
    runner.start();
    // No event loop has run yet, so the first step was carried out inside start().
    QCOMPARE(int(link.lineChanges.size()), 1);
    runner.stop();
    // stop() has to emit finished before it returns, as nothing here waits for the signal.
    QCOMPARE(finished.size(), 1);
    QVERIFY(!runner.result().ok);
    QVERIFY(!runner.running());
    // Still one change: stopping leaves DTR off and does not run the rest of the sequence.
    QCOMPARE(int(link.lineChanges.size()), 1);
}

QTEST_GUILESS_MAIN(BootEntryTest)
#include "tst_bootentry.moc"
