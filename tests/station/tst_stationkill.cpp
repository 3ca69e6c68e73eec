// The ledger when the station is killed (SIGKILL) at random moments: at
// start-up, while boards are on their way, while their rows are written.
// However many times, no attempt that ended is lost, none is written twice,
// and each one cut off is marked interrupted when the station next starts.

#include "stationsupport.h"

#include <QRandomGenerator>
#include <QSet>

using namespace station;

class StationKillTest : public QObject
{
    Q_OBJECT

private slots:
    void killedAtRandomMoments();
};

void StationKillTest::killedAtRandomMoments()
{
    constexpr int kKills = 56;
    Bench bench;
    const QString file = bench.writeHex(1024);
    std::vector<std::unique_ptr<Board>> boards;
    QStringList args{"station", "--json", "-s", "115200", "--station", "kill"};
    for (int i = 1; i <= 3; ++i) {
        boards.push_back(std::make_unique<Board>(bench, QStringLiteral("VB%1").arg(i)));
        QVERIFY(boards.back()->plug());
        args << QStringLiteral("-p") << boards.back()->selector();
    }
    args << file;

    // Fixed, so a failure can be run again as it was.
    QRandomGenerator random(20240518);
    QMap<QString, QString> ended;      // uid -> outcome, as printed
    QSet<QString> started;             // uids printed as started
    QMultiMap<QString, int> recovered; // uid -> the round that reported it
    int kills = 0;
    for (int round = 0; round <= kKills; ++round) {
        Process hexvane;
        QVERIFY(hexvane.start(bench, args));
        const bool last = round == kKills;
        if (last) {
            // Once more to the end: whatever the last kill cut off is found.
            QVERIFY2(hexvane.waitFor("end", 3, 15000), qPrintable(hexvane.describe()));
            hexvane.interrupt();
            QCOMPARE(hexvane.finish(), 130);
        } else {
            // A third early (start-up, the ledger's recovery), a third while the
            // boards are on their way, a third around their rows being written.
            const int kind = round % 3;
            if (kind == 2)
                QVERIFY2(hexvane.waitFor("start", 3, 15000), qPrintable(hexvane.describe()));
            const int ms = kind == 0   ? random.bounded(0, 120)
                           : kind == 1 ? random.bounded(0, 700)
                                       : random.bounded(470, 560);
            QTest::qWait(ms);
            hexvane.kill();
            ++kills;
        }
        for (const QJsonObject &e : hexvane.events()) {
            const QString kind = e.value("event").toString();
            const QString uid = e.value("uid").toString();
            if (kind == QLatin1String("start"))
                started.insert(uid);
            else if (kind == QLatin1String("end"))
                ended.insert(uid, e.value("outcome").toString());
            else if (kind == QLatin1String("recovered"))
                recovered.insert(uid, round);
        }
    }
    QVERIFY(kills >= 50);

    const LedgerListing ledger = ReadLedger(bench);
    QVERIFY2(ledger.ok, qPrintable(ledger.why));
    QMap<QString, QJsonObject> rows;
    for (const QJsonObject &row : ledger.rows) {
        const QString uid = row.value("uid").toString();
        QVERIFY2(!rows.contains(uid), qPrintable("written twice: " + uid));
        rows.insert(uid, row);
        // None left in flight once the station has started again.
        QVERIFY2(row.value("outcome").toString() != QLatin1String("in-flight"), qPrintable(uid));
    }
    // Every attempt that ended is there, as it ended: no PASS lost.
    for (auto it = ended.cbegin(); it != ended.cend(); ++it) {
        QVERIFY2(rows.contains(it.key()), qPrintable("lost: " + it.key()));
        QCOMPARE(rows.value(it.key()).value("outcome").toString(), it.value());
    }
    QVERIFY(ended.size() >= 3);
    int cutOff = 0;
    for (const QJsonObject &row : std::as_const(rows)) {
        const QString uid = row.value("uid").toString();
        const bool reported = recovered.contains(uid);
        if (ended.contains(uid)) {
            QVERIFY2(!reported, qPrintable(uid));
            continue;
        }
        // Begun and never told as ended: either its row was written just
        // before the kill (the end not yet printed), or it was cut off and
        // the next start marked it interrupted, once (that start tells of it
        // unless it is killed itself before it can).
        if (row.value("outcome").toString() == QLatin1String("interrupted") &&
            row.value("exit_code").isNull()) {
            ++cutOff;
            QVERIFY2(recovered.count(uid) <= 1, qPrintable(uid));
            QVERIFY(row.value("ended_utc").isNull());
            // The line it had reached, when the ledger had kept one by then.
            QVERIFY(row.value("line").isNull() ||
                    (row.value("line").toInteger() >= 0 && row.value("line").toInteger() <= 64));
        } else {
            QVERIFY2(!reported, qPrintable(uid));
            QVERIFY2(started.contains(uid), qPrintable(uid));
        }
    }
    // Each recovery told is of a row that is there, an interrupted one.
    for (const QString &uid : recovered.keys())
        QVERIFY2(rows.contains(uid), qPrintable("recovered, not written: " + uid));
    QVERIFY(int(recovered.size()) <= cutOff);
    QVERIFY2(recovered.size() > 0, "no kill came while a board was on its way");
    // Every start that was told has its row.
    for (const QString &uid : std::as_const(started))
        QVERIFY2(rows.contains(uid), qPrintable("started, no row: " + uid));
    qInfo("%d kills; %lld attempts ended, %d cut off and marked interrupted, %lld rows", kills,
          qint64(ended.size()), cutOff, qint64(rows.size()));
}

QTEST_GUILESS_MAIN(StationKillTest)
#include "tst_stationkill.moc"
