// The station's ledger file as a careful reviewer tries it: one station per
// file whatever name reaches it, links planted beside it, reading it as
// another user, rows changed behind the station's back, leftovers of a kill,
// and no PostgreSQL driver.

#include "stationsupport.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QLibraryInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace station;

namespace {

constexpr size_t kImage = 1024;

// Runs statements on a ledger file as another program would (sqlite3).
bool sql(const QString &path, const QStringList &statements, QString *why = nullptr)
{
    bool ok = true;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(path);
        ok = db.open();
        for (const QString &s : statements) {
            QSqlQuery q(db);
            if (ok && !q.exec(s)) {
                ok = false;
                if (why)
                    *why = s + QStringLiteral(": ") + q.lastError().text();
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    return ok;
}

qint64 lineInFlight(const QString &path)
{
    qint64 line = -1;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT line_reached FROM hexvane_in_flight")) && q.next() &&
                !q.value(0).isNull())
                line = q.value(0).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    return line;
}

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

QStringList listing(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// A shift of n boards on a ledger, to its end.
bool shift(Bench &bench, const QString &ledger, const QString &name, int n, QString *why)
{
    const QString file = bench.writeHex(kImage);
    std::vector<std::unique_ptr<Board>> boards;
    QStringList args{"station",  "--json", "--station", name,
                     "--ledger", ledger,   "--boards",  QString::number(n)};
    for (int i = 0; i < n; ++i) {
        boards.push_back(std::make_unique<Board>(bench, QStringLiteral("%1%2").arg(name).arg(i)));
        args << "-p" << boards.back()->selector();
    }
    Process p;
    if (!p.start(bench, args << file) || !p.waitFor("station")) {
        *why = p.describe();
        return false;
    }
    for (auto &b : boards)
        b->plug();
    const int code = p.finish();
    *why = p.describe();
    return code == 0;
}

clirun::Ran hexvane(const Bench &bench, const QStringList &args)
{
    return clirun::Run(kProgram, args, bench.env(), bench.files);
}

// As the unprivileged user nobody, with folders it may read.
clirun::Ran asNobody(const Bench &bench, const QStringList &args)
{
    QStringList all{"-u", "nobody", "--", kProgram};
    return clirun::Run(QStringLiteral("runuser"), all + args, bench.env(), QStringLiteral("/"));
}

} // namespace

class LedgerFileTest : public QObject
{
    Q_OBJECT

private slots:
    void oneStationPerFile_data();
    void oneStationPerFile();
    void severalNamesRefused();
    void plantedLinksAreNotFollowed();
    void readOnlyAuditing();
    void rowsInStartOrder();
    void killedRowKeepsItsLine();
    void chainShowsTampering_data();
    void chainShowsTampering();
    void earlierLedgerGetsTheChain();
    void leftoverReceiptsRemoved();
    void noPostgresDriver();
};

void LedgerFileTest::oneStationPerFile_data()
{
    QTest::addColumn<QString>("second"); // how the second station names the ledger
    QTest::newRow("symbolic link") << "link";
    QTest::newRow("relative path") << "relative";
    QTest::newRow("link to its folder") << "folder";
}

// A second station on the running one's ledger, by another name, is refused
// and the first goes on to record its board.
void LedgerFileTest::oneStationPerFile()
{
    QFETCH(QString, second);
    Bench bench;
    const QString file = bench.writeHex(kImage);
    const QDir root(bench.dir.path());
    root.mkpath("ledgers");
    const QString ledger = root.filePath("ledgers/line.sqlite");
    QString name;
    if (second == QLatin1String("link")) {
        name = root.filePath("other.sqlite");
        QVERIFY(QFile::link(ledger, name));
    } else if (second == QLatin1String("relative")) {
        name = QStringLiteral("../ledgers/line.sqlite"); // from bench.files
    } else {
        QVERIFY(QFile::link(root.filePath("ledgers"), root.filePath("elsewhere")));
        name = root.filePath("elsewhere/line.sqlite");
    }
    Board one(bench, "VB01");
    Process first;
    QVERIFY(
        first.start(bench, {"station", "--json", "--ledger", ledger, "-p", one.selector(), file}));
    QVERIFY(first.waitFor("station"));
    QVERIFY(one.plug());
    QVERIFY(first.waitFor("start"));
    const clirun::Ran r = hexvane(bench, {"station", "--ledger", name, "-p", "serial:VB02", file});
    QVERIFY2(r.finished && r.code == 7, qPrintable(r.describe()));
    QVERIFY2(
        r.err.contains(
            QStringLiteral("another station is writing it (pid %1)").arg(first.pid()).toUtf8()),
        r.err.constData());
    // Nothing of the first's attempt was taken as cut off.
    QVERIFY(first.waitFor("end"));
    QCOMPARE(first.eventsOf("end").first().value("outcome").toString(),
             QStringLiteral("completed"));
    first.interrupt();
    QCOMPARE(first.finish(), 130);
    const LedgerListing rows = ReadLedger(bench, {"--ledger", ledger});
    QVERIFY2(rows.ok, qPrintable(rows.why));
    QCOMPARE(rows.rows.size(), 1);
    QCOMPARE(rows.rows.first().value("outcome").toString(), QStringLiteral("completed"));
    // One write-ahead log, of the file's own name.
    QCOMPARE(
        QDir(root.filePath("ledgers")).entryList({"*-wal"}, QDir::Files | QDir::Hidden).size() +
            root.entryList({"*-wal"}, QDir::Files | QDir::Hidden).size(),
        qsizetype(0));
}

void LedgerFileTest::severalNamesRefused()
{
    Bench bench;
    const QString ledger = QDir(bench.dir.path()).filePath("line.sqlite");
    QString why;
    QVERIFY2(shift(bench, ledger, "A", 1, &why), qPrintable(why));
    const QString twin = QDir(bench.dir.path()).filePath("twin.sqlite");
    QCOMPARE(::link(QFile::encodeName(ledger).constData(), QFile::encodeName(twin).constData()), 0);
    for (const QString &name : {ledger, twin}) {
        const clirun::Ran r = hexvane(
            bench, {"station", "--ledger", name, "-p", "serial:VB01", bench.writeHex(kImage)});
        QVERIFY2(r.finished && r.code == 7, qPrintable(r.describe()));
        QVERIFY2(r.err.contains("has 2 names (hard links)"), r.err.constData());
    }
}

// Links someone else put beside the ledger, or in its place, lead nowhere.
void LedgerFileTest::plantedLinksAreNotFollowed()
{
    Bench bench;
    const QDir root(bench.dir.path());
    const QString file = bench.writeHex(kImage);
    const QString precious = root.filePath("precious");
    QVERIFY(WriteFile(precious, "root's own\n"));
    // The lock file an earlier version made, now a link to another file.
    const QString ledger = root.filePath("line.sqlite");
    QVERIFY(QFile::link(precious, ledger + ".lock"));
    Board one(bench, "VB01");
    QVERIFY(one.plug());
    const clirun::Ran r = hexvane(bench, {"station", "--json", "--boards", "1", "--ledger", ledger,
                                          "-p", one.selector(), file});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QCOMPARE(contentOf(precious), QByteArray("root's own\n"));

    // The ledger's own name, a link to a file that is not there yet: not made.
    const QString planted = root.filePath("planted.sqlite");
    const QString target = root.filePath("made-by-the-station");
    QVERIFY(QFile::link(target, planted));
    const clirun::Ran p =
        hexvane(bench, {"station", "--ledger", planted, "-p", "serial:VB02", file});
    QVERIFY2(p.finished && p.code == 7, qPrintable(p.describe()));
    QVERIFY2(p.err.contains("which is not there"), p.err.constData());
    QVERIFY(!QFileInfo::exists(target));

    // A receipts folder that is another user's link.
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        QSKIP("no user nobody to own the link");
    root.mkpath("theirs");
    const QString receipts = root.filePath("receipts");
    QVERIFY(QFile::link(root.filePath("theirs"), receipts));
    QCOMPARE(::lchown(QFile::encodeName(receipts).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    const clirun::Ran q = hexvane(
        bench, {"station", "--receipts", receipts, "--ledger", ledger, "-p", one.selector(), file});
    QVERIFY2(q.finished && q.code == 7, qPrintable(q.describe()));
    QVERIFY2(q.err.contains("a symbolic link that another user"), q.err.constData());
    QVERIFY(listing(root.filePath("theirs")).isEmpty());
}

// Reading a ledger writes nothing: as another user who may only read it,
// with no station at work and with one.
void LedgerFileTest::readOnlyAuditing()
{
    if (::geteuid() != 0 || !::getpwnam("nobody"))
        QSKIP("needs root to read as the user nobody");
    Bench bench;
    const QString folder = QDir(bench.dir.path()).filePath("ledgers");
    QDir().mkpath(folder);
    const QString ledger = folder + "/line.sqlite";
    QString why;
    QVERIFY2(shift(bench, ledger, "A", 2, &why), qPrintable(why));
    for (const QString &path : {bench.dir.path(), folder, bench.config, bench.data})
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0755), 0);
    QCOMPARE(QFileInfo(ledger).permissions() & QFileDevice::WriteOther, QFileDevice::Permissions());
    const QStringList before = listing(folder);
    const QByteArray bytes = contentOf(ledger);
    const clirun::Ran r = asNobody(bench, {"ledger", "--json", "--ledger", ledger});
    QVERIFY2(r.finished && r.code == 0, qPrintable(r.describe()));
    QCOMPARE(r.out.count("\"event\":\"row\""), 2);
    const clirun::Ran v = asNobody(bench, {"ledger", "verify", "--ledger", ledger});
    QVERIFY2(v.finished && v.code == 0, qPrintable(v.describe()));
    QCOMPARE(listing(folder), before);
    QCOMPARE(contentOf(ledger), bytes);

    // A name mistyped is no empty ledger.
    const clirun::Ran typo = hexvane(bench, {"ledger", "--ledger", ledger + "x"});
    QVERIFY2(typo.finished && typo.code == 7, qPrintable(typo.describe()));
    QVERIFY2(typo.err.contains("no such file"), typo.err.constData());

    // A station at work: its log is read with the file.
    Board one(bench, "VB09");
    Process running;
    QVERIFY(running.start(bench, {"station", "--json", "--station", "A", "--ledger", ledger, "-p",
                                  one.selector(), bench.writeHex(kImage)}));
    QVERIFY(running.waitFor("station"));
    QVERIFY(one.plug());
    QVERIFY(running.waitFor("end"));
    const clirun::Ran live = asNobody(bench, {"ledger", "--json", "--ledger", ledger});
    QVERIFY2(live.finished && live.code == 0, qPrintable(live.describe()));
    QCOMPARE(live.out.count("\"event\":\"row\""), 3);
    running.interrupt();
    QCOMPARE(running.finish(), 130);
}

void LedgerFileTest::rowsInStartOrder()
{
    Bench bench;
    const QString ledger = QDir(bench.dir.path()).filePath("line.sqlite");
    QString why;
    QVERIFY2(shift(bench, ledger, "A", 1, &why), qPrintable(why));
    const auto row = [](const char *uid, const char *started) {
        return QStringLiteral("INSERT INTO hexvane_attempts (uid, station, slot, port, device, "
                              "usb_serial, file, file_sha256, file_size, started_utc, outcome, "
                              "receipt_sha256) VALUES ('%1', 'B', 's', 'p', 'd', '', 'f', 'x', 1, "
                              "'%2', 'completed', '')")
            .arg(QLatin1String(uid), QLatin1String(started));
    };
    // Written in the order their rows landed: the later start first.
    QVERIFY2(
        sql(ledger,
            {row("late", "2024-05-01T18:20:18.856Z"), row("early", "2024-05-01T18:20:18.627Z")},
            &why),
        qPrintable(why));
    const LedgerListing l = ReadLedger(bench, {"--ledger", ledger, "--station", "B"});
    QVERIFY2(l.ok, qPrintable(l.why));
    QCOMPARE(l.rows.size(), 2);
    QCOMPARE(l.rows[0].value("uid").toString(), QStringLiteral("early"));
    QCOMPARE(l.rows[1].value("uid").toString(), QStringLiteral("late"));
}

// A board cut off by a kill: its row, written at the next start, has the
// line the board had reached.
void LedgerFileTest::killedRowKeepsItsLine()
{
    Bench bench;
    const QString file = bench.writeHex(4096); // 256 lines
    vboot::Options slow;
    slow.ackDelayMs = 20;
    Board one(bench, "VB01", slow);
    const QStringList args{"station", "--json", "--station", "k", "-p", one.selector(), file};
    Process first;
    QVERIFY(first.start(bench, args));
    QVERIFY(first.waitFor("station"));
    QVERIFY(one.plug());
    QVERIFY(first.waitFor("start"));
    const QString uid = first.eventsOf("start").first().value("uid").toString();
    qint64 kept = -1;
    QTRY_VERIFY_WITH_TIMEOUT((kept = lineInFlight(bench.ledger())) > 0, 20000);
    first.kill();
    one.unplug();
    Process again;
    QVERIFY(again.start(bench, args));
    QVERIFY(again.waitFor("station"));
    again.interrupt();
    QCOMPARE(again.finish(), 130);
    QCOMPARE(again.eventsOf("recovered").size(), 1);
    const LedgerListing l = ReadLedger(bench);
    QVERIFY2(l.ok, qPrintable(l.why));
    QCOMPARE(l.rows.size(), 1);
    QCOMPARE(l.rows[0].value("uid").toString(), uid);
    QCOMPARE(l.rows[0].value("outcome").toString(), QStringLiteral("interrupted"));
    QVERIFY2(
        l.rows[0].value("line").toInteger() >= kept,
        qPrintable(QStringLiteral("%1 < %2").arg(l.rows[0].value("line").toInteger()).arg(kept)));
    QVERIFY(l.rows[0].value("line").toInteger() < 256);
}

void LedgerFileTest::chainShowsTampering_data()
{
    QTest::addColumn<QStringList>("tamper");
    QTest::addColumn<int>("brokenAt"); // the row (1-based, as written) verify names
    QTest::addColumn<QString>("why");
    QTest::newRow("a row changed")
        << QStringList{"DROP TRIGGER hexvane_attempts_no_update",
                       "UPDATE hexvane_attempts SET line_reached = 7 WHERE id = 3"}
        << 3 << "changed after it was written";
    QTest::newRow("a row removed") << QStringList{"DROP TRIGGER hexvane_attempts_no_delete",
                                                  "DELETE FROM hexvane_attempts WHERE id = 2"}
                                   << 3 << "does not follow";
    QTest::newRow("the first rows removed")
        << QStringList{"DROP TRIGGER hexvane_attempts_no_delete",
                       "DELETE FROM hexvane_attempts WHERE id = 1"}
        << 2 << "not there";
}

// Rows changed behind the station's back break its chain: verify names the
// first row that breaks it, and the next start says so, and that the
// trigger was gone, before it makes the trigger again.
void LedgerFileTest::chainShowsTampering()
{
    QFETCH(QStringList, tamper);
    QFETCH(int, brokenAt);
    QFETCH(QString, why);
    Bench bench;
    const QString ledger = QDir(bench.dir.path()).filePath("line.sqlite");
    QString failure;
    QVERIFY2(shift(bench, ledger, "A", 3, &failure), qPrintable(failure));
    // A second station's rows in the same file: a chain of their own.
    QVERIFY2(shift(bench, ledger, "B", 2, &failure), qPrintable(failure));
    const clirun::Ran whole = hexvane(bench, {"ledger", "verify", "--ledger", ledger});
    QVERIFY2(whole.finished && whole.code == 0, qPrintable(whole.describe()));
    QVERIFY2(whole.out.contains("station A: 3 rows, chain whole"), whole.out.constData());
    QVERIFY2(whole.out.contains("station B: 2 rows, chain whole"), whole.out.constData());

    // In the order they were written, as the chain links them.
    QStringList uids;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ids"));
        db.setDatabaseName(ledger);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(
            QStringLiteral("SELECT uid FROM hexvane_attempts WHERE station = 'A' ORDER BY id")));
        while (q.next())
            uids << q.value(0).toString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("ids"));
    QCOMPARE(uids.size(), 3);
    QVERIFY2(sql(ledger, tamper, &failure), qPrintable(failure));
    const clirun::Ran broken = hexvane(bench, {"ledger", "verify", "--ledger", ledger});
    QVERIFY2(broken.finished && broken.code == 5, qPrintable(broken.describe()));
    QVERIFY2(
        broken.out.contains(
            QStringLiteral("station A: chain broken at row %1").arg(uids[brokenAt - 1]).toUtf8()),
        broken.out.constData());
    QVERIFY2(broken.out.contains(why.toUtf8()), broken.out.constData());
    QVERIFY2(broken.out.contains("station B: 2 rows, chain whole"), broken.out.constData());

    // The next start says so.
    Process station;
    QVERIFY(station.start(bench, {"station", "--json", "--station", "A", "--ledger", ledger, "-p",
                                  "serial:VB01", bench.writeHex(kImage)}));
    QVERIFY(station.waitFor("station"));
    station.interrupt();
    QCOMPARE(station.finish(), 130);
    QStringList told;
    for (const QJsonObject &e : station.eventsOf("ledger-warning"))
        told << e.value("text").toString();
    QVERIFY2(told.size() == 2, qPrintable(told.join('\n')));
    QVERIFY2(told.join('\n').contains("was removed: rows may have been changed"),
             qPrintable(told.join('\n')));
    QVERIFY2(
        told.join('\n').contains(
            QStringLiteral("the chain of station A is broken at row %1").arg(uids[brokenAt - 1])),
        qPrintable(told.join('\n')));
    // The trigger is there again: the file refuses the next change.
    QVERIFY(!sql(ledger,
                 {"UPDATE hexvane_attempts SET line_reached = 8", "DELETE FROM hexvane_attempts"}));
}

// A ledger an earlier version wrote (no chain columns): its rows stay as
// they are, unchained, and the station's next rows start its chain.
void LedgerFileTest::earlierLedgerGetsTheChain()
{
    Bench bench;
    const QString ledger = QDir(bench.dir.path()).filePath("old.sqlite");
    QString why;
    QVERIFY2(sql(ledger,
                 {"PRAGMA journal_mode=WAL",
                  "CREATE TABLE hexvane_attempts (id INTEGER PRIMARY KEY AUTOINCREMENT, uid TEXT NOT "
                  "NULL UNIQUE, station TEXT NOT NULL, slot TEXT NOT NULL, port TEXT NOT NULL, "
                  "device TEXT NOT NULL, usb_serial TEXT NOT NULL, file TEXT NOT NULL, file_sha256 "
                  "TEXT NOT NULL, file_size INTEGER NOT NULL, started_utc TEXT NOT NULL, ended_utc "
                  "TEXT, duration_ms INTEGER, outcome TEXT NOT NULL, exit_code INTEGER, "
                  "line_reached INTEGER, receipt_sha256 TEXT NOT NULL)",
                  "CREATE TRIGGER hexvane_attempts_no_update BEFORE UPDATE ON hexvane_attempts "
                  "BEGIN SELECT RAISE(ABORT, 'the ledger is append-only'); END",
                  "CREATE TRIGGER hexvane_attempts_no_delete BEFORE DELETE ON hexvane_attempts "
                  "BEGIN SELECT RAISE(ABORT, 'the ledger is append-only'); END",
                  "INSERT INTO hexvane_attempts (uid, station, slot, port, device, usb_serial, file, "
                  "file_sha256, file_size, started_utc, outcome, receipt_sha256) VALUES ('A/old', "
                  "'A', 's', 'p', 'd', '', 'f', 'x', 1, '2024-05-01T08:00:00.000Z', 'completed', "
                  "'')"},
                 &why),
             qPrintable(why));
    // Read as it is, before a station of this version has touched it.
    const LedgerListing before = ReadLedger(bench, {"--ledger", ledger});
    QVERIFY2(before.ok, qPrintable(before.why));
    QCOMPARE(before.rows.size(), 1);
    QVERIFY2(shift(bench, ledger, "A", 2, &why), qPrintable(why));
    const clirun::Ran v = hexvane(bench, {"ledger", "verify", "--ledger", ledger});
    QVERIFY2(v.finished && v.code == 0, qPrintable(v.describe()));
    QVERIFY2(v.out.contains("station A: 2 rows, chain whole (and 1 row earlier without a chain)"),
             v.out.constData());
    QCOMPARE(ReadLedger(bench, {"--ledger", ledger}).rows.size(), 3);
}

// Receipts a kill left half-written (their temporary files) go at the next
// start; another station's, and finished receipts, stay.
void LedgerFileTest::leftoverReceiptsRemoved()
{
    Bench bench;
    const QString receipts = QDir(bench.dir.path()).filePath("receipts");
    QDir().mkpath(receipts);
    const QString mine = receipts + "/.line-1_5f0e.receipt.json.Ab3dE9";
    const QString theirs = receipts + "/.line-2_77aa.receipt.json.Zz81Qp";
    const QString kept = receipts + "/line-1_0001.receipt.json";
    for (const QString &path : {mine, theirs, kept})
        QVERIFY(WriteFile(path, "{"));
    Process p;
    QVERIFY(p.start(bench, {"station", "--json", "--station", "line-1", "--receipts", receipts,
                            "-p", "serial:VB01", bench.writeHex(kImage)}));
    QVERIFY(p.waitFor("station"));
    p.interrupt();
    QCOMPARE(p.finish(), 130);
    QVERIFY(!QFileInfo::exists(mine));
    QVERIFY(QFileInfo::exists(theirs));
    QVERIFY(QFileInfo::exists(kept));
}

// Without Qt SQL's PostgreSQL driver (a hexvane whose plugins are only the
// SQLite driver), a server ledger names the package to install.
void LedgerFileTest::noPostgresDriver()
{
    Bench bench;
    const QDir root(bench.dir.path());
    root.mkpath("bin");
    root.mkpath("plugins/sqldrivers");
    const QString program = root.filePath("bin/hexvane");
    QVERIFY(QFile::copy(kProgram, program));
    const QString sqlite =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/sqldrivers/libqsqlite.so";
    QVERIFY2(QFileInfo::exists(sqlite), qPrintable(sqlite));
    QVERIFY(QFile::link(sqlite, root.filePath("plugins/sqldrivers/libqsqlite.so")));
    QVERIFY(
        WriteFile(root.filePath("bin/qt.conf"),
                  QStringLiteral("[Paths]\nPlugins=%1\n").arg(root.filePath("plugins")).toUtf8()));
    const QString url = QStringLiteral("postgresql://hexvane@/postgres?host=%1").arg(root.path());
    const QString file = bench.writeHex(kImage);
    for (const QStringList &args :
         {QStringList{"station", "--ledger", url, "-p", "serial:VB01", file},
          QStringList{"ledger", "--ledger", url}}) {
        const clirun::Ran r = clirun::Run(program, args, bench.env(), bench.files);
        QVERIFY2(r.finished && r.code == 7, qPrintable(r.describe()));
        QVERIFY2(r.err.contains("install the package libqt6sql6-psql"), qPrintable(r.describe()));
    }
    // And nothing was queued for it.
    QVERIFY(!QFileInfo::exists(bench.data + "/hexvane"));
}

QTEST_GUILESS_MAIN(LedgerFileTest)
#include "tst_ledgerfile.moc"
